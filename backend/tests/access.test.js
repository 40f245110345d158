// Access rules, checked over HTTP as the members themselves.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandin, signIn, rest } from './helpers.js';

let s;
const tokens = {};
const members = {};

before(async () => {
  s = await startStandin();
  for (const who of ['basic.member', 'premium.member', 'premium.manager', 'trial.member']) {
    const email = `${who}@demo.velgrove.test`;
    tokens[who] = (await signIn(s, email)).access_token;
    [members[who]] = await s.sql(`select id, organization_id from members where email = $1`, [email]);
  }
});
after(() => s?.stop());

async function sessionWithSamples(who, n) {
  const m = members[who];
  const [p] = await s.sql(`select project_id from project_members where member_id = $1 limit 1`, [m.id]);
  const [sess] = await s.sql(
    `insert into sessions (organization_id, project_id, user_id) values ($1, $2, $3) returning id`,
    [m.organization_id, p.project_id, m.id],
  );
  await s.sql(
    `insert into activity_samples (session_id, recorded_at, window_title)
     select $1, now() - make_interval(mins => g), 'private title' from generate_series(1, $2::int) g`,
    [sess.id, n],
  );
  return sess.id;
}

test('another organisation stays invisible', async () => {
  const premiumSession = await sessionWithSamples('premium.member', 5);
  const t = tokens['basic.member'];
  for (const path of [
    `activity_samples?session_id=eq.${premiumSession}`,
    `sessions?id=eq.${premiumSession}`,
    `members?organization_id=eq.${members['premium.member'].organization_id}`,
    `organizations?id=eq.${members['premium.member'].organization_id}`,
    `projects?organization_id=eq.${members['premium.member'].organization_id}`,
    `todos?organization_id=eq.${members['premium.member'].organization_id}`,
  ]) {
    const r = await rest(s, 'GET', path, { token: t });
    assert.equal(r.status, 200, path);
    assert.deepEqual(r.json, [], path);
  }
  // Nor can it be changed or removed from outside.
  const del = await rest(s, 'DELETE', `activity_samples?session_id=eq.${premiumSession}`, { token: t });
  assert.ok(del.status < 300);
  const rpc = await rest(s, 'POST', 'rpc/rpc_discard_idle_samples', {
    token: t,
    body: { p_session_id: premiumSession, p_start_time: '2000-01-01T00:00:00Z' },
  });
  assert.equal(rpc.json, 0);
  const insert = await rest(s, 'POST', 'activity_samples', {
    token: t,
    body: [{ session_id: premiumSession, recorded_at: new Date().toISOString() }],
    prefer: 'resolution=ignore-duplicates',
  });
  assert.equal(insert.status, 403);
  assert.equal((await s.sql(`select count(*)::int as n from activity_samples where session_id = $1`, [premiumSession]))[0].n, 5);
});

test('tracking data of colleagues: hidden from members, visible to managers', async () => {
  const sid = await sessionWithSamples('premium.member', 3);
  const seen = async (token) =>
    (await rest(s, 'GET', `activity_samples?session_id=eq.${sid}&select=recorded_at`, { token })).json.length;
  assert.equal(await seen(tokens['premium.member']), 3);
  assert.equal(await seen(tokens['premium.manager']), 3);
  assert.equal(await seen((await signIn(s, 'premium.client@demo.velgrove.test')).access_token), 0);
  assert.equal(await seen(tokens['trial.member']), 0);
});

test('a member cannot raise their own limits, role or switches', async () => {
  const me = members['premium.member'];
  const t = tokens['premium.member'];
  for (const change of [
    { role: 'Owner' },
    { daily_limit: 24 },
    { weekly_limit: 168 },
    { idle_limit: 0 },
    { idle_enabled: false },
    { keep_idle_mode: 'always' },
    { tracking_enabled: true },
    { organization_id: members['basic.member'].organization_id },
    { email: 'someone@else.test' },
  ]) {
    const r = await rest(s, 'PATCH', `members?id=eq.${me.id}`, { token: t, body: change });
    assert.equal(r.status, 403, JSON.stringify(change));
    assert.equal(r.json.code, '42501');
  }
  const [row] = await s.sql(`select role, daily_limit, weekly_limit, email from members where id = $1`, [me.id]);
  assert.deepEqual(row, { role: 'Member', daily_limit: '8', weekly_limit: '40', email: 'premium.member@demo.velgrove.test' });

  // Profile fields of a colleague's row are out of reach too (no row matches).
  const colleague = members['premium.manager'];
  const r = await rest(s, 'PATCH', `members?id=eq.${colleague.id}`, { token: t, body: { full_name: 'Hijacked' }, prefer: 'return=representation' });
  assert.deepEqual(r.json, []);
  // Unlinking oneself or handing one's row to another login fails the row check.
  const unlink = await rest(s, 'PATCH', `members?id=eq.${me.id}`, { token: t, body: { auth_user_id: null } });
  assert.equal(unlink.status, 403);
});

test('linking by e-mail only works for an unlinked row with the caller\'s own e-mail', async () => {
  const [org] = await s.sql(`select id from organizations where name = 'Demo Basic Studio'`);
  const created = await s.control('POST', 'users', { email: 'joiner@demo.velgrove.test', password: 'joiner-password' });
  const joiner = (await signIn(s, 'joiner@demo.velgrove.test', 'joiner-password')).access_token;
  const [foreignRow] = await s.sql(
    `insert into members (organization_id, email, full_name) values ($1, 'someone.else@demo.velgrove.test', 'Else') returning id`,
    [org.id],
  );
  // A row of another e-mail is not even visible; a linked row with another owner neither.
  for (const id of [foreignRow.id, members['basic.member'].id]) {
    const r = await rest(s, 'PATCH', `members?id=eq.${id}`, {
      token: joiner,
      body: { auth_user_id: created.user_id },
      prefer: 'return=representation',
    });
    assert.deepEqual(r.json, [], id);
  }
  assert.equal((await s.sql(`select auth_user_id from members where id = $1`, [foreignRow.id]))[0].auth_user_id, null);

  // Its own unlinked row: linking to somebody else's login fails, to its own succeeds.
  const [ownRow] = await s.sql(
    `insert into members (organization_id, email, full_name) values ($1, 'Joiner@Demo.Velgrove.test', 'Joiner') returning id`,
    [org.id],
  );
  const [otherUser] = await s.sql(`select id from auth.users where email = 'basic.admin@demo.velgrove.test'`);
  const wrong = await rest(s, 'PATCH', `members?id=eq.${ownRow.id}`, { token: joiner, body: { auth_user_id: otherUser.id } });
  assert.equal(wrong.status, 403);
  const right = await rest(s, 'PATCH', `members?id=eq.${ownRow.id}`, { token: joiner, body: { auth_user_id: created.user_id } });
  assert.equal(right.status, 204);
  assert.equal((await s.sql(`select auth_user_id from members where id = $1`, [ownRow.id]))[0].auth_user_id, created.user_id);
});

test('forged, expired and anonymous tokens', async () => {
  const [head, body] = tokens['basic.member'].split('.');
  const claims = JSON.parse(Buffer.from(body, 'base64url').toString());
  const forgedBody = Buffer.from(JSON.stringify({ ...claims, sub: '00000000-0000-4000-8000-000000000001' })).toString('base64url');
  const forged = await rest(s, 'GET', 'members', { token: `${head}.${forgedBody}.${tokens['basic.member'].split('.')[2]}` });
  assert.equal(forged.status, 401);
  const noneAlg = `${Buffer.from('{"alg":"none","typ":"JWT"}').toString('base64url')}.${body}.`;
  assert.equal((await rest(s, 'GET', 'members', { token: noneAlg })).status, 401);
  // The anon key as a bearer token grants nothing.
  const anon = await rest(s, 'GET', 'members', { token: s.anonKey });
  assert.equal(anon.status, 401);
  // Procedures are not callable anonymously.
  const rpc = await rest(s, 'POST', 'rpc/rpc_stop_session', { body: { p_session_id: '00000000-0000-4000-8000-000000000000' } });
  assert.equal(rpc.status, 401);
});
