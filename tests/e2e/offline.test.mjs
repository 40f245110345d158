// The backend or the program goes away mid-session: what was measured still reaches the backend, once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, control, makeMember, sessionsOf, samplesOf, secondOf, waitFor, sleep, openSession, backendUp } from './harness.mjs';

test('the backend refuses connections mid-session: every sample delivered once, the stop made meanwhile replayed', async (t) => {
  const member = await makeMember();
  const app = await new App().start();
  t.after(() => app.close());
  await app.recordEvents();
  await app.signIn(member.email);
  await app.startFirstProject();
  const session = await openSession(member);
  await waitFor(async () => (await samplesOf(session.id)).length >= 2, { what: 'samples delivered while online' });

  const outage = 8000;
  await control('POST', 'fault', { mode: 'refuse', durationMs: outage });
  const downAt = Date.now();
  await waitFor(async () => !(await backendUp()), { what: 'the backend to go away' });
  await app.input({ keys: 'offline', clicks: 3 });
  await sleep(3000);
  const stopAt = new Date();
  await app.stopSession();
  // The stop could not be delivered: the program keeps it for later.
  const pending = await app.cache('select session_id, ended_at from pending_session_stops');
  assert.deepEqual(pending.map((p) => p.session_id), [session.id], 'the stop is kept in the cache');
  assert.ok((await app.cache('select id from activity_samples where synced = 0')).length > 0, 'samples wait in the cache');

  await waitFor(backendUp, { what: 'the backend to come back', timeout: outage + 10_000 });
  const upAt = Date.now();
  assert.ok(upAt - downAt >= outage - 1000, 'the outage lasted');
  // The always-on sync loop (every 30 s) replays the stop and delivers the backlog without any action.
  const [closed] = await waitFor(async () => {
    const rows = await sessionsOf(member.memberId);
    return rows[0].ended_at ? rows : null;
  }, { what: 'the replayed stop', timeout: 45_000, every: 500 });
  const endedAt = new Date(closed.ended_at).getTime();
  assert.ok(Math.abs(endedAt - stopAt.getTime()) < 5000, `the session ends when it was stopped (${closed.ended_at}), not when replayed`);

  const emitted = (await app.events('tracking-sample')).map((s) => secondOf(s.recorded_at));
  const stored = await waitFor(async () => {
    const rows = (await samplesOf(session.id)).map((s) => s.at);
    return rows.length >= emitted.length ? rows : null;
  }, { what: 'the backlog', timeout: 10_000 });
  assert.deepEqual(stored, emitted, 'every sample delivered exactly once');
  assert.deepEqual(await app.cache('select id from pending_session_stops'), [], 'the replayed stop is gone from the cache');
  assert.deepEqual(await app.cache('select id from activity_samples where synced = 0'), [], 'nothing left to send');
});

test('the program is killed mid-session and started again: nothing cached is lost', async (t) => {
  const member = await makeMember();
  const app = await new App().start();
  t.after(async () => {
    await control('POST', 'fault', { mode: 'none' });
    await app.close();
  });
  await app.recordEvents();
  await app.signIn(member.email);
  await app.startFirstProject();
  const session = await openSession(member);
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a delivered sample' });

  // Uploads of samples fail for now, so the next ones stay in the cache.
  await control('POST', 'fault', { mode: 'error', status: 503, paths: '/rest/v1/activity_samples' });
  await app.input({ keys: 'cached', clicks: 2 });
  const cached = await waitFor(async () => {
    const rows = await app.cache(`select recorded_at from activity_samples where synced = 0 and session_id = '${session.id}'`);
    return rows.length >= 3 ? rows : null;
  }, { what: 'samples kept in the cache' });
  process.kill(app.pid, 'SIGKILL');
  assert.equal(await app.exitCode(), 137, 'killed');
  await control('POST', 'fault', { mode: 'none' });
  // Nothing ran at the kill; the cache knows the session is open and when its last sample was taken.
  const [last] = await app.cache(`select max(recorded_at) as at from activity_samples where session_id = '${session.id}'`);
  const [open] = await app.cache('select session_id, last_sample_at from open_sessions');
  assert.deepEqual(open, { session_id: session.id, last_sample_at: last.at });

  // Started again on the same data: the page signs itself in and hands over its token, which starts the
  // start-up sync of what the cache still holds.
  await app.restart();
  const restored = await waitFor(() => app.visible('.project-card, .tracker-layout'), { timeout: 8000 }).catch(() => false);
  if (!restored) await app.signIn(member.email);
  const wanted = cached.map((r) => secondOf(r.recorded_at));
  const stored = await waitFor(async () => {
    const have = new Set((await samplesOf(session.id)).map((s) => s.at));
    return wanted.every((w) => have.has(w)) ? have : null;
  }, { what: 'the cached samples in the backend', timeout: 20_000 });
  assert.ok(stored.size >= wanted.length + 1);
  assert.deepEqual(await app.cache(`select id from activity_samples where synced = 0`), [], 'the cache is drained');
  // Mended: the killed run's session stayed open for ever. The next run closes it at its last sample.
  const [closed] = await waitFor(async () => {
    const rows = await sessionsOf(member.memberId);
    return rows[0].ended_at ? rows : null;
  }, { what: 'the session left open to be closed', timeout: 20_000 });
  assert.ok(Math.abs(new Date(closed.ended_at) - new Date(last.at)) <= 1, `closed at its last sample (${closed.ended_at}, ${last.at})`);
  assert.match(app.log(), new RegExp(`Session ${session.id} was left open by an earlier run`));
  assert.deepEqual(await app.cache('select session_id from open_sessions'), []);
});
