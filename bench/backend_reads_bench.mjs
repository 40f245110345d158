// Benchmark of a member's reads beside other organisations' data, on a real PostgreSQL 15
// (Debian's postgresql-15, a throwaway cluster) and on the stand-in, with the migrations up to
// 0005 ("before") and all of them ("after"). For each: a member's week statistics read (as the
// page makes it: member, organisation, the week's sessions, samples in pages of 1,000) and an
// unfiltered samples read, first with only the member's organisation in the database, then
// beside 99 more organisations (1,000,000 samples and more in all).
// Usage: node bench/backend_reads_bench.mjs [--runs N] [--only postgres|standin]
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const backend = join(dirname(fileURLToPath(import.meta.url)), '..', 'backend');
const { startPostgres } = await import(join(backend, 'pgcluster.mjs'));
const arg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : null);
const runs = Number(arg('--runs')) || 10;
const only = arg('--only');

const ORGS = 100;
const SESSIONS_PER_ORG = 21; // of 480 samples (eight hours) each: 10,080 samples an organisation
const WEEK_SESSIONS = 5; // the measured member's week: 5 days of 480 samples

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Owner SQL that adds organisation `o` (0 = the measured one) with 5 members, a project and its
// sessions and samples, all in the last week.
function orgSql(o, weekStart) {
  return `
    with org as (insert into organizations (name, plan_type) values ('bench ${o}', 'Premium') returning id),
    mem as (insert into members (organization_id, email, role)
            select org.id, 'b${o}.' || g || '@bench.test', case g when 1 then 'Owner' else 'Member' end
              from org, generate_series(1, 5) g returning id, organization_id),
    proj as (insert into projects (organization_id, name) select id, 'p' from org returning id, organization_id),
    pm as (insert into project_members (project_id, member_id) select proj.id, mem.id from proj, mem returning 1),
    ses as (insert into sessions (organization_id, project_id, user_id, started_at, ended_at)
            select proj.organization_id, proj.id,
                   (select id from mem order by id offset (g % 5) limit 1),
                   '${weekStart}'::timestamptz + make_interval(hours => g * 7),
                   '${weekStart}'::timestamptz + make_interval(hours => g * 7 + 8)
              from proj, generate_series(0, ${SESSIONS_PER_ORG - 1}) g returning id, started_at)
    insert into activity_samples (session_id, recorded_at, mouse_clicks, key_presses, app_name, window_title, activity_percent, idle)
    select ses.id, ses.started_at + make_interval(mins => g), g % 30, g % 50, 'Code', 'main.cc', g % 100, g % 17 = 0
      from ses, generate_series(1, 480) g`;
}

function measuredSql(memberId, orgId, projectId, weekStart) {
  return `
    with ses as (insert into sessions (organization_id, project_id, user_id, started_at, ended_at)
                 select '${orgId}', '${projectId}', '${memberId}', '${weekStart}'::timestamptz + make_interval(days => d, hours => 1),
                        '${weekStart}'::timestamptz + make_interval(days => d, hours => 9)
                   from generate_series(0, ${WEEK_SESSIONS - 1}) d returning id, started_at)
    insert into activity_samples (session_id, recorded_at, mouse_clicks, key_presses, activity_percent, idle)
    select ses.id, ses.started_at + make_interval(mins => g), 4, 9, g % 100, g % 13 = 0 from ses, generate_series(1, 480) g`;
}

// The page's week statistics read and an unfiltered samples read, through `read(path)`.
async function measure(read, me, weekStart) {
  const week = [];
  const all = [];
  let rows = 0;
  let allRows = 0;
  for (let r = 0; r < runs; r++) {
    let t = performance.now();
    await read(`members?select=organization_id&id=eq.${me.id}`);
    await read(`organizations?select=settings&id=eq.${me.organization_id}`);
    const sessions = await read(`sessions?select=id,project_id,started_at,ended_at&user_id=eq.${me.id}&started_at=gte.${weekStart}`);
    const ids = sessions.map((x) => x.id).join(',');
    rows = 0;
    for (let page = 0; page < 50; page++) {
      const got = await read(
        `activity_samples?select=recorded_at,idle,activity_percent,session_id&session_id=in.(${ids})&recorded_at=gte.${weekStart}&order=recorded_at.asc&offset=${page * 1000}&limit=1000`,
      );
      rows += got.length;
      if (got.length < 1000) break;
    }
    week.push(performance.now() - t);
    t = performance.now();
    allRows = (await read(`activity_samples?select=*`)).length;
    all.push(performance.now() - t);
  }
  return { week: median(week), all: median(all), rows, allRows };
}

// The REST reads above as SQL, run as the member (for the real server, which has no REST layer here).
function restAsSql(path) {
  const [table, query] = path.split('?');
  const params = new URLSearchParams(query);
  const where = [];
  const values = [];
  let tail = '';
  for (const [k, v] of params) {
    if (k === 'select') continue;
    if (k === 'order') tail += ` order by ${v.replace('.asc', ' asc')}`;
    else if (k === 'limit') tail += ` limit ${Number(v)}`;
    else if (k === 'offset') tail += ` offset ${Number(v)}`;
    else if (v.startsWith('in.(')) {
      values.push(v.slice(4, -1).split(','));
      where.push(`${k} = any($${values.length}::uuid[])`);
    } else {
      const [op, ...rest] = v.split('.');
      values.push(rest.join('.'));
      where.push(`${k} ${op === 'gte' ? '>=' : '='} $${values.length}`);
    }
  }
  const cols = params.get('select');
  return { text: `select ${cols} from public.${table}${where.length ? ` where ${where.join(' and ')}` : ''}${tail}`, values };
}

async function benchPostgres(migrations, weekStart) {
  const p = await startPostgres({ migrations });
  try {
    const [me] = await p.sql(`with o as (insert into organizations (name) values ('measured') returning id),
      u as (insert into auth.users (email) values ('me@bench.test') returning id)
      insert into members (organization_id, auth_user_id, email) select o.id, u.id, 'me@bench.test' from o, u returning id, organization_id, auth_user_id`);
    const [proj] = await p.sql(`insert into projects (organization_id, name) values ($1, 'mine') returning id`, [me.organization_id]);
    await p.sql(measuredSql(me.id, me.organization_id, proj.id, weekStart));
    await p.sql('analyze');
    const read = (path) => {
      const q = restAsSql(path);
      return p.as('authenticated', { sub: me.auth_user_id, role: 'authenticated' }, async (c) => (await c.query(q.text, q.values)).rows);
    };
    const empty = await measure(read, me, weekStart);
    for (let o = 1; o < ORGS; o++) await p.sql(orgSql(o, weekStart));
    await p.sql('analyze');
    const [{ n }] = await p.sql(`select count(*)::int as n from activity_samples`);
    const full = await measure(read, me, weekStart);
    return { empty, full, total: n };
  } finally {
    await p.stop();
  }
}

// A stand-in over a copy of the backend whose migrations stop at `migrations`.
async function startStandinWith(migrations) {
  const root = mkdtempSync(join(tmpdir(), 'velgrove-reads-bench-'));
  const copy = join(root, 'backend');
  mkdirSync(join(copy, 'migrations'), { recursive: true });
  cpSync(join(backend, 'src'), join(copy, 'src'), { recursive: true });
  for (const f of readdirSync(join(backend, 'migrations')).sort().slice(0, migrations)) {
    cpSync(join(backend, 'migrations', f), join(copy, 'migrations', f));
  }
  symlinkSync(join(backend, 'node_modules'), join(copy, 'node_modules'));
  const proc = spawn(process.execPath, [join(copy, 'src', 'standin.js'), '--port', '0', '--data-dir', join(root, 'data')], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (c) => reject(new Error(`stand-in exited with ${c}`)));
  });
  const s = JSON.parse(line);
  const control = async (path, body) => {
    const res = await fetch(`${s.url}/__control/${path}`, {
      method: 'POST',
      headers: { apikey: s.serviceKey, 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${path}: ${JSON.stringify(json)}`);
    return json;
  };
  return {
    ...s,
    control,
    sql: async (sql, params = []) => (await control('sql', { sql, params })).rows,
    async stop() {
      const exited = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await exited;
      rmSync(root, { recursive: true, force: true });
    },
  };
}

async function benchStandin(migrations, weekStart) {
  const s = await startStandinWith(migrations);
  try {
    const made = await s.control('users', { email: 'me@bench.test', password: 'bench-password', organization_name: 'measured' });
    const me = { id: made.member_id, organization_id: made.organization_id };
    const [proj] = await s.sql(`insert into projects (organization_id, name) values ($1, 'mine') returning id`, [me.organization_id]);
    await s.sql(measuredSql(me.id, me.organization_id, proj.id, weekStart));
    const auth = await fetch(`${s.url}/auth/v1/token?grant_type=password`, {
      method: 'POST',
      headers: { apikey: s.anonKey, 'content-type': 'application/json' },
      body: JSON.stringify({ email: 'me@bench.test', password: 'bench-password' }),
    }).then((r) => r.json());
    const read = async (path) => {
      const res = await fetch(`${s.url}/rest/v1/${path}`, { headers: { apikey: s.anonKey, authorization: `Bearer ${auth.access_token}` } });
      const text = await res.text();
      if (!res.ok) throw new Error(`${path}: ${res.status} ${text.slice(0, 200)}`);
      return JSON.parse(text);
    };
    const empty = await measure(read, me, weekStart);
    for (let o = 1; o < ORGS; o++) await s.sql(orgSql(o, weekStart));
    const [{ n }] = await s.sql(`select count(*)::int as n from activity_samples`);
    let full;
    try {
      full = await measure(read, me, weekStart);
    } catch (e) {
      full = { error: e.message.slice(0, 160) };
    }
    return { empty, full, total: n };
  } finally {
    await s.stop();
  }
}

const weekStart = new Date(Date.now() - 6 * 86400000).toISOString().slice(0, 10) + 'T00:00:00.000Z';
const show = (name, r) => {
  const f = (m) => (m.error ? `failed: ${m.error}` : `week read ${m.week.toFixed(1)} ms (${m.rows} samples), unfiltered samples read ${m.all.toFixed(1)} ms (${m.allRows} rows)`);
  console.log(`${name}\n  only the member's organisation:        ${f(r.empty)}\n  beside ${ORGS - 1} organisations (${r.total} samples): ${f(r.full)}`);
};
for (const [server, fn] of [
  ['postgres', benchPostgres],
  ['standin', benchStandin],
]) {
  if (only && only !== server) continue;
  for (const [when, migrations] of [
    ['before (migrations to 0005)', 5],
    ['after (all migrations)', Infinity],
  ]) {
    show(`${server === 'postgres' ? 'PostgreSQL 15' : 'stand-in'}, ${when}, median of ${runs}:`, await fn(migrations, weekStart));
  }
}
