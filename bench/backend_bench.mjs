// Benchmark of the local stand-in backend: start time (new and existing
// data folder), one POST of 50 samples, and one week's statistics read
// (about 2,400 samples) made the way the page makes it.
// Usage: node bench/backend_bench.mjs [--runs N]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const standinBin = join(dirname(fileURLToPath(import.meta.url)), '..', 'backend', 'standin');
const runs = Number(process.argv[process.argv.indexOf('--runs') + 1]) || 20;

async function start(dir) {
  const t0 = performance.now();
  const proc = spawn(standinBin, ['--port', '0', '--data-dir', dir, '--seed', 'demo'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (c) => reject(new Error(`stand-in exited with ${c}`)));
  });
  return { ...JSON.parse(line), proc, ms: performance.now() - t0 };
}

async function stop(s) {
  const exited = new Promise((r) => s.proc.once('exit', r));
  s.proc.kill('SIGTERM');
  await exited;
}

const stats = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  const pick = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return `median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, min ${v[0].toFixed(1)} ms (${v.length} runs)`;
};

async function call(s, method, path, { token, body, prefer } = {}) {
  const headers = { apikey: s.anonKey };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (prefer) headers.Prefer = prefer;
  const res = await fetch(`${s.url}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  if (res.status >= 400) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

const sql = async (s, text, params = []) => {
  const res = await fetch(`${s.url}/__control/sql`, {
    method: 'POST',
    headers: { apikey: s.serviceKey, 'content-type': 'application/json' },
    body: JSON.stringify({ sql: text, params }),
  });
  return (await res.json()).rows;
};

const dir = mkdtempSync(join(tmpdir(), 'velgrove-bench-'));
try {
  const cold = await start(dir);
  await stop(cold);
  const s = await start(dir);
  console.log(`stand-in start, new data folder:      ${cold.ms.toFixed(0)} ms`);
  console.log(`stand-in start, existing data folder: ${s.ms.toFixed(0)} ms`);

  const auth = await call(s, 'POST', '/auth/v1/token?grant_type=password', {
    body: { email: 'premium.member@demo.velgrove.test', password: 'velgrove-demo' },
  });
  const token = auth.access_token;
  const [me] = await sql(s, `select id, organization_id from members where email = 'premium.member@demo.velgrove.test'`);
  const [proj] = await sql(s, `select project_id from project_members where member_id = $1 limit 1`, [me.id]);
  const session = await call(s, 'POST', '/rest/v1/rpc/rpc_start_session', {
    token,
    body: { p_app_version: '2.0.57', p_ip_address: null, p_organization_id: me.organization_id, p_os_platform: 'windows', p_project_id: proj.project_id, p_user_id: me.id },
  });

  const postTimes = [];
  const t0 = Date.UTC(2026, 0, 1);
  // The samples below are written back from t0 on: the session started then.
  await sql(s, `update sessions set started_at = $2 where id = $1`, [session.id, new Date(t0).toISOString()]);
  for (let r = 0; r < runs; r++) {
    const batch = Array.from({ length: 50 }, (_, i) => ({
      session_id: session.id,
      recorded_at: new Date(t0 + (r * 50 + i) * 60000).toISOString(),
      mouse_clicks: i, key_presses: i, app_name: 'Code', window_title: 'bench', domain: null,
      idle: false, activity_percent: 40, is_offline: false,
    }));
    const a = performance.now();
    await call(s, 'POST', '/rest/v1/activity_samples', { token, body: batch, prefer: 'resolution=ignore-duplicates' });
    postTimes.push(performance.now() - a);
  }
  console.log(`POST of 50 samples:                   ${stats(postTimes)}`);

  // A week of work: 5 days of 8 hours in sessions of 2 hours = 2,400 samples.
  const weekStart = new Date(Date.now() - 6 * 86400000);
  for (let d = 0; d < 5; d++) {
    for (let k = 0; k < 4; k++) {
      const startAt = new Date(weekStart.getTime() + d * 86400000 + k * 2 * 3600000 + 3600000);
      const [sess] = await sql(
        s,
        `insert into sessions (organization_id, project_id, user_id, started_at, ended_at) values ($1, $2, $3, $4, $4::timestamptz + interval '2 hours') returning id`,
        [me.organization_id, proj.project_id, me.id, startAt.toISOString()],
      );
      await sql(
        s,
        `insert into activity_samples (session_id, recorded_at, activity_percent, idle)
         select $1, $2::timestamptz + make_interval(mins => g), g % 100, g % 17 = 0 from generate_series(0, 119) g`,
        [sess.id, startAt.toISOString()],
      );
    }
  }
  const weekText = weekStart.toISOString();
  const readTimes = [];
  let rows = 0;
  for (let r = 0; r < runs; r++) {
    const a = performance.now();
    await call(s, 'GET', `/rest/v1/members?select=organization_id&id=eq.${me.id}`, { token });
    await call(s, 'GET', `/rest/v1/organizations?select=settings&id=eq.${me.organization_id}`, { token });
    const sessions = await call(s, 'GET', `/rest/v1/sessions?select=id,project_id,started_at,ended_at&user_id=eq.${me.id}&started_at=gte.${encodeURIComponent(weekText)}`, { token });
    const ids = sessions.map((x) => x.id).join(',');
    rows = 0;
    for (let page = 0; page < 50; page++) {
      const got = await call(
        s,
        'GET',
        `/rest/v1/activity_samples?select=recorded_at,idle,activity_percent,session_id&session_id=in.(${ids})&recorded_at=gte.${encodeURIComponent(weekText)}&order=recorded_at.asc&offset=${page * 1000}&limit=1000`,
        { token },
      );
      rows += got.length;
      if (got.length < 1000) break;
    }
    readTimes.push(performance.now() - a);
  }
  console.log(`week statistics read (${rows} samples): ${stats(readTimes)}`);
  await stop(s);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
