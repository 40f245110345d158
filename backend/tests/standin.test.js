// The stand-in itself: its control surface, CORS, settings in the data
// folder, migrations, and REST conventions the clients rely on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { startStandin, signIn, rest, openRealtime } from './helpers.js';

let s;
let token;

before(async () => {
  s = await startStandin();
  token = (await signIn(s, 'premium.member@demo.velgrove.test')).access_token;
});
after(() => s?.stop());

const canConnect = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });

test('control needs the service key', async () => {
  for (const headers of [{}, { apikey: s.anonKey }, { authorization: `Bearer ${token}` }]) {
    const r = await fetch(`${s.url}/__control/requests`, { headers });
    assert.equal(r.status, 401);
  }
  const ok = await fetch(`${s.url}/__control/requests`, { headers: { authorization: `Bearer ${s.serviceKey}` } });
  assert.equal(ok.status, 200);
});

test('faults: error, slow, reset and refuse, limited by path and count', async () => {
  await s.control('POST', 'fault', { mode: 'error', status: 503, paths: '/rest/v1/activity_samples', times: 2 });
  const hit = await rest(s, 'GET', 'activity_samples?select=id', { token });
  assert.equal(hit.status, 503);
  assert.equal(typeof hit.json.message, 'string');
  assert.equal((await rest(s, 'GET', 'projects?select=id', { token })).status, 200);
  assert.equal((await rest(s, 'GET', 'activity_samples?select=id', { token })).status, 503);
  assert.equal((await rest(s, 'GET', 'activity_samples?select=id', { token })).status, 200);

  await s.control('POST', 'fault', { mode: 'slow', delayMs: 400 });
  const t0 = Date.now();
  assert.equal((await rest(s, 'GET', 'projects?select=id', { token })).status, 200);
  assert.ok(Date.now() - t0 >= 390);

  // A late answer: the change is made at once, the answer comes after the delay.
  const [todo] = await s.sql(
    `select t.id from todos t join members m on m.id = t.assignee_id where m.email = 'premium.member@demo.velgrove.test' limit 1`,
  );
  await s.control('POST', 'fault', { mode: 'late', delayMs: 1500, paths: '/rest/v1/todos', times: 1 });
  let answered = false;
  const late = rest(s, 'PATCH', `todos?id=eq.${todo.id}`, { token, body: { status: 'late-fault' } }).then((r) => {
    answered = true;
    return r;
  });
  for (;;) {
    const [row] = await s.sql(`select status from todos where id = $1`, [todo.id]);
    if (row.status === 'late-fault') break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(answered, false, 'changed before the answer went out');
  assert.ok((await late).status < 300);

  await s.control('POST', 'fault', { mode: 'reset' });
  await assert.rejects(rest(s, 'GET', 'projects?select=id', { token }));

  await s.control('POST', 'fault', { mode: 'refuse', durationMs: 600 });
  assert.equal(await canConnect(s.port), false);
  await new Promise((r) => setTimeout(r, 900));
  assert.equal(await canConnect(s.port), true);
  assert.deepEqual((await s.control('GET', 'fault')).fault, { mode: 'none' });
  assert.equal((await rest(s, 'GET', 'projects?select=id', { token })).status, 200);
});

test('received requests are recorded with headers in order, and can be cleared', async () => {
  await s.control('DELETE', 'requests');
  await rest(s, 'POST', 'activity_samples', { token: '', body: [{ a: 1 }], prefer: 'resolution=ignore-duplicates' });
  await fetch(`${s.url}/storage/v1/object/screenshots/x/y.jpg`, { method: 'POST', headers: { apikey: s.anonKey, 'content-type': 'image/jpeg' }, body: Buffer.from([0xff, 0xd8]) });
  const { requests } = await s.control('GET', 'requests');
  assert.equal(requests.length, 2);
  const [post, upload] = requests;
  assert.equal(post.method, 'POST');
  assert.equal(post.path, '/rest/v1/activity_samples');
  assert.equal(post.body, '[{"a":1}]');
  assert.match(post.headers.authorization, /^Bearer ?$/);
  const names = post.rawHeaders.filter((_, i) => i % 2 === 0).map((h) => h.toLowerCase());
  assert.ok(names.indexOf('authorization') < names.indexOf('prefer'));
  assert.equal(upload.bodyBase64, Buffer.from([0xff, 0xd8]).toString('base64'));
  const filtered = await s.control('GET', 'requests?path=/storage/');
  assert.equal(filtered.requests.length, 1);
  await s.control('DELETE', 'requests');
  assert.deepEqual((await s.control('GET', 'requests')).requests, []);
});

test('CORS answers the page origins only', async () => {
  for (const origin of ['velgrove://localhost', 'http://127.0.0.1:5173']) {
    const pre = await fetch(`${s.url}/rest/v1/members`, {
      method: 'OPTIONS',
      headers: { origin, 'access-control-request-method': 'PATCH', 'access-control-request-headers': 'apikey, authorization, content-type, prefer, x-client-info' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), origin);
    assert.match(pre.headers.get('access-control-allow-methods'), /PATCH/);
    assert.match(pre.headers.get('access-control-allow-headers'), /prefer/);
  }
  const foreign = await fetch(`${s.url}/rest/v1/members`, { method: 'OPTIONS', headers: { origin: 'https://evil.example', 'access-control-request-method': 'GET' } });
  assert.equal(foreign.headers.get('access-control-allow-origin'), null);
});

test('REST conventions: representation, merge, single object, counts and errors', async () => {
  const [sess] = await s.sql(
    `insert into sessions (organization_id, project_id, user_id, started_at)
     select m.organization_id, pm.project_id, m.id, '2026-02-02T09:00:00Z' from members m join project_members pm on pm.member_id = m.id
     where m.email = 'premium.member@demo.velgrove.test' limit 1 returning id`,
  );
  const rows = [0, 1, 2].map((i) => ({ session_id: sess.id, recorded_at: `2026-02-02T10:0${i}:00Z`, mouse_clicks: i }));
  const created = await rest(s, 'POST', 'activity_samples?select=recorded_at,mouse_clicks', { token, body: rows, prefer: 'return=representation' });
  assert.equal(created.status, 201);
  assert.deepEqual(created.json.map((r) => r.mouse_clicks), [0, 1, 2]);
  assert.equal(created.json[0].recorded_at, '2026-02-02T10:00:00+00:00');

  const merged = await rest(s, 'POST', 'activity_samples?on_conflict=session_id,recorded_at', {
    token,
    body: [{ session_id: sess.id, recorded_at: rows[0].recorded_at, activity_percent: 9 }],
    prefer: 'resolution=merge-duplicates,return=representation',
  });
  assert.equal(merged.status, 201, merged.text);
  assert.equal(merged.json[0].activity_percent, 9);
  // Merging may only touch the columns a member may update.
  const overwrite = await rest(s, 'POST', 'activity_samples', { token, body: [{ ...rows[0], mouse_clicks: 500 }], prefer: 'resolution=merge-duplicates' });
  assert.equal(overwrite.status, 403);
  await s.sql(`update activity_samples set mouse_clicks = 9 where session_id = $1 and mouse_clicks = 0`, [sess.id]);

  const base = `activity_samples?session_id=eq.${sess.id}&select=mouse_clicks`;
  const many = await rest(s, 'GET', base, { token, headers: { accept: 'application/vnd.pgrst.object+json' } });
  assert.equal(many.status, 406);
  assert.equal(many.json.code, 'PGRST116');
  assert.equal(many.json.details, 'The result contains 3 rows');
  const one = await rest(s, 'GET', `${base}&mouse_clicks=eq.9`, { token, headers: { accept: 'application/vnd.pgrst.object+json' } });
  assert.deepEqual(one.json, { mouse_clicks: 9 });
  const renamed = await rest(s, 'GET', `activity_samples?session_id=eq.${sess.id}&mouse_clicks=eq.9&select=clicks:mouse_clicks::text,s:sessions(project_id)`, { token });
  assert.deepEqual(Object.keys(renamed.json[0]), ['clicks', 's']);
  assert.equal(renamed.json[0].clicks, '9');
  assert.equal(typeof renamed.json[0].s.project_id, 'string');

  const ranged = await rest(s, 'GET', `${base}&order=recorded_at.desc`, { token, headers: { range: '1-2' }, prefer: 'count=exact' });
  assert.deepEqual(ranged.json.map((r) => r.mouse_clicks), [1, 9]);
  assert.equal(ranged.headers.get('content-range'), '1-2/3');
  const filtered = await rest(s, 'GET', `${base}&mouse_clicks=in.(1,2)&recorded_at=not.is.null&order=mouse_clicks.asc`, { token });
  assert.deepEqual(filtered.json, [{ mouse_clicks: 1 }, { mouse_clicks: 2 }]);

  for (const [path, status, code] of [
    ['nosuchtable', 404, 'PGRST205'],
    ['activity_samples?nosuchcolumn=eq.1', 400, '42703'],
    ['activity_samples?select=nosuchcolumn', 400, '42703'],
    ['activity_samples?mouse_clicks=eq.notanumber', 400, '22P02'],
    ['activity_samples?mouse_clicks=wat.1', 400, 'PGRST100'],
    ['activity_samples?select=id);drop table members;--', 400, 'PGRST100'],
    ['rpc/nosuchfunction', 404, 'PGRST202'],
  ]) {
    const r = await rest(s, path.startsWith('rpc/') ? 'POST' : 'GET', path, { token, body: path.startsWith('rpc/') ? {} : undefined });
    assert.equal(r.status, status, path);
    assert.equal(r.json.code, code, path);
    assert.deepEqual(Object.keys(r.json).sort(), ['code', 'details', 'hint', 'message']);
  }
});

test('secrets come from the data folder: random for a new one, kept on restart; migrations run once', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'velgrove-settings-'));
  try {
    const a = await startStandin({ dataDir: dir, seed: null });
    await a.stop();
    const b = await startStandin({ dataDir: dir, seed: 'demo' });
    const settings = JSON.parse(readFileSync(join(dir, 'settings.json'), 'utf8'));
    assert.equal(statSync(join(dir, 'settings.json')).mode & 0o077, 0);
    assert.equal(b.anonKey, a.anonKey);
    assert.equal(settings.anonKey, b.anonKey);
    assert.notEqual(b.anonKey, s.anonKey);
    const claims = JSON.parse(Buffer.from(b.anonKey.split('.')[1], 'base64url').toString());
    assert.equal(claims.role, 'anon');
    const applied = await b.sql(`select version from supabase_migrations.schema_migrations order by version`);
    assert.ok(applied.length >= 4);
    assert.deepEqual(applied.map((r) => r.version), [...new Set(applied.map((r) => r.version))]);
    // Seeding twice leaves one set of demo data.
    await b.stop();
    const c = await startStandin({ dataDir: dir, seed: 'demo' });
    assert.equal((await c.sql(`select count(*)::int as n from organizations`))[0].n, 3);
    await c.stop();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Every file and folder under `dir` whose mode lets group or others in.
function openModes(dir) {
  const open = [];
  const walk = (p) => {
    const st = lstatSync(p);
    if ((st.mode & 0o077) !== 0) open.push(`${(st.mode & 0o777).toString(8)} ${p}`);
    if (st.isDirectory()) for (const name of readdirSync(p)) walk(join(p, name));
  };
  walk(dir);
  return open;
}

test('the data folder is private under umask 022: keys, database and uploads; an open one left earlier is closed', async () => {
  const parent = mkdtempSync(join(tmpdir(), 'velgrove-private-'));
  const dir = join(parent, 'data');
  const umask = process.umask(0o022);
  try {
    const a = await startStandin({ dataDir: dir, seed: 'demo' });
    const { access_token: memberToken } = await signIn(a, 'trial.member@demo.velgrove.test');
    const [m] = await a.sql(`select id, organization_id from members where email = 'trial.member@demo.velgrove.test'`);
    const up = await fetch(`${a.url}/storage/v1/object/screenshots/${m.organization_id}/${m.id}/1.jpg`, {
      method: 'POST',
      headers: { apikey: a.anonKey, 'Content-Type': 'image/jpeg', Authorization: `Bearer ${memberToken}` },
      body: Buffer.from([0xff, 0xd8, 0xff, 0xd9]),
    });
    assert.equal(up.status, 200, await up.text());
    await a.stop();
    assert.equal(statSync(dir).mode & 0o777, 0o700);
    assert.ok(statSync(join(dir, 'storage', 'screenshots', m.organization_id, m.id, '1.jpg')).isFile());
    assert.ok(statSync(join(dir, 'pgdata', 'PG_VERSION')).isFile());
    assert.deepEqual(openModes(dir), []);

    // A folder an earlier stand-in left open to everyone is made private when the next one starts.
    execFileSync('chmod', ['-R', 'a+rwX', dir]);
    assert.notDeepEqual(openModes(dir), []);
    const b = await startStandin({ dataDir: dir, seed: null });
    await b.stop();
    assert.deepEqual(openModes(dir), []);
  } finally {
    process.umask(umask);
    rmSync(parent, { recursive: true, force: true });
  }
});

test('access tokens live as long as the stand-in is told, from its start or through control', async () => {
  const short = await startStandin({ seed: 'demo', args: ['--access-token-seconds', '2'] });
  try {
    const claimsOf = (t) => JSON.parse(Buffer.from(t.split('.')[1], 'base64url').toString());
    const first = await signIn(short, 'premium.member@demo.velgrove.test');
    assert.equal(first.expires_in, 2);
    assert.equal(claimsOf(first.access_token).exp - claimsOf(first.access_token).iat, 2);
    assert.equal((await rest(short, 'GET', 'projects?select=id', { token: first.access_token })).status, 200);
    await new Promise((r) => setTimeout(r, 2500));
    const late = await rest(short, 'GET', 'projects?select=id', { token: first.access_token });
    assert.equal(late.status, 401, 'an expired token is refused');

    assert.deepEqual(await short.control('GET', 'auth'), { access_token_seconds: 2 });
    await short.control('POST', 'auth', { access_token_seconds: 45 });
    const next = await signIn(short, 'premium.member@demo.velgrove.test');
    assert.equal(next.expires_in, 45);
    assert.equal(claimsOf(next.access_token).exp - claimsOf(next.access_token).iat, 45);
    const refreshed = await fetch(`${short.url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: short.anonKey, 'content-type': 'application/json' },
      body: JSON.stringify({ refresh_token: next.refresh_token }),
    }).then((r) => r.json());
    assert.equal(refreshed.expires_in, 45, 'a refreshed token lives as long');
    assert.equal(claimsOf(refreshed.access_token).exp - claimsOf(refreshed.access_token).iat, 45);
    await assert.rejects(short.control('POST', 'auth', { access_token_seconds: 0 }), /400/);
  } finally {
    await short.stop();
  }
});

test('realtime over the 1.0.0 serializer: heartbeat, join with a token, a change, a refused token', async () => {
  const { ws, send, next } = await openRealtime(s);
  try {
    send({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '1' });
    assert.equal((await next((m) => m.ref === '1')).payload.status, 'ok');

    const [me] = await s.sql(`select id from members where email = 'premium.member@demo.velgrove.test'`);
    const config = { postgres_changes: [{ event: 'UPDATE', schema: 'public', table: 'members', filter: `id=eq.${me.id}` }] };
    send({ topic: 'realtime:bad', event: 'phx_join', payload: { config, access_token: `${token}x` }, ref: '2', join_ref: '2' });
    assert.equal((await next((m) => m.ref === '2')).payload.status, 'error');

    send({ topic: 'realtime:me', event: 'phx_join', payload: { config, access_token: token }, ref: '3', join_ref: '3' });
    const joined = await next((m) => m.ref === '3');
    assert.equal(joined.payload.status, 'ok');
    const id = joined.payload.response.postgres_changes[0].id;
    await s.sql(`update members set idle_limit = 7 where id = $1`, [me.id]);
    const change = await next((m) => m.event === 'postgres_changes');
    assert.equal(change.topic, 'realtime:me');
    assert.deepEqual(change.payload.ids, [id]);
    assert.equal(change.payload.data.type, 'UPDATE');
    assert.equal(change.payload.data.record.idle_limit, 7);
    assert.deepEqual(Object.keys(change.payload.data.old_record), ['id']);
  } finally {
    ws.close();
  }
});

test('realtime: a deleted row reaches only subscribers who could read it, whatever they filter on', async () => {
  const premium = (await s.sql(`select organization_id from members where email = 'premium.member@demo.velgrove.test'`))[0].organization_id;
  const subscribers = {
    anonymous: undefined,
    'another organisation': (await signIn(s, 'basic.member@demo.velgrove.test')).access_token,
    'same organisation': token,
  };
  const gone = 'leaving.soon@demo.velgrove.test';
  const filters = { none: undefined, organisation: `organization_id=eq.${premium}`, 'e-mail': `email=eq.${gone}` };
  const sockets = [];
  try {
    for (const [who, access_token] of Object.entries(subscribers)) {
      for (const [filterName, filter] of Object.entries(filters)) {
        const rt = await openRealtime(s);
        sockets.push({ who, filterName, rt });
        const config = { postgres_changes: [{ event: 'DELETE', schema: 'public', table: 'members', ...(filter ? { filter } : {}) }] };
        rt.send({ topic: 'realtime:members', event: 'phx_join', payload: { config, access_token }, ref: 'j', join_ref: 'j' });
        assert.equal((await rt.next((m) => m.ref === 'j')).payload.status, 'ok');
      }
    }
    const { member_id } = await s.control('POST', 'users', { email: gone, organization_id: premium });
    await s.sql(`delete from members where id = $1`, [member_id]);
    for (const { who, filterName, rt } of sockets) {
      const wanted = who === 'same organisation';
      const got = await rt.next((m) => m.event === 'postgres_changes', wanted ? 4000 : 300).catch(() => null);
      assert.equal(!!got, wanted, `${who}, filter ${filterName}`);
      if (got) assert.deepEqual(got.payload.data.old_record, { id: member_id });
    }
  } finally {
    for (const { rt } of sockets) rt.ws.close();
  }
});

test('realtime: a connection holds a bounded number of channels', async () => {
  const { ws, send, next } = await openRealtime(s);
  try {
    const config = { postgres_changes: [{ event: '*', schema: 'public', table: 'todos' }] };
    for (let i = 0; i <= 100; i++) send({ topic: `realtime:c${i}`, event: 'phx_join', payload: { config }, ref: `${i}`, join_ref: `${i}` });
    assert.equal((await next((m) => m.ref === '99')).payload.status, 'ok');
    assert.equal((await next((m) => m.ref === '100')).payload.status, 'error');
    // Rejoining a channel it holds is still allowed.
    send({ topic: 'realtime:c0', event: 'phx_join', payload: { config }, ref: 'again', join_ref: 'again' });
    assert.equal((await next((m) => m.ref === 'again')).payload.status, 'ok');
  } finally {
    ws.close();
  }
});
