// The desktop client's requests as raw HTTP: project lookup, the session
// procedures, sample batches, screenshot records and uploads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandin, signIn, rest } from './helpers.js';

let s;
let token;
let member;
let project;

before(async () => {
  s = await startStandin();
  token = (await signIn(s, 'trial.member@demo.velgrove.test')).access_token;
  [member] = await s.sql(`select id, organization_id from members where email = 'trial.member@demo.velgrove.test'`);
  [project] = await s.sql(`select id from projects where organization_id = $1 order by name limit 1`, [member.organization_id]);
});
after(() => s?.stop());

// A new session of the member, opened through the procedure; `startedAt` (ms) moves its start back.
async function startSession(startedAt = null) {
  const r = await rest(s, 'POST', 'rpc/rpc_start_session', {
    token,
    body: {
      p_app_version: '2.0.57',
      p_ip_address: null,
      p_organization_id: member.organization_id,
      p_os_platform: 'windows',
      p_project_id: project.id,
      p_user_id: member.id,
    },
  });
  assert.equal(r.status, 200, r.text);
  if (startedAt !== null) {
    await s.sql(`update sessions set started_at = $2 where id = $1`, [r.json.id, new Date(startedAt).toISOString()]);
  }
  return r.json;
}

function samples(sessionId, startMs, n) {
  return Array.from({ length: n }, (_, i) => ({
    session_id: sessionId,
    recorded_at: new Date(startMs + i * 60000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
    mouse_clicks: i,
    key_presses: 2 * i,
    app_name: 'Code',
    window_title: 'main.cc',
    domain: null,
    idle: false,
    activity_percent: 50,
    is_offline: false,
  }));
}

test('project lookup answers the organisation with its embedded plan', async () => {
  const r = await rest(s, 'GET', `projects?id=eq.${encodeURIComponent(project.id)}&select=organization_id,organizations(plan_type)`, { token });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, [{ organization_id: member.organization_id, organizations: { plan_type: 'Trial' } }]);
});

test('start opens a session of the caller and answers it as one object', async () => {
  const row = await startSession();
  assert.equal(typeof row.id, 'string');
  assert.equal(row.user_id, member.id);
  assert.equal(row.project_id, project.id);
  assert.equal(row.app_version, '2.0.57');
  assert.equal(row.ended_at, null);

  // Someone else's member id, or a project of another organisation, is refused.
  const [other] = await s.sql(`select id from members where email = 'trial.newcomer@demo.velgrove.test'`);
  const r1 = await rest(s, 'POST', 'rpc/rpc_start_session', {
    token,
    body: { p_app_version: '2.0.57', p_ip_address: null, p_organization_id: member.organization_id, p_os_platform: 'windows', p_project_id: project.id, p_user_id: other.id },
  });
  assert.equal(r1.status, 403);
  const [foreign] = await s.sql(`select p.id, p.organization_id from projects p join organizations o on o.id = p.organization_id where o.plan_type = 'Basic' limit 1`);
  const r2 = await rest(s, 'POST', 'rpc/rpc_start_session', {
    token,
    body: { p_app_version: '2.0.57', p_ip_address: '203.0.113.9', p_organization_id: foreign.organization_id, p_os_platform: 'windows', p_project_id: foreign.id, p_user_id: member.id },
  });
  assert.equal(r2.status, 404);
  assert.ok(r2.json.message);
});

test('a start sent again with the id the client chose gives the same session, never a second one', async () => {
  const id = crypto.randomUUID();
  const body = {
    p_app_version: '2.0.57',
    p_ip_address: null,
    p_organization_id: member.organization_id,
    p_os_platform: 'linux',
    p_project_id: project.id,
    p_user_id: member.id,
    p_session_id: id,
  };
  const first = await rest(s, 'POST', 'rpc/rpc_start_session', { token, body });
  assert.equal(first.status, 200, first.text);
  assert.equal(first.json.id, id);
  const again = await rest(s, 'POST', 'rpc/rpc_start_session', { token, body });
  assert.equal(again.status, 200, again.text);
  assert.deepEqual(again.json, first.json);
  const [{ n }] = await s.sql(`select count(*)::int as n from sessions where id = $1`, [id]);
  assert.equal(n, 1);

  // Another member naming that id learns nothing of the session and starts none.
  const other = await s.control('POST', 'users', {
    email: `start.taken.${id}@demo.velgrove.test`,
    password: 'start-rules',
    organization_id: member.organization_id,
    project_ids: [project.id],
  });
  const t = (await signIn(s, `start.taken.${id}@demo.velgrove.test`, 'start-rules')).access_token;
  const taken = await rest(s, 'POST', 'rpc/rpc_start_session', { token: t, body: { ...body, p_user_id: other.member_id } });
  assert.equal(taken.status, 409, taken.text);
  assert.equal(taken.json.code, '23505');
  assert.ok(!taken.text.includes(member.id));
  const [{ mine }] = await s.sql(`select count(*)::int as mine from sessions where user_id = $1`, [other.member_id]);
  assert.equal(mine, 0);
});

test('start refuses members who may not track, with the text the page shows', async () => {
  for (const [name, columns, status, message] of [
    ['role Client', { role: 'Client' }, 403, 'Clients are restricted to the Admin Portal and cannot use the tracker application.'],
    ['tracking switched off', { tracking_enabled: false }, 403, 'Tracking has been disabled for your account by an administrator.'],
    ['an ordinary member', { role: 'Member', tracking_enabled: true }, 200, null],
  ]) {
    const email = `start.${Object.keys(columns).join('.')}.${status}@demo.velgrove.test`;
    const m = await s.control('POST', 'users', {
      email,
      password: 'start-rules',
      organization_id: member.organization_id,
      member: columns,
      project_ids: [project.id],
    });
    const t = (await signIn(s, email, 'start-rules')).access_token;
    const r = await rest(s, 'POST', 'rpc/rpc_start_session', {
      token: t,
      body: { p_app_version: '2.0.57', p_ip_address: null, p_organization_id: member.organization_id, p_os_platform: 'windows', p_project_id: project.id, p_user_id: m.member_id },
    });
    assert.equal(r.status, status, `${name}: ${r.text}`);
    if (message) assert.equal(r.json.message, message, name);
    const [{ n }] = await s.sql(`select count(*)::int as n from sessions where user_id = $1`, [m.member_id]);
    assert.equal(n, status === 200 ? 1 : 0, name);
  }
});

test('stop keeps a true end time, however late it arrives, and refuses or clamps impossible ones', async () => {
  const minute = 60000;
  const day = 24 * 60 * minute;
  const iso = (ms) => new Date(ms).toISOString();
  // [case, start moved back by, end relative to the start, status, stored end relative to the start or 'now']
  for (const [name, startAgo, end, status, stored] of [
    ['a minute after the start', 0, minute, 204, minute],
    ['replayed days later', 3 * day, 2 * 60 * minute, 204, 2 * 60 * minute],
    ['a little before the start (clock skew)', 0, -minute, 204, 0],
    ['well before the start', 0, -10 * minute, 400, null],
    ['in the year 2999', 0, Date.UTC(2999, 0, 1) - Date.now(), 204, 'now'],
  ]) {
    const session = await startSession();
    const [{ started_at }] = await s.sql(
      `update sessions set started_at = started_at - make_interval(secs => $2::float8 / 1000) where id = $1 returning started_at`,
      [session.id, startAgo],
    );
    const start = new Date(started_at).getTime();
    const before = Date.now();
    const r = await rest(s, 'POST', 'rpc/rpc_stop_session_v2', { token, body: { p_ended_at: iso(start + end), p_session_id: session.id } });
    assert.equal(r.status, status, `${name}: ${r.text}`);
    const [{ ended_at }] = await s.sql(`select ended_at from sessions where id = $1`, [session.id]);
    if (stored === null) assert.equal(ended_at, null, name);
    else if (stored === 'now') assert.ok(Math.abs(new Date(ended_at).getTime() - before) < 5000, `${name}: ${ended_at}`);
    else assert.equal(new Date(ended_at).toISOString(), iso(start + stored), name);
  }
});

test('sample batches: re-sent batches are ignored, new rows in them are stored', async () => {
  const t0 = Date.UTC(2026, 0, 5, 9, 0, 0);
  const session = await startSession(t0 - 60000);
  const batch = samples(session.id, t0, 50);
  const first = await rest(s, 'POST', 'activity_samples', { token, body: batch, prefer: 'resolution=ignore-duplicates' });
  assert.equal(first.status, 201, first.text);
  assert.equal(first.text, '');

  // The same 50 again plus 5 new ones: only the new ones are added.
  const again = await rest(s, 'POST', 'activity_samples', {
    token,
    body: [...batch, ...samples(session.id, t0 + 50 * 60000, 5)],
    prefer: 'resolution=ignore-duplicates',
  });
  assert.equal(again.status, 201, again.text);
  const [{ n }] = await s.sql(`select count(*)::int as n from activity_samples where session_id = $1`, [session.id]);
  assert.equal(n, 55);

  // The same minute written with fractional seconds of zero is the same key.
  const sameInstant = [{ ...batch[0], recorded_at: batch[0].recorded_at.replace('Z', '.000+00:00') }];
  assert.equal((await rest(s, 'POST', 'activity_samples', { token, body: sameInstant, prefer: 'resolution=ignore-duplicates' })).status, 201);
  assert.equal((await s.sql(`select count(*)::int as n from activity_samples where session_id = $1`, [session.id]))[0].n, 55);
});

test('error answers carry the codes and words the sync engine looks for', async () => {
  const session = await startSession(Date.UTC(2026, 0, 6, 8, 0, 0));
  const one = samples(session.id, Date.UTC(2026, 0, 6, 9, 0, 0), 1);
  assert.equal((await rest(s, 'POST', 'activity_samples', { token, body: one })).status, 201);

  const dup = await rest(s, 'POST', 'activity_samples', { token, body: one });
  assert.equal(dup.status, 409);
  assert.equal(dup.json.code, '23505');
  assert.match(dup.json.message, /duplicate key/);
  assert.deepEqual(Object.keys(dup.json).sort(), ['code', 'details', 'hint', 'message']);

  const unknown = samples('00000000-0000-4000-8000-000000000000', Date.UTC(2026, 0, 6, 9, 0, 0), 3);
  const fk = await rest(s, 'POST', 'activity_samples', { token, body: unknown, prefer: 'resolution=ignore-duplicates' });
  assert.equal(fk.status, 409);
  assert.equal(fk.json.code, '23503');
  assert.match(fk.json.message, /foreign key/);

  const badJson = await rest(s, 'POST', 'activity_samples', { token, body: '[{"session_id":' });
  assert.equal(badJson.status, 400);
  assert.equal(typeof badJson.json.message, 'string');
});

test('the stop procedures close the session; a replayed stop still succeeds', async () => {
  const session = await startSession();
  const endedAt = new Date(Date.now() + 60000).toISOString().replace(/\.\d{3}Z$/, 'Z');
  const stop = await rest(s, 'POST', 'rpc/rpc_stop_session_v2', { token, body: { p_ended_at: endedAt, p_session_id: session.id } });
  assert.ok(stop.status < 400, stop.text);
  const [row] = await s.sql(`select ended_at from sessions where id = $1`, [session.id]);
  assert.equal(new Date(row.ended_at).toISOString(), new Date(endedAt).toISOString());

  const replay = await rest(s, 'POST', 'rpc/rpc_stop_session_v2', {
    token,
    body: { p_ended_at: new Date(Date.now() + 120000).toISOString(), p_session_id: session.id },
  });
  assert.ok(replay.status < 400, replay.text);
  const [kept] = await s.sql(`select ended_at from sessions where id = $1`, [session.id]);
  assert.equal(new Date(kept.ended_at).toISOString(), new Date(endedAt).toISOString());

  const s2 = await startSession();
  const plain = await rest(s, 'POST', 'rpc/rpc_stop_session', { token, body: { p_session_id: s2.id } });
  assert.ok(plain.status < 400, plain.text);
  assert.notEqual((await s.sql(`select ended_at from sessions where id = $1`, [s2.id]))[0].ended_at, null);

  const missing = await rest(s, 'POST', 'rpc/rpc_stop_session_v2', {
    token,
    body: { p_ended_at: endedAt, p_session_id: '00000000-0000-4000-8000-000000000000' },
  });
  assert.equal(missing.status, 404);
  assert.equal(missing.json.message, 'session not found');
});

test('screenshot upload and record', async () => {
  const session = await startSession();
  const path = `${member.organization_id}/${member.id}/${Date.now()}.jpg`;
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9]);
  const up = await fetch(`${s.url}/storage/v1/object/screenshots/${path}`, {
    method: 'POST',
    headers: { apikey: s.anonKey, 'Content-Type': 'image/jpeg', Authorization: `Bearer ${token}` },
    body: jpeg,
  });
  assert.equal(up.status, 200, await up.clone().text());
  const rec = await rest(s, 'POST', 'screenshots', {
    token,
    body: { file_url: path, recorded_at: new Date().toISOString(), session_id: session.id },
  });
  assert.equal(rec.status, 201, rec.text);
  const [obj] = await s.sql(`select metadata from storage.objects where bucket_id = 'screenshots' and name = $1`, [path]);
  assert.equal(obj.metadata.size, jpeg.length);

  // Without a known organisation the folder "unknown" is used; another member's folder is refused.
  const unknownPath = `unknown/${member.id}/${Date.now()}.jpg`;
  const up2 = await fetch(`${s.url}/storage/v1/object/screenshots/${unknownPath}`, {
    method: 'POST',
    headers: { apikey: s.anonKey, 'Content-Type': 'image/jpeg', Authorization: `Bearer ${token}` },
    body: jpeg,
  });
  assert.equal(up2.status, 200);
  const [other] = await s.sql(`select id from members where email = 'trial.newcomer@demo.velgrove.test'`);
  const up3 = await fetch(`${s.url}/storage/v1/object/screenshots/${member.organization_id}/${other.id}/1.jpg`, {
    method: 'POST',
    headers: { apikey: s.anonKey, 'Content-Type': 'image/jpeg', Authorization: `Bearer ${token}` },
    body: jpeg,
  });
  assert.equal(up3.status, 403);
  const traversal = await fetch(`${s.url}/storage/v1/object/screenshots/${member.organization_id}/${member.id}/..%2F..%2Fx.jpg`, {
    method: 'POST',
    headers: { apikey: s.anonKey, 'Content-Type': 'image/jpeg', Authorization: `Bearer ${token}` },
    body: jpeg,
  });
  assert.equal(traversal.status, 400);
});

test('requests without a token, or with an empty one, act as anonymous and see nothing', async () => {
  for (const t of [undefined, '']) {
    const r = await rest(s, 'GET', 'projects?select=id', { token: t });
    assert.equal(r.status, 401);
    const w = await rest(s, 'POST', 'activity_samples', { token: t, body: samples('00000000-0000-4000-8000-000000000000', 0, 1) });
    assert.equal(w.status, 401);
  }
  const noKey = await fetch(`${s.url}/rest/v1/projects`);
  assert.equal(noKey.status, 401);
  assert.equal(typeof (await noKey.json()).message, 'string');
});
