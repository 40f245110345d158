// The offline cache under strain: another member signs in on the same program, the disk fills up,
// the cache file is damaged. Every tracked minute still reaches the right member's record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, openSync, writeSync, closeSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { App, WORK, control, makeMember, sessionsOf, samplesOf, secondOf, waitFor, openSession, backendUp } from './harness.mjs';

const run = promisify(execFile);

async function signOut(app) {
  await app.click('button[aria-label="Sign out"]');
  await app.find('input[type=email]', { timeout: 20_000 });
}

// Member A tracks until a sample is delivered; then uploads and stops fail, and A's samples stay in
// the cache. Gives the program and A's session.
async function aTracksWhileNothingGoes(t, a, { keys, recordEvents = false }) {
  const app = await new App().start();
  t.after(async () => {
    await control('POST', 'fault', { mode: 'none' });
    await app.close();
  });
  if (recordEvents) await app.recordEvents();
  await app.signIn(a.email);
  await app.startFirstProject();
  const session = await openSession(a);
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a delivered sample' });
  await control('POST', 'fault', { mode: 'error', status: 503, paths: ['/rest/v1/activity_samples', '/rest/v1/rpc/rpc_stop_session_v2'] });
  await app.input({ keys, clicks: 2 });
  await waitFor(async () => (await app.cache(`select id from activity_samples where synced = 0`)).length >= 3, { what: 'samples kept in the cache' });
  return { app, session };
}

test('member A leaves samples and a stop that could not be sent; member B signs in: they wait for A', async (t) => {
  const a = await makeMember();
  const b = await makeMember();
  // Uploads and the stop fail: A's samples and stop stay in the cache.
  const { app, session } = await aTracksWhileNothingGoes(t, a, { keys: 'member a', recordEvents: true });
  const stopAt = Date.now();
  await app.stopSession();
  assert.equal((await app.cache('select id from pending_session_stops')).length, 1, 'the stop is kept');
  await signOut(app);
  await control('POST', 'fault', { mode: 'none' });

  // B signs in and tracks: B's samples go out, A's neither go out nor are given up.
  await app.signIn(b.email);
  await app.startFirstProject();
  const bSession = await openSession(b);
  await waitFor(async () => (await samplesOf(bSession.id)).length >= 3, { what: "B's samples delivered" });
  await app.stopSession();
  await waitFor(async () => (await sessionsOf(b.memberId))[0].ended_at, { what: "B's session closed" });
  const waiting = await app.cache(`select id from activity_samples where synced = 0 and session_id = '${session.id}'`);
  assert.ok(waiting.length >= 3, "A's samples wait in the cache");
  assert.equal((await app.cache('select id from pending_session_stops')).length, 1, "A's stop waits");
  assert.equal((await sessionsOf(a.memberId))[0].ended_at, null);
  assert.doesNotMatch(app.log(), /Giving (it|them) up|Dropping the stop/);

  // A signs in again: everything of A is delivered and A's session ends when A stopped it.
  await signOut(app);
  await app.signIn(a.email);
  const [closed] = await waitFor(async () => {
    const rows = await sessionsOf(a.memberId);
    return rows[0].ended_at ? rows : null;
  }, { what: "A's stop replayed", timeout: 45_000, every: 500 });
  assert.ok(Math.abs(new Date(closed.ended_at).getTime() - stopAt) < 5000, `A's session ends at the stop (${closed.ended_at})`);
  const emitted = (await app.events('tracking-sample')).filter((s) => s.session_id === session.id).map((s) => secondOf(s.recorded_at));
  const stored = await waitFor(async () => {
    const rows = (await samplesOf(session.id)).map((s) => s.at);
    return rows.length >= emitted.length ? rows : null;
  }, { what: "A's samples", timeout: 45_000 });
  assert.deepEqual(stored, emitted, "every sample of A delivered once, under A's record");
  assert.deepEqual(await app.cache('select id from activity_samples where synced = 0'), []);
});

test("member A's run is killed while nothing of A can be sent; member B signs in next: A's samples and stop wait for A", async (t) => {
  const a = await makeMember();
  const b = await makeMember();
  // Uploads and stops fail; the run is killed while A tracks.
  const { app, session } = await aTracksWhileNothingGoes(t, a, { keys: 'killed' });
  process.kill(app.pid, 'SIGKILL');
  assert.equal(await app.exitCode(), 137, 'killed');
  const cached = (await app.cache(`select recorded_at from activity_samples where synced = 0 and session_id = '${session.id}'`)).map((r) => secondOf(r.recorded_at));
  const [last] = await app.cache(`select max(recorded_at) as at from activity_samples where session_id = '${session.id}'`);

  // Started again, the page signs A back in from the last run; A signs out before anything could go out.
  await app.restart();
  await app.find('.project-card', { timeout: 20_000 });
  await waitFor(async () => (await app.cache(`select id from pending_session_stops where session_id = '${session.id}'`)).length === 1, {
    what: 'the session left open kept as a stop',
  });
  await signOut(app);
  await control('POST', 'fault', { mode: 'none' });

  // B signs in and tracks: B's samples and stop go out, nothing of A is sent with B's sign-in.
  await control('DELETE', 'requests');
  await app.signIn(b.email);
  await app.startFirstProject();
  const bSession = await openSession(b);
  await waitFor(async () => (await samplesOf(bSession.id)).length >= 3, { what: "B's samples delivered" });
  await app.stopSession();
  await waitFor(async () => (await sessionsOf(b.memberId))[0].ended_at, { what: "B's session closed" });
  const { requests } = await control('GET', 'requests?path=/rest/v1/');
  assert.deepEqual(requests.filter((r) => (r.body ?? '').includes(session.id)).map((r) => r.path), [], 'nothing of A sent under B');
  const waiting = await app.cache(`select recorded_at from activity_samples where synced = 0 and session_id = '${session.id}'`);
  assert.deepEqual(waiting.map((r) => secondOf(r.recorded_at)), cached, "A's samples wait in the cache");
  assert.equal((await app.cache(`select id from pending_session_stops where session_id = '${session.id}'`)).length, 1, "A's stop waits");
  assert.equal((await sessionsOf(a.memberId))[0].ended_at, null);
  assert.doesNotMatch(app.log(), /Giving (it|them) up|Dropping the stop/);

  // A signs in again: A's samples arrive and A's session ends at A's last sample.
  await signOut(app);
  await app.signIn(a.email);
  const [closed] = await waitFor(async () => {
    const rows = await sessionsOf(a.memberId);
    return rows[0].ended_at ? rows : null;
  }, { what: "A's stop replayed", timeout: 45_000, every: 500 });
  assert.ok(Math.abs(new Date(closed.ended_at) - new Date(last.at)) <= 1000, `A's session ends at its last sample (${closed.ended_at}, ${last.at})`);
  await waitFor(async () => {
    const have = new Set((await samplesOf(session.id)).map((s) => s.at));
    return cached.every((w) => have.has(w));
  }, { what: "A's cached samples in the backend", timeout: 45_000 });
  assert.deepEqual(await app.cache('select id from activity_samples where synced = 0'), []);
  assert.deepEqual(await app.cache('select id from pending_session_stops'), []);
});

test('the disk fills up while tracking: samples go out directly, and a stop made offline is held until delivered', async (t) => {
  const member = await makeMember();
  const home = mkdtempSync(join(WORK, 'home-'));
  const data = join(home, 'data');
  mkdirSync(data, { mode: 0o700 });
  await run('mount', ['-t', 'tmpfs', '-o', 'size=1m,mode=0700', 'tmpfs', data]);
  const app = new App({ home });
  t.after(async () => {
    await control('POST', 'fault', { mode: 'none' });
    await app.close();
    await run('umount', ['-l', data]).catch(() => {});
  });
  await app.start();
  await app.recordEvents();
  await app.signIn(member.email);
  await app.startFirstProject();
  const session = await openSession(member);
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a delivered sample' });

  // Fill the disk.
  const fd = openSync(join(data, 'filler'), 'w');
  const block = Buffer.alloc(4096, 0x66);
  try {
    for (;;) writeSync(fd, block);
  } catch (e) {
    assert.equal(e.code, 'ENOSPC');
  } finally {
    closeSync(fd);
  }
  await app.input({ keys: 'full disk', clicks: 2 });
  await waitFor(() => /cache write error: database or disk is full/.test(app.log()), { what: 'a refused write' });
  await waitFor(() => /Synced 1 held samples to Supabase/.test(app.log()), { what: 'a refused sample sent directly' });

  // The backend goes away too; the stop can be neither sent nor kept in the cache.
  await control('POST', 'fault', { mode: 'refuse', durationMs: 8000 });
  await waitFor(async () => !(await backendUp()), { what: 'the backend to go away' });
  await waitFor(() => /sync of \d+ held samples failed \(kept in memory\)/.test(app.log()), { what: 'a sample held offline' });
  const stopAt = Date.now();
  await app.stopSession();
  assert.match(app.log(), new RegExp(`The stop of session ${session.id} could not be kept in the cache \\(database or disk is full\\); holding it in memory and retrying`));

  // The always-on loop delivers the held stop and samples once the backend is back.
  await waitFor(backendUp, { what: 'the backend to come back', timeout: 20_000 });
  const [closed] = await waitFor(async () => {
    const rows = await sessionsOf(member.memberId);
    return rows[0].ended_at ? rows : null;
  }, { what: 'the held stop', timeout: 45_000, every: 500 });
  assert.ok(Math.abs(new Date(closed.ended_at).getTime() - stopAt) < 5000, `the session ends at the stop (${closed.ended_at})`);
  const emitted = (await app.events('tracking-sample')).map((s) => secondOf(s.recorded_at));
  const stored = await waitFor(async () => {
    const rows = (await samplesOf(session.id)).map((s) => s.at);
    return rows.length >= emitted.length ? rows : null;
  }, { what: 'every sample', timeout: 20_000 });
  assert.deepEqual(stored, emitted, 'no sample lost, none twice');
});

// A cache file that cannot be read any more would disable the cache for every run.
const damaged = [
  { name: 'garbage', bytes: () => Buffer.alloc(8192, 0x78), reason: 'file is not a database' },
  {
    name: 'cut short',
    bytes: async (dir) => {
      const file = join(dir, 'whole.sqlite');
      await run('sqlite3', [file, `create table t(x); with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) insert into t select hex(randomblob(64)) from n;`]);
      const whole = readFileSync(file);
      rmSync(file);
      return whole.subarray(0, Math.floor(whole.length / 2));
    },
    reason: 'database disk image is malformed',
  },
];

for (const c of damaged) {
  test(`a damaged cache file (${c.name}) is kept aside and a fresh cache started`, async (t) => {
    const member = await makeMember();
    const home = mkdtempSync(join(WORK, 'home-'));
    const folder = join(home, 'data', 'Velgrove');
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const bytes = await c.bytes(home);
    writeFileSync(join(folder, 'tracker_cache.sqlite'), bytes);
    const app = new App({ home });
    t.after(async () => {
      await control('POST', 'fault', { mode: 'none' });
      await app.close();
    });
    await app.start();
    await waitFor(() => /\[cache\] ⚠️ The cache file .* is damaged/.test(app.log()), { what: 'the console line' });
    assert.match(app.log(), new RegExp(`is damaged \\(${c.reason}.*\\); it was kept as tracker_cache\\.sqlite\\.damaged-\\d{8}T\\d{6}Z and a fresh cache was started\\.`));
    assert.doesNotMatch(app.log(), /DB init error/);
    const aside = readdirSync(folder).filter((f) => f.startsWith('tracker_cache.sqlite.damaged-'));
    assert.equal(aside.length, 1);
    assert.deepEqual(readFileSync(join(folder, aside[0])), bytes, 'the damaged file is kept as it was');

    // The fresh cache keeps what cannot be sent.
    await app.signIn(member.email);
    await app.startFirstProject();
    await openSession(member);
    await control('POST', 'fault', { mode: 'error', status: 503, paths: '/rest/v1/activity_samples' });
    await waitFor(async () => (await app.cache('select id from activity_samples where synced = 0')).length >= 2, { what: 'samples kept in the fresh cache' });
  });
}
