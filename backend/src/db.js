// Opens the embedded Postgres of a data folder, prepares the platform
// schemas once, applies the numbered migrations that are still missing and
// (re)creates the stand-in's own objects.
import { PGlite } from '@electric-sql/pglite';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const MIGRATIONS_DIR = join(here, '..', 'migrations');

export async function openDatabase(dir, log = () => {}) {
  const pg = new PGlite(dir);
  await pg.waitReady;
  await pg.exec(`set timezone = 'UTC'`);
  const { rows } = await pg.query(`select to_regclass('supabase_migrations.schema_migrations') is not null as ready`);
  if (!rows[0].ready) {
    log('preparing platform schemas');
    await pg.transaction(async (tx) => {
      await tx.exec(readFileSync(join(here, 'platform.sql'), 'utf8'));
    });
  }
  await applyMigrations(pg, log);
  await pg.exec(readFileSync(join(here, 'standin.sql'), 'utf8'));
  await attachRealtimeTriggers(pg);
  return pg;
}

export function listMigrations() {
  return readdirSync(MIGRATIONS_DIR)
    .filter((f) => /^\d+_.+\.sql$/.test(f))
    .sort()
    .map((file) => {
      const sql = readFileSync(join(MIGRATIONS_DIR, file), 'utf8');
      return {
        version: file.split('_')[0],
        name: file,
        sql,
        checksum: createHash('sha256').update(sql).digest('hex'),
      };
    });
}

// Each migration runs once, in its own transaction, and is recorded with
// its checksum; a recorded migration whose file changed stops the start.
export async function applyMigrations(pg, log = () => {}) {
  const done = new Map(
    (await pg.query(`select version, checksum from supabase_migrations.schema_migrations`)).rows.map(
      (r) => [r.version, r.checksum],
    ),
  );
  for (const m of listMigrations()) {
    if (done.has(m.version)) {
      if (done.get(m.version) !== m.checksum) {
        throw new Error(`migration ${m.name} was changed after it was applied`);
      }
      continue;
    }
    log(`applying migration ${m.name}`);
    await pg.transaction(async (tx) => {
      await tx.exec(m.sql);
      await tx.query(
        `insert into supabase_migrations.schema_migrations (version, name, checksum) values ($1, $2, $3)`,
        [m.version, m.name, m.checksum],
      );
    });
  }
}

async function attachRealtimeTriggers(pg) {
  const { rows } = await pg.query(
    `select schemaname, tablename from pg_publication_tables where pubname = 'supabase_realtime'`,
  );
  for (const r of rows) {
    const t = `${quoteIdent(r.schemaname)}.${quoteIdent(r.tablename)}`;
    await pg.exec(`
      drop trigger if exists zz_realtime_capture on ${t};
      create trigger zz_realtime_capture after insert or update or delete on ${t}
        for each row execute function realtime.capture();`);
  }
}

export function quoteIdent(name) {
  return '"' + String(name).replace(/"/g, '""') + '"';
}
