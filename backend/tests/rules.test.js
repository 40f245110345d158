// Access rules and the rules of tracked time, as tables of cases run on both servers: the stand-in
// (over HTTP, as the clients call it) and a real PostgreSQL 15 with the same migrations (as the
// REST layer of a hosted platform calls it: one transaction per request, the caller's role and
// JWT claims set).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandin, signIn, rest } from './helpers.js';
import { startPostgres } from '../pgcluster.mjs';

const MIN = 60_000;
const iso = (ms) => new Date(ms).toISOString();
const code = (e) => e.code ?? String(e);

// ---- the two servers behind one interface ----------------------------------------------------

async function standinServer() {
  const s = await startStandin();
  return {
    name: 'stand-in',
    sql: s.sql,
    stop: () => s.stop(),
    async member(org, role, email) {
      const made = await s.control('POST', 'users', {
        email,
        password: 'rules-password',
        ...(org.id ? { organization_id: org.id } : { organization_name: org.name, plan_type: 'Premium' }),
        member: { role },
      });
      org.id = made.organization_id;
      return { id: made.member_id, org: made.organization_id, token: (await signIn(s, email, 'rules-password')).access_token };
    },
    // The backend's clock as a client sees it: the Date header of an answer.
    async now() {
      const r = await fetch(`${s.url}/rest/v1/`, { headers: { apikey: s.anonKey } });
      return Date.parse(r.headers.get('date'));
    },
    async select(who, table, filters) {
      const q = Object.entries(filters).map(([k, v]) => `${k}=eq.${encodeURIComponent(v)}`).join('&');
      const r = await rest(s, 'GET', `${table}?select=*&${q}`, { token: who.token });
      return r.status === 200 ? { rows: r.json.length } : { code: r.json?.code };
    },
    async insert(who, table, rows) {
      const r = await rest(s, 'POST', table, { token: who.token, body: rows, prefer: 'resolution=ignore-duplicates' });
      return r.status === 201 ? { ok: true } : { code: r.json?.code };
    },
    async update(who, table, set, filters) {
      const q = Object.entries(filters).map(([k, v]) => `${k}=eq.${encodeURIComponent(v)}`).join('&');
      const r = await rest(s, 'PATCH', `${table}?${q}`, { token: who.token, body: set, prefer: 'return=representation' });
      return r.status === 200 ? { rows: r.json.length } : { code: r.json?.code };
    },
    async upload(who, name) {
      const r = await fetch(`${s.url}/storage/v1/object/screenshots/${name}`, {
        method: 'POST',
        headers: { apikey: s.anonKey, authorization: `Bearer ${who.token}`, 'content-type': 'image/jpeg' },
        body: Buffer.from([0xff, 0xd8, 0xff, 0xd9]),
      });
      return r.status === 200 ? { ok: true } : { refused: r.status };
    },
    async download(who, name) {
      const r = await fetch(`${s.url}/storage/v1/object/screenshots/${name}`, {
        headers: { apikey: s.anonKey, authorization: `Bearer ${who.token}` },
      });
      return r.status === 200 ? { ok: true } : { refused: r.status };
    },
  };
}

async function postgresServer() {
  const p = await startPostgres();
  const as = (who, fn) =>
    p.as('authenticated', { sub: who.user, role: 'authenticated', email: who.email }, fn).catch((e) => ({ code: code(e) }));
  const where = (filters, from = 1) => Object.keys(filters).map((k, i) => `"${k}" = $${i + from}`).join(' and ');
  return {
    name: 'PostgreSQL 15',
    sql: p.sql,
    stop: () => p.stop(),
    pg: p,
    async member(org, role, email) {
      if (!org.id) [{ id: org.id }] = await p.sql(`insert into organizations (name, plan_type) values ($1, 'Premium') returning id`, [org.name]);
      const [{ id: user }] = await p.sql(`insert into auth.users (email) values ($1) returning id`, [email]);
      const [{ id }] = await p.sql(`insert into members (organization_id, auth_user_id, email, role) values ($1, $2, $3, $4) returning id`, [
        org.id,
        user,
        email,
        role,
      ]);
      return { id, org: org.id, user, email };
    },
    async now() {
      return new Date((await p.sql(`select now() as t`))[0].t).getTime();
    },
    select: (who, table, filters) =>
      as(who, async (c) => ({ rows: (await c.query(`select * from public.${table} where ${where(filters)}`, Object.values(filters))).rowCount })),
    insert: (who, table, rows) =>
      as(who, async (c) => {
        const cols = [...new Set(rows.flatMap((r) => Object.keys(r)))].map((k) => `"${k}"`).join(', ');
        await c.query(
          `insert into public.${table} (${cols}) select ${cols} from json_populate_recordset(null::public.${table}, $1::json) on conflict do nothing`,
          [JSON.stringify(rows)],
        );
        return { ok: true };
      }),
    update: (who, table, set, filters) =>
      as(who, async (c) => {
        const sets = Object.keys(set).map((k, i) => `"${k}" = $${i + 1}`).join(', ');
        const n = Object.keys(set).length;
        return { rows: (await c.query(`update public.${table} set ${sets} where ${where(filters, n + 1)}`, [...Object.values(set), ...Object.values(filters)])).rowCount };
      }),
    upload: async (who, name) => {
      const r = await as(who, async (c) => (await c.query(`insert into storage.objects (bucket_id, name) values ('screenshots', $1)`, [name]), { ok: true }));
      return r.ok ? r : { refused: r.code };
    },
    download: async (who, name) => {
      const r = await as(who, async (c) => ({ n: (await c.query(`select 1 from storage.objects where bucket_id = 'screenshots' and name = $1`, [name])).rowCount }));
      return r.n === 1 ? { ok: true } : { refused: r.code ?? 'not visible' };
    },
    async setvalAs(role) {
      return p.as(role, { role }, async (c) => (await c.query(`select setval('public.activity_samples_id_seq', 9223372036854775807)`), 'done')).catch(code);
    },
  };
}

// ---- the shared fixture: two organisations with every role ------------------------------------

async function fixture(server) {
  const tag = Math.random().toString(36).slice(2, 8);
  const A = { name: `Org A ${tag}` };
  const B = { name: `Org B ${tag}` };
  const w = {};
  for (const [key, org, role] of [
    ['owner', A, 'Owner'],
    ['admin', A, 'Admin'],
    ['manager', A, 'Manager'],
    ['member', A, 'Member'],
    ['colleague', A, 'Member'],
    ['client', A, 'Client'],
    ['stranger', B, 'Manager'],
  ]) {
    w[key] = await server.member(org, role, `${key}.${tag}@rules.test`);
  }
  const [{ id: project }] = await server.sql(`insert into projects (organization_id, name) values ($1, 'P') returning id`, [A.id]);
  const session = async (who, startAgo, endAgo = null) => {
    const [{ id }] = await server.sql(
      `insert into sessions (organization_id, project_id, user_id, started_at, ended_at)
       values ($1, $2, $3, now() - make_interval(secs => $4::float8 / 1000), now() - make_interval(secs => $5::float8 / 1000)) returning id`,
      [who.org, project, who.id, startAgo, endAgo],
    );
    return id;
  };
  w.open = await session(w.member, 120 * MIN); // running for two hours
  w.closed = await session(w.member, 5 * 60 * MIN, 3 * 60 * MIN); // stopped three hours ago
  w.short = await session(w.member, 10 * MIN, 0); // ten minutes long
  w.day = await session(w.member, 20 * 60 * MIN, 12 * 60 * MIN); // eight hours, stopped twelve hours ago
  w.colleagueSession = await session(w.colleague, 60 * MIN);
  w.strangerSession = await session(w.stranger, 60 * MIN);
  return w;
}

const sample = (session, at, extra = {}) => ({
  session_id: session,
  recorded_at: typeof at === 'number' ? iso(at) : at,
  mouse_clicks: 3,
  key_presses: 5,
  idle: false,
  activity_percent: 40,
  is_offline: false,
  ...extra,
});
const minutes = (session, from, n, step = MIN) => Array.from({ length: n }, (_, i) => sample(session, from + i * step));

// ---- the cases --------------------------------------------------------------------------------

for (const [label, make] of [
  ['stand-in', standinServer],
  ['PostgreSQL 15', postgresServer],
]) {
  let server;
  let w;
  before(async () => {
    server = await make();
    w = await fixture(server);
  });
  after(() => server?.stop());

  test(`${label}: samples are stored only with true counts, inside their session, about one a minute`, async () => {
    const now = await server.now();
    const span = async (session) => {
      const [r] = await server.sql(`select started_at, coalesce(ended_at, now()) as ended_at from sessions where id = $1`, [session]);
      return [Date.parse(r.started_at), Date.parse(r.ended_at)];
    };
    const [openStart] = await span(w.open);
    const [closedStart, closedEnd] = await span(w.closed);
    const [dayStart] = await span(w.day);
    const [shortStart, shortEnd] = await span(w.short);
    // A computer whose clock runs an hour ahead, corrected by the backend's clock (to the second).
    const localNow = now + 60 * MIN;
    const corrected = (t) => Math.floor((t - (localNow - now)) / 1000) * 1000;
    const UNIQUE = { i: 0 };
    const at = (t) => t + ++UNIQUE.i * 7; // distinct keys for cases that reuse a moment
    for (const [name, rows, expected] of [
      ['a minute of the running session', [sample(w.open, at(openStart + 30 * MIN))], 'ok'],
      ['negative clicks', [sample(w.open, at(openStart + 31 * MIN), { mouse_clicks: -1 })], '23514'],
      ['negative key presses, the smallest integer', [sample(w.open, at(openStart + 32 * MIN), { key_presses: -2147483648 })], '23514'],
      ['recorded in 2199', [sample(w.open, '2199-01-01T00:00:00Z')], '23514'],
      ['recorded in 1970', [sample(w.open, '1970-01-01T00:00:00Z')], '23514'],
      ['recorded at infinity', [sample(w.open, 'infinity')], '23514'],
      ['a backlog of the stopped session, delivered three hours after the stop', minutes(w.closed, closedStart + MIN, 50), 'ok'],
      ['a stopped session\'s sample ten minutes after its end', [sample(w.closed, closedEnd + 10 * MIN)], '23514'],
      ['a whole day of samples, delivered twelve hours later in batches of 50', minutes(w.day, dayStart + MIN, 50), 'ok'],
      ['... the next batch', minutes(w.day, dayStart + 51 * MIN, 50), 'ok'],
      ['the client clock four minutes ahead of the backend', [sample(w.open, at(now + 4 * MIN))], 'ok'],
      ['the client clock four minutes behind the start', [sample(w.open, at(openStart - 4 * MIN))], 'ok'],
      ['six minutes into the future', [sample(w.open, at(now + 6 * MIN))], '23514'],
      ['a clock an hour ahead, uncorrected', [sample(w.open, at(localNow))], '23514'],
      ['a clock an hour ahead, corrected by the backend\'s clock', [sample(w.open, corrected(localNow))], 'ok'],
      ['ten minutes of samples in a ten-minute session', minutes(w.short, shortStart + MIN, 10), 'ok'],
      ['then ten more, ten seconds apart', minutes(w.short, shortStart + MIN + 10_000, 10, 10_000), '23514'],
      ['the stopped session stuffed in one insert', minutes(w.closed, closedStart + 55 * MIN, 2000, 1000), '23514'],
      ['a session of another member', [sample(w.colleagueSession, now - MIN)], '42501'],
      ['a session of another organisation', [sample(w.strangerSession, now - MIN)], '42501'],
      ['an unknown session', [sample('00000000-0000-4000-8000-000000000000', now - MIN)], '23503'],
    ]) {
      const r = await server.insert(w.member, 'activity_samples', rows);
      assert.equal(r.ok ? 'ok' : r.code, expected, `${server.name}: ${name}`);
    }
    const [{ n }] = await server.sql(`select count(*)::int as n from activity_samples where session_id = any($1::uuid[])`, [[w.open, w.closed, w.day, w.short]]);
    assert.equal(n, 1 + 50 + 100 + 3 + 10, server.name);
  });

  test(`${label}: screenshot records name the member's own folder and lie inside the session`, async () => {
    const now = await server.now();
    const [{ started_at }] = await server.sql(`select started_at from sessions where id = $1`, [w.closed]);
    const during = Date.parse(started_at) + 30 * MIN;
    const m = w.member;
    for (const [name, session, file, at, expected] of [
      ['in the own folder', w.open, `${m.org}/${m.id}/1.jpg`, now, 'ok'],
      ['in the folder of no known organisation', w.open, `unknown/${m.id}/2.jpg`, now, 'ok'],
      ['in a stopped session, delivered later', w.closed, `${m.org}/${m.id}/3.jpg`, during, 'ok'],
      ['in a colleague\'s folder', w.open, `${m.org}/${w.colleague.id}/4.jpg`, now, '23514'],
      ['in a colleague\'s folder of no known organisation', w.open, `unknown/${w.colleague.id}/5.jpg`, now, '23514'],
      ['in another organisation\'s folder', w.open, `${w.stranger.org}/${m.id}/6.jpg`, now, '23514'],
      ['leaving the folder with ".."', w.open, `${m.org}/${m.id}/../${w.colleague.id}/7.jpg`, now, '23514'],
      ['dated 2199', w.closed, `${m.org}/${m.id}/8.jpg`, Date.UTC(2199, 0, 1), '23514'],
      ['a session of another member', w.colleagueSession, `${m.org}/${m.id}/9.jpg`, now, '42501'],
      ['an unknown session', '00000000-0000-4000-8000-000000000000', `${m.org}/${m.id}/10.jpg`, now, '23503'],
    ]) {
      const r = await server.insert(m, 'screenshots', [{ session_id: session, file_url: file, recorded_at: iso(at) }]);
      assert.equal(r.ok ? 'ok' : r.code, expected, `${server.name}: ${name}`);
    }
  });

  test(`${label}: who reads which tracking data and screenshot files`, async () => {
    await server.sql(
      `insert into activity_samples (session_id, recorded_at) select $1, now() - make_interval(mins => g) from generate_series(1, 3) g`,
      [w.colleagueSession],
    );
    const c = w.colleague;
    for (const name of [`${c.org}/${c.id}/1.jpg`, `unknown/${c.id}/1.jpg`]) {
      assert.deepEqual(await server.upload(c, name), { ok: true }, `${server.name}: upload ${name}`);
    }
    const refusedUpload = await server.upload(c, `${c.org}/${c.id}/../../${w.stranger.org}/${w.stranger.id}/9.jpg`);
    assert.ok(refusedUpload.refused, `${server.name}: a name with ".." is refused`);
    for (const [who, samples, sessions, files] of [
      ['colleague', 3, 1, 2],
      ['owner', 3, 1, 2],
      ['admin', 3, 1, 2],
      ['manager', 3, 1, 2],
      ['member', 0, 0, 0],
      ['client', 0, 0, 0],
      ['stranger', 0, 0, 0],
    ]) {
      const label = `${server.name}: ${who}`;
      assert.deepEqual(await server.select(w[who], 'activity_samples', { session_id: w.colleagueSession }), { rows: samples }, label);
      assert.deepEqual(await server.select(w[who], 'sessions', { id: w.colleagueSession }), { rows: sessions }, label);
      let seen = 0;
      for (const name of [`${c.org}/${c.id}/1.jpg`, `unknown/${c.id}/1.jpg`]) seen += (await server.download(w[who], name)).ok ? 1 : 0;
      assert.equal(seen, files, `${label} reads ${seen} screenshot files`);
    }
  });

  test(`${label}: long texts stored before the caps do not block updates; new long texts are refused`, async () => {
    const long = 'x'.repeat(3000);
    const [{ started_at }] = await server.sql(`select started_at from sessions where id = $1`, [w.open]);
    const at = iso(Date.parse(started_at) + 90 * MIN);
    // Rows written before the caps existed.
    await server.sql(`alter table activity_samples disable trigger activity_samples_text_size`);
    await server.sql(`insert into activity_samples (session_id, recorded_at, window_title) values ($1, $2, $3)`, [w.open, at, long]);
    await server.sql(`alter table activity_samples enable trigger activity_samples_text_size`);
    await server.sql(`alter table members disable trigger members_text_size`);
    await server.sql(`update members set full_name = $2 where id = $1`, [w.member.id, long]);
    await server.sql(`alter table members enable trigger members_text_size`);
    for (const [name, table, set, filters, expected] of [
      ['marking an old sample idle', 'activity_samples', { idle: true, activity_percent: 0 }, { session_id: w.open, recorded_at: at }, { rows: 1 }],
      ['syncing the time zone beside an old long name', 'members', { timezone: 'Europe/Riga' }, { id: w.member.id }, { rows: 1 }],
      ['a new name over the cap', 'members', { full_name: 'y'.repeat(1001) }, { id: w.member.id }, { code: '23514' }],
      ['a new name within the cap', 'members', { full_name: 'y'.repeat(1000) }, { id: w.member.id }, { rows: 1 }],
    ]) {
      assert.deepEqual(await server.update(w.member, table, set, filters), expected, `${server.name}: ${name}`);
    }
    const r = await server.insert(w.member, 'activity_samples', [sample(w.open, Date.parse(at) + MIN, { window_title: long })]);
    assert.equal(r.code, '23514', `${server.name}: a new sample with a long title`);
  });

  test(`${label}: clients hold no privilege on sequences`, async () => {
    const rows = await server.sql(
      `select r.rolname as role, c.relname as seq,
              has_sequence_privilege(r.rolname, c.oid, 'USAGE') or has_sequence_privilege(r.rolname, c.oid, 'SELECT')
              or has_sequence_privilege(r.rolname, c.oid, 'UPDATE') as any
         from pg_class c join pg_namespace n on n.oid = c.relnamespace, pg_roles r
        where c.relkind = 'S' and n.nspname = 'public' and r.rolname in ('anon', 'authenticated')`,
    );
    assert.ok(rows.length >= 2, server.name);
    assert.deepEqual(rows.filter((r) => r.any), [], server.name);
    if (server.setvalAs) {
      for (const role of ['anon', 'authenticated']) assert.equal(await server.setvalAs(role), '42501', `${server.name}: setval as ${role}`);
    }
    // Inserts still draw their ids.
    const now = await server.now();
    assert.deepEqual(await server.insert(w.member, 'activity_samples', [sample(w.open, now - 2 * MIN + 333)]), { ok: true }, server.name);
  });
}
