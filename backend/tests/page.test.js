// The page's calls through the backend's own JS client library (v2).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';
import { startStandin, DEMO_PASSWORD } from './helpers.js';

let s;
const clients = [];

function client() {
  const c = createClient(s.url, s.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false },
    realtime: { transport: ws },
  });
  clients.push(c);
  return c;
}

async function signedIn(email) {
  const sb = client();
  const { data, error } = await sb.auth.signInWithPassword({ email, password: DEMO_PASSWORD });
  assert.equal(error, null);
  await sb.auth.setSession({ access_token: data.session.access_token, refresh_token: data.session.refresh_token });
  const m = await sb.from('members').select('*, organizations(plan_type, settings)').eq('auth_user_id', data.user.id).single();
  assert.equal(m.error, null);
  return { sb, user: data.user, session: data.session, member: m.data };
}

function nextEvent(channelBuilder) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no realtime event')), 5000);
    channelBuilder((payload) => {
      clearTimeout(timer);
      resolve(payload);
    });
  });
}

function subscribed(channel) {
  return new Promise((resolve, reject) =>
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') resolve(channel);
      else if (status !== 'CLOSED') reject(err ?? new Error(status));
    }),
  );
}

before(async () => {
  s = await startStandin();
});
after(async () => {
  for (const c of clients) await c.removeAllChannels();
  await s?.stop();
});

test('sign-in, refresh, wrong password and sign-out', async () => {
  const sb = client();
  const bad = await sb.auth.signInWithPassword({ email: 'basic.member@demo.velgrove.test', password: 'nope-nope' });
  assert.equal(bad.error.message, 'Invalid login credentials');

  const { sb: sb2, session, member } = await signedIn('basic.member@demo.velgrove.test');
  assert.equal(member.organizations.plan_type, 'Basic');
  assert.equal(member.organizations.settings.orgTimezone, 'UTC');
  const claims = JSON.parse(Buffer.from(session.access_token.split('.')[1], 'base64url').toString());
  assert.equal(claims.role, 'authenticated');

  const refreshed = await sb2.auth.refreshSession();
  assert.equal(refreshed.error, null);
  assert.notEqual(refreshed.data.session.refresh_token, session.refresh_token);

  const user = await sb2.auth.getUser();
  assert.equal(user.data.user.email, 'basic.member@demo.velgrove.test');
  await sb2.auth.signOut();
  const after = await fetch(`${s.url}/auth/v1/user`, {
    headers: { apikey: s.anonKey, authorization: `Bearer ${refreshed.data.session.access_token}` },
  });
  assert.equal(after.status, 403);
});

test('a spent refresh token: a prompt retry is served, a later use ends the sign-in session', async () => {
  const { session } = await signedIn('basic.admin@demo.velgrove.test');
  const refresh = async (token) => {
    const r = await fetch(`${s.url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: s.anonKey, 'content-type': 'application/json' },
      body: JSON.stringify({ refresh_token: token }),
    });
    return { status: r.status, body: await r.json() };
  };
  const first = await refresh(session.refresh_token);
  assert.equal(first.status, 200);
  // The answer got lost and the client asks again with the same token.
  const retry = await refresh(session.refresh_token);
  assert.equal(retry.status, 200);

  const sid = JSON.parse(Buffer.from(session.access_token.split('.')[1], 'base64url').toString()).session_id;
  await s.sql(`update auth.refresh_tokens set revoked_at = now() - interval '1 minute' where session_id = $1 and revoked`, [sid]);
  const stolen = await refresh(session.refresh_token);
  assert.equal(stolen.status, 400);
  assert.equal(stolen.body.error_code, 'refresh_token_already_used');
  for (const later of [first, retry]) {
    assert.equal((await refresh(later.body.refresh_token)).status, 400);
    const user = await fetch(`${s.url}/auth/v1/user`, { headers: { apikey: s.anonKey, authorization: `Bearer ${later.body.access_token}` } });
    assert.equal(user.status, 403);
  }
});

test('first sign-in links the unlinked member row found by e-mail', async () => {
  const sb = client();
  const { data } = await sb.auth.signInWithPassword({ email: 'trial.newcomer@demo.velgrove.test', password: DEMO_PASSWORD });
  const byId = await sb.from('members').select('*, organizations(plan_type, settings)').eq('auth_user_id', data.user.id).single();
  assert.equal(byId.error.code, 'PGRST116');
  const byEmail = await sb.from('members').select('*, organizations(plan_type, settings)').eq('email', data.user.email).single();
  assert.equal(byEmail.error, null);
  assert.equal(byEmail.data.auth_user_id, null);
  assert.equal(byEmail.data.organizations.plan_type, 'Trial');
  const link = await sb.from('members').update({ auth_user_id: data.user.id }).eq('id', byEmail.data.id);
  assert.equal(link.error, null);
  const again = await sb.from('members').select('id').eq('auth_user_id', data.user.id).single();
  assert.equal(again.data.id, byEmail.data.id);
});

test('project list, profile save, time zone and tasks', async () => {
  const { sb, member } = await signedIn('premium.member@demo.velgrove.test');
  const projects = await sb.from('projects').select('*, project_members!inner(member_id)').eq('project_members.member_id', member.id);
  assert.equal(projects.error, null);
  assert.equal(projects.data.length, 3);
  for (const p of projects.data) assert.deepEqual(p.project_members, [{ member_id: member.id }]);
  // Not assigned: drops out of the list.
  await s.sql(`delete from project_members where member_id = $1 and project_id = $2`, [member.id, projects.data[0].id]);
  const fewer = await sb.from('projects').select('*, project_members!inner(member_id)').eq('project_members.member_id', member.id);
  assert.equal(fewer.data.length, 2);

  const fields = {
    full_name: 'Paul P.',
    phone: '+1 555 0100',
    work_phone: '+1 555 0100',
    personal_phone: '+1 555 0100',
    avatar_url: `${member.organization_id}/${member.id}/1.png`,
    custom_fields: { notification_settings: { tracking_alerts: false }, close_behavior: 'quit' },
  };
  const save = await sb.from('members').update(fields).eq('id', member.id);
  assert.equal(save.error, null);
  assert.equal((await sb.from('members').update({ timezone: 'Europe/Berlin' }).eq('id', member.id)).error, null);
  const row = (await sb.from('members').select('*').eq('id', member.id).single()).data;
  assert.equal(row.full_name, 'Paul P.');
  assert.deepEqual(row.custom_fields, fields.custom_fields);
  assert.equal(row.timezone, 'Europe/Berlin');

  const org = await sb.from('organizations').select('name').eq('id', member.organization_id).maybeSingle();
  assert.equal(org.data.name, 'Demo Premium Works');

  const todos = await sb
    .from('todos')
    .select('id, title, description, status, due_date, project_id, assignee_id, projects(name, color)')
    .eq('assignee_id', member.id)
    .neq('status', 'Done')
    .order('created_at', { ascending: false });
  assert.equal(todos.error, null);
  assert.equal(todos.data.length, 1);
  assert.equal(typeof todos.data[0].projects.name, 'string');
  assert.match(todos.data[0].due_date, /^\d{4}-\d{2}-\d{2}$/);
  const done = await sb.from('todos').update({ status: 'Done' }).eq('id', todos.data[0].id);
  assert.equal(done.error, null);
  const open = await sb.from('todos').select('id').eq('assignee_id', member.id).neq('status', 'Done');
  assert.equal(open.data.length, 0);
});

test('statistics reads: week sessions, paged samples, idle mark, purge and discard', async () => {
  const { sb, member } = await signedIn('basic.member@demo.velgrove.test');
  const [project] = await s.sql(`select project_id as id from project_members where member_id = $1 limit 1`, [member.id]);
  const base = Math.floor(Date.now() / 60000) * 60000;
  const [sess] = await s.sql(
    `insert into sessions (organization_id, project_id, user_id, started_at) values ($1, $2, $3, now() - interval '2 hours') returning id`,
    [member.organization_id, project.id, member.id],
  );
  await s.sql(
    `insert into activity_samples (session_id, recorded_at, activity_percent, idle)
     select $1, $2::timestamptz - make_interval(mins => g), g % 100, g < 12 from generate_series(1, 1500) g`,
    [sess.id, new Date(base).toISOString()],
  );
  const weekStart = new Date(Date.now() - 7 * 86400000).toISOString();
  const sessions = await sb.from('sessions').select('id, project_id, started_at, ended_at').eq('user_id', member.id).gte('started_at', weekStart);
  assert.equal(sessions.error, null);
  assert.deepEqual(sessions.data.map((r) => r.id), [sess.id]);

  const pages = [];
  for (let page = 0; ; page++) {
    const r = await sb
      .from('activity_samples')
      .select('recorded_at, idle, activity_percent, session_id')
      .in('session_id', [sess.id])
      .gte('recorded_at', weekStart)
      .order('recorded_at', { ascending: true })
      .range(page * 1000, page * 1000 + 999);
    assert.equal(r.error, null);
    pages.push(r.data);
    if (r.data.length < 1000) break;
  }
  assert.deepEqual(pages.map((p) => p.length), [1000, 500]);
  const all = pages.flat();
  assert.ok(all.every((r, i) => i === 0 || r.recorded_at > all[i - 1].recorded_at));
  assert.match(all[0].recorded_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+00:00$/);

  const cutoff = new Date(base - 20 * 60000).toISOString();
  const mark = await sb.from('activity_samples').update({ idle: true, activity_percent: 0 }).eq('session_id', sess.id).gte('recorded_at', cutoff);
  assert.equal(mark.error, null);
  const purge = await sb.from('activity_samples').delete().eq('session_id', sess.id).eq('idle', true);
  assert.equal(purge.error, null);
  const [{ n }] = await s.sql(`select count(*)::int as n from activity_samples where session_id = $1`, [sess.id]);
  assert.equal(n, 1500 - 20);

  const discard = await sb.rpc('rpc_discard_idle_samples', {
    p_session_id: sess.id,
    p_start_time: new Date(base - 60 * 60000).toISOString(),
  });
  assert.equal(discard.error, null);
  assert.equal(discard.data, 60 - 20);
});

test('realtime: member, organisation and task changes reach their subscriber', async () => {
  const { sb, member } = await signedIn('trial.member@demo.velgrove.test');
  let onMember;
  let onOrg;
  let onTodo;
  const memberEvent = nextEvent((cb) => (onMember = cb));
  const orgEvent = nextEvent((cb) => (onOrg = cb));
  const todoEvent = nextEvent((cb) => (onTodo = cb));
  await subscribed(
    sb.channel(`member-${member.id}`).on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'members', filter: `id=eq.${member.id}` }, (p) => onMember(p)),
  );
  await subscribed(
    sb.channel(`org-plan-${member.organization_id}`).on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'organizations', filter: `id=eq.${member.organization_id}` }, (p) => onOrg(p)),
  );
  await subscribed(
    sb.channel(`my-todos-${member.id}`).on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'todos', filter: `assignee_id=eq.${member.id}` }, (p) => onTodo(p)),
  );

  // An administrator's changes, made as the owner.
  await s.sql(`update members set tracking_enabled = false where id = $1`, [member.id]);
  await s.sql(`update organizations set plan_type = 'Premium' where id = $1`, [member.organization_id]);
  await s.sql(`insert into todos (organization_id, assignee_id, title) values ($1, $2, 'Review the report')`, [member.organization_id, member.id]);

  const m = await memberEvent;
  assert.equal(m.eventType, 'UPDATE');
  assert.equal(m.new.tracking_enabled, false);
  assert.equal(m.new.id, member.id);
  assert.equal((await orgEvent).new.plan_type, 'Premium');
  assert.equal((await todoEvent).new.title, 'Review the report');
});

test('realtime: a member does not receive rows of another organisation', async () => {
  const { sb } = await signedIn('basic.admin@demo.velgrove.test');
  const got = [];
  await subscribed(sb.channel('all-todos').on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'todos' }, (p) => got.push(p.new.title)));
  const [premium] = await s.sql(`select id from organizations where plan_type = 'Premium' and name = 'Demo Premium Works'`);
  const [basic] = await s.sql(`select id from organizations where name = 'Demo Basic Studio'`);
  await s.sql(`insert into todos (organization_id, title) values ($1, 'secret'), ($2, 'visible')`, [premium.id, basic.id]);
  const deadline = Date.now() + 3000;
  while (!got.includes('visible') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(got, ['visible']);
});

test('avatar upload, signed address and its content', async () => {
  const { sb, member } = await signedIn('premium.manager@demo.velgrove.test');
  const path = `${member.organization_id}/${member.id}/${Date.now()}.png`;
  const bytes = Buffer.from('\x89PNG fake image');
  const up = await sb.storage.from('avatars').upload(path, new Blob([bytes], { type: 'image/png' }));
  assert.equal(up.error, null);
  const signed = await sb.storage.from('avatars').createSignedUrl(path, 3600);
  assert.equal(signed.error, null);
  const res = await fetch(signed.data.signedUrl);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'image/png');
  assert.deepEqual(Buffer.from(await res.arrayBuffer()), bytes);

  // A colleague may show it; a member of another organisation may not sign it.
  const colleague = await signedIn('premium.member@demo.velgrove.test');
  assert.equal((await colleague.sb.storage.from('avatars').createSignedUrl(path, 60)).error, null);
  const stranger = await signedIn('basic.member@demo.velgrove.test');
  assert.notEqual((await stranger.sb.storage.from('avatars').createSignedUrl(path, 60)).error, null);
  // A tampered token is refused.
  const tampered = signed.data.signedUrl.replace(/token=([^.]+\.[^.]+\.)(.)/, (_, a, c) => `token=${a}${c === 'A' ? 'B' : 'A'}`);
  assert.equal((await fetch(tampered)).status, 400);
});

test('password change, recovery outbox and account deletion', async () => {
  const email = 'leaving@demo.velgrove.test';
  const [org] = await s.sql(`select id from organizations where name = 'Demo Trial Labs'`);
  await s.control('POST', 'users', { email, password: 'first-password', organization_id: org.id, member: { full_name: 'Lee Leaving' } });
  const sb = client();
  const { data } = await sb.auth.signInWithPassword({ email, password: 'first-password' });
  await sb.auth.setSession(data.session);
  assert.equal((await sb.auth.updateUser({ password: 'second-password' })).error, null);
  assert.notEqual((await client().auth.signInWithPassword({ email, password: 'first-password' })).error, null);
  const again = await client().auth.signInWithPassword({ email, password: 'second-password' });
  assert.equal(again.error, null);

  await s.control('DELETE', 'outbox');
  // The mail leads only to the site's own addresses; anything else leads to the site.
  const reset = await client().auth.resetPasswordForEmail(email, { redirectTo: `${s.url}/update-password` });
  assert.equal(reset.error, null);
  await client().auth.resetPasswordForEmail('nobody@demo.velgrove.test', { redirectTo: 'https://phish.example/update-password' });
  await client().auth.resetPasswordForEmail(email, { redirectTo: `${s.url}.phish.example/update-password` });
  await client().auth.resetPasswordForEmail(email);
  const { messages } = await s.control('GET', 'outbox');
  assert.deepEqual(
    messages.map((m) => [m.email, m.redirect_to, m.user_found]),
    [
      [email, `${s.url}/update-password`, true],
      ['nobody@demo.velgrove.test', s.url, false],
      [email, s.url, true],
      [email, s.url, true],
    ],
  );

  const del = await fetch(`${s.url}/api/auth/delete-account`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${again.data.session.access_token}`, 'Content-Type': 'application/json' },
  });
  assert.equal(del.status, 200);
  assert.deepEqual(await del.json(), { success: true });
  assert.deepEqual(await s.sql(`select id from members where email = $1`, [email]), []);
  assert.deepEqual(await s.sql(`select id from auth.users where email = $1`, [email]), []);
  const noToken = await fetch(`${s.url}/api/auth/delete-account`, { method: 'POST' });
  assert.equal(noToken.status, 401);
  assert.equal(typeof (await noToken.json()).error, 'string');
});
