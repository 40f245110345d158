// A throwaway PostgreSQL 15 cluster (Debian's postgresql-15) in a temporary folder on a free
// loopback port, prepared as the hosted platform would be (src/platform.sql) with the migrations
// applied. Used by the backend's tests and benchmark; stop() ends the server and removes the folder.
// As root the server runs as the `postgres` user.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, chownSync, existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';
import { listMigrations } from './src/db.js';

const here = dirname(fileURLToPath(import.meta.url));
export const PG_BIN = '/usr/lib/postgresql/15/bin';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// migrations: how many of the numbered migrations to apply (all when omitted).
export async function startPostgres({ migrations = Infinity, settings = {} } = {}) {
  if (!existsSync(join(PG_BIN, 'postgres'))) throw new Error(`PostgreSQL 15 is not installed (${PG_BIN}); run scripts/install-deps`);
  const dir = mkdtempSync(join(tmpdir(), 'velgrove-pg-'));
  const asPostgres = process.getuid?.() === 0;
  const run = (bin, args) =>
    execFileSync(asPostgres ? 'runuser' : join(PG_BIN, bin), asPostgres ? ['-u', 'postgres', '--', join(PG_BIN, bin), ...args] : args, {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
  if (asPostgres) {
    const uid = Number(execFileSync('id', ['-u', 'postgres']).toString().trim());
    const gid = Number(execFileSync('id', ['-g', 'postgres']).toString().trim());
    chownSync(dir, uid, gid);
  }
  const data = join(dir, 'data');
  const port = await freePort();
  const extra = Object.entries(settings).map(([k, v]) => `-c ${k}=${v}`);
  let started = false;
  const stop = () => {
    if (started) {
      try {
        run('pg_ctl', ['-D', data, '-m', 'immediate', '-w', 'stop']);
      } catch {
        /* already gone */
      }
      started = false;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    run('initdb', ['-D', data, '-A', 'trust', '-U', 'postgres', '--no-sync', '-E', 'UTF8', '--locale=C']);
    run('pg_ctl', [
      '-D', data, '-l', join(dir, 'log'), '-w', '-o',
      [`-p ${port}`, `-k ${dir}`, '-c listen_addresses=127.0.0.1', '-c fsync=off', '-c timezone=UTC', ...extra].join(' '),
      'start',
    ]);
    started = true;
  } catch (e) {
    stop();
    throw new Error(`cannot start PostgreSQL: ${e.stderr?.toString() || e.message}`);
  }
  const pool = new pg.Pool({ host: '127.0.0.1', port, user: 'postgres', database: 'postgres', max: 4 });
  const client = await pool.connect();
  try {
    await client.query(readFileSync(join(here, 'src', 'platform.sql'), 'utf8'));
    for (const m of listMigrations().slice(0, migrations)) {
      await client.query('begin');
      await client.query(m.sql);
      await client.query(`insert into supabase_migrations.schema_migrations (version, name, checksum) values ($1, $2, $3)`, [
        m.version,
        m.name,
        m.checksum,
      ]);
      await client.query('commit');
    }
  } catch (e) {
    client.release();
    await pool.end();
    stop();
    throw e;
  }
  client.release();
  return {
    port,
    pool,
    // Rows of one statement as the owner.
    sql: async (text, params = []) => (await pool.query(text, params)).rows,
    // Runs fn(client) in one transaction as `role` with the JWT claims set, as the REST layer does.
    async as(role, claims, fn) {
      const c = await pool.connect();
      try {
        await c.query('begin');
        await c.query(
          `select set_config('request.jwt.claims', $1, true), set_config('request.jwt.claim.sub', $2, true),
                  set_config('request.jwt.claim.role', $3, true)`,
          [JSON.stringify(claims), claims.sub ?? '', role],
        );
        await c.query(`set local role ${role}`);
        const out = await fn(c);
        await c.query('commit');
        return out;
      } catch (e) {
        await c.query('rollback').catch(() => {});
        throw e;
      } finally {
        c.release();
      }
    },
    async stop() {
      await pool.end();
      stop();
    },
  };
}
