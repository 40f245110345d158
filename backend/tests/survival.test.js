// The stand-in keeps serving whatever a client sends: malformed frames and
// requests get an error answer, and no request can hold the database for long.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStandin, signIn, rest, openRealtime } from './helpers.js';

let s;
let token;

before(async () => {
  s = await startStandin();
  token = (await signIn(s, 'premium.member@demo.velgrove.test')).access_token;
});
after(() => s?.stop());

async function healthy() {
  const r = await fetch(`${s.url}/auth/v1/health`, { headers: { apikey: s.anonKey } });
  assert.equal(r.status, 200);
}

// Sends raw bytes and answers the status code of the reply (0 when the
// connection closed without one).
function rawRequest(text) {
  return new Promise((resolve, reject) => {
    const c = net.connect(s.port, '127.0.0.1');
    let got = '';
    c.on('data', (d) => (got += d.toString('latin1')));
    c.on('error', () => {}); // a refused upload may be cut off; the reply decides
    c.on('close', () => resolve(Number(/^HTTP\/1\.1 (\d{3})/.exec(got)?.[1] ?? 0)));
    c.end(text);
  });
}

test('malformed realtime frames are answered and the socket and server stay up', async () => {
  const join = (payload) => JSON.stringify({ topic: 'realtime:x', event: 'phx_join', payload, ref: 'j', join_ref: 'j' });
  for (const [frame, answer] of [
    ['null', 'error'],
    ['42', 'error'],
    ['"phx_join"', 'error'],
    ['[]', 'error'],
    ['not json', 'error'],
    [JSON.stringify({ topic: 5, event: 'phx_join', payload: {}, ref: 'j' }), 'error'],
    [JSON.stringify([null, 'j', 5, 'phx_join', {}]), 'error'],
    [JSON.stringify({ topic: 'realtime:x', event: { x: 1 }, ref: 'j' }), 'error'],
    [join(null), 'ok'],
    [join('text'), 'ok'],
    [join({ access_token: 7 }), 'error'],
    [join({ config: { postgres_changes: 'all' } }), 'error'],
    [join({ config: { postgres_changes: [null] } }), 'error'],
    [join({ config: { postgres_changes: [{ event: '*', table: 'members', filter: { id: 1 } }] } }), 'error'],
    [join({ config: { postgres_changes: [{ event: '*', table: 'members', filter: 'id=like.x' }] } }), 'error'],
  ]) {
    const { ws, send, next } = await openRealtime(s);
    try {
      send(frame);
      const reply = await next((m) => m.event === 'phx_reply');
      assert.equal(reply.payload.status, answer, frame);
      send({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: 'hb' });
      assert.equal((await next((m) => m.ref === 'hb')).payload.status, 'ok', frame);
    } finally {
      ws.close();
    }
    await healthy();
  }
});

test('malformed requests get an error answer and the server stays up', async () => {
  const key = `apikey: ${s.anonKey}\r\nauthorization: Bearer ${token}\r\n`;
  const json = (method, path, body) =>
    `${method} ${path} HTTP/1.1\r\nhost: x\r\n${key}content-type: application/json\r\ncontent-length: ${body.length}\r\nconnection: close\r\n\r\n${body}`;
  for (const [name, request, status] of [
    ['absolute target with a broken host', 'GET http://[/rest/v1/ HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n', 400],
    [
      'upgrade to a broken target',
      'GET http://[/realtime/v1/websocket HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n',
      400,
    ],
    ['broken escape in a table name', `GET /rest/v1/%E0%A4%A HTTP/1.1\r\nhost: x\r\n${key}connection: close\r\n\r\n`, 400],
    ['broken escape in an object name', `GET /storage/v1/object/avatars/%zz HTTP/1.1\r\nhost: x\r\n${key}connection: close\r\n\r\n`, 400],
    ['null sign-in body', json('POST', '/auth/v1/token?grant_type=password', 'null'), 400],
    ['null refresh body', json('POST', '/auth/v1/token?grant_type=refresh_token', 'null'), 400],
    ['null recovery body', json('POST', '/auth/v1/recover', 'null'), 400],
    ['null user update', json('PUT', '/auth/v1/user', 'null'), 400],
    ['null signing body', json('POST', '/storage/v1/object/sign/avatars/a/b.png', 'null'), 400],
    ['null procedure arguments', json('POST', '/rest/v1/rpc/rpc_stop_session', 'null'), 400],
    ['null row update', json('PATCH', '/rest/v1/members?id=eq.00000000-0000-4000-8000-000000000000', 'null'), 400],
    ['body over the limit', json('POST', '/rest/v1/activity_samples', `[${'"x",'.repeat(1100000)}"x"]`), 413],
  ]) {
    assert.equal(await rawRequest(request), status, name);
    await healthy();
  }
});

test('a file-system failure answers 500 without naming local paths; oversized text is refused', async () => {
  const m = await s.control('POST', 'users', {
    email: 'blocked.folder@demo.velgrove.test',
    password: 'blocked-folder',
    organization_name: 'Blocked Folder Ltd',
    plan_type: 'Premium',
  });
  const t = (await signIn(s, 'blocked.folder@demo.velgrove.test', 'blocked-folder')).access_token;
  const folder = join(s.dir, 'storage', 'screenshots', m.organization_id);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, m.member_id), 'not a folder');
  const up = await fetch(`${s.url}/storage/v1/object/screenshots/${m.organization_id}/${m.member_id}/1.jpg`, {
    method: 'POST',
    headers: { apikey: s.anonKey, authorization: `Bearer ${t}`, 'content-type': 'image/jpeg' },
    body: Buffer.from([0xff, 0xd8, 0xff, 0xd9]),
  });
  assert.equal(up.status, 500);
  const text = await up.text();
  assert.ok(!text.includes(s.dir) && !text.includes('storage/'), text);

  const [p] = await s.sql(`insert into projects (organization_id, name) values ($1, 'P') returning id`, [m.organization_id]);
  const [sess] = await s.sql(`insert into sessions (organization_id, project_id, user_id, started_at) values ($1, $2, $3, '2026-03-02T09:00:00Z') returning id`, [
    m.organization_id,
    p.id,
    m.member_id,
  ]);
  const sample = (field, length, minute) => ({
    session_id: sess.id,
    recorded_at: `2026-03-02T10:0${minute}:00Z`,
    [field]: 'x'.repeat(length),
  });
  for (const [field, length, status] of [
    ['app_name', 2000, 201],
    ['app_name', 2001, 400],
    ['window_title', 3_000_000, 400],
    ['domain', 2001, 400],
  ]) {
    const r = await rest(s, 'POST', 'activity_samples', { token: t, body: [sample(field, length, status === 201 ? 1 : 2)] });
    assert.equal(r.status, status, `${field} of ${length}`);
  }
  const profile = await rest(s, 'PATCH', `members?id=eq.${m.member_id}`, { token: t, body: { full_name: 'x'.repeat(1001) } });
  assert.equal(profile.status, 400);
});

test('requests that would hold the database are cut short while others are served', async () => {
  const manager = (await signIn(s, 'premium.manager@demo.velgrove.test')).access_token;
  const m = await s.control('POST', 'users', {
    email: 'heavy.org@demo.velgrove.test',
    password: 'heavy-org',
    organization_name: 'Heavy Org',
    plan_type: 'Basic',
  });
  const heavy = (await signIn(s, 'heavy.org@demo.velgrove.test', 'heavy-org')).access_token;
  // Many colleagues, many projects, and many sessions of the member's own
  // that every project's embed has to pass over.
  await s.sql(
    `insert into members (organization_id, email) select $1, 'm' || g || '@heavy.test' from generate_series(1, 400) g;
     insert into projects (organization_id, name) select $1, 'p' || g from generate_series(1, 1500) g;
     insert into sessions (organization_id, project_id, user_id)
       select m.organization_id, (select min(id::text)::uuid from projects where organization_id = m.organization_id), m.id
         from members m, generate_series(1, 40000) where m.id = '${m.member_id}';`.replace(/\$1/g, `'${m.organization_id}'`),
  );
  // Rows that an access rule reads and removes, each slowly: they count against the time bound too.
  await s.sql(`create schema slow_rules`);
  await s.sql(`create function slow_rules.pause() returns boolean language plpgsql as $$ begin perform pg_sleep(0.002); return false; end $$`);
  await s.sql(`grant usage on schema slow_rules to authenticated`);
  await s.sql(`create policy slow_read on public.todos as restrictive for select to authenticated using (slow_rules.pause())`);
  await s.sql(`insert into todos (organization_id, title) select $1, 't' from generate_series(1, 2000)`, [m.organization_id]);
  let nested = 'id';
  for (let i = 0; i < 44; i++) nested = `id,${i % 2 ? 'members' : 'organizations'}(${nested})`;

  for (const [name, path, status, code] of [
    ['embeds nested 44 deep', `members?select=${nested}`, 400, 'PGRST100'],
    ['fan-out within the depth limit', 'members?select=id,organizations(members(id,organizations(members(id))))', 500, '54000'],
    ['a scan repeated for every row', 'projects?select=id,sessions(id)', 500, '54000'],
    ['rows the access rules remove', 'todos?select=id', 500, '57014'],
  ]) {
    const t0 = Date.now();
    const slow = rest(s, 'GET', path, { token: heavy }).then((r) => ({ ...r, ms: Date.now() - t0 }));
    const other = await rest(s, 'GET', 'projects?select=id,name', { token: manager });
    const otherMs = Date.now() - t0;
    const r = await slow;
    assert.equal(r.status, status, `${name}: ${r.text.slice(0, 200)}`);
    assert.equal(r.json.code, code, name);
    assert.ok(r.ms < 8000, `${name} took ${r.ms} ms`);
    assert.equal(other.status, 200);
    if (status === 400) assert.ok(otherMs < 1000, `another member waited ${otherMs} ms`);
    await healthy();
  }
});
