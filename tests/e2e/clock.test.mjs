// Sessions stay whole when the computer is not what the backend expects: its clock off from the backend's,
// a start whose answer never comes, every run with the same process id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, control, makeMember, sessionsOf, sql, waitFor, openSession } from './harness.mjs';

const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';
const fakedClock = (offset) => ['env', `LD_PRELOAD=${FAKETIME}`, `FAKETIME=${offset}`, 'FAKETIME_DONT_FAKE_MONOTONIC=1'];
const PID_NAMESPACE = ['unshare', '--pid', '--fork', '--kill-child'];

const ms = (t) => new Date(t).getTime();

/** The session's samples as times in ms, on the backend. */
async function sampleTimes(sessionId) {
  const rows = await sql(`select recorded_at from public.activity_samples where session_id = $1 order by recorded_at`, [sessionId]);
  return rows.map((r) => ms(r.recorded_at));
}

async function closedSession(member, id, timeout = 30_000) {
  return waitFor(async () => (await sessionsOf(member.memberId)).find((s) => s.id === id && s.ended_at), {
    what: 'the session closed',
    timeout,
    every: 500,
  });
}

async function trackingApp(member, t, wrap) {
  const app = await new App({ wrap }).start();
  t.after(() => app.close());
  await app.signIn(member.email);
  await app.startFirstProject();
  return app;
}

// Whatever the offset, the session's length is the time tracked and its samples lie inside it. The
// program is stopped by the member, or killed and started again (its kept end is its last sample, not
// the time it was not running).
for (const [clock, ending] of [
  ['-1h', 'stop'],
  ['+2h', 'kill'],
]) {
  test(`a clock ${clock} off the backend's, then ${ending === 'stop' ? 'Stop' : 'killed and started again'}: the session is as long as tracked, its samples inside`, async (t) => {
    const member = await makeMember({ plan: 'Basic' });
    const app = await trackingApp(member, t, fakedClock(clock));
    const session = await openSession(member);
    await waitFor(async () => (await sampleTimes(session.id)).length >= 3, { what: 'samples delivered' });
    const trackedFrom = ms(session.started_at);

    let trackedUntil;
    if (ending === 'stop') {
      await app.stopSession();
      trackedUntil = Date.now();
    } else {
      process.kill(app.pid, 'SIGKILL');
      await app.exitCode();
      trackedUntil = Date.now();
      // Away for a while before the next start: that time was not tracked.
      const away = Date.now() + 20_000;
      await waitFor(() => Date.now() >= away, { what: 'the time away', timeout: 25_000, every: 500 });
      await app.restart();
    }
    const closed = await closedSession(member, session.id);
    const samples = await sampleTimes(session.id);
    const length = ms(closed.ended_at) - ms(closed.started_at);
    assert.ok(Math.abs(length - (trackedUntil - trackedFrom)) < 10_000, `length ${length} ms for ${trackedUntil - trackedFrom} ms tracked`);
    for (const at of samples) {
      assert.ok(at >= ms(closed.started_at) - 1000 && at <= ms(closed.ended_at) + 1000, `sample ${new Date(at).toISOString()} inside ${closed.started_at} – ${closed.ended_at}`);
    }
    assert.deepEqual(await app.cache('select session_id from pending_session_stops'), [], 'no stop left waiting');
  });
}

test('a start whose answer comes too late: after a retry and a stop no session of the member stays open', async (t) => {
  const member = await makeMember({ plan: 'Basic' });
  const app = await new App().start();
  t.after(() => app.close());
  t.after(() => control('POST', 'fault', { mode: 'none' }));
  await app.signIn(member.email);
  // The backend starts the session at once but answers only after the program's 10 s limit.
  await control('POST', 'fault', { mode: 'late', delayMs: 12_000, paths: '/rest/v1/rpc/rpc_start_session', times: 1 });
  await app.click('.project-card');
  const [lost] = await waitFor(async () => {
    const rows = await sessionsOf(member.memberId);
    if (rows.length) return rows;
    // Consent, when the page asks for it first.
    await app.exec(
      `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.includes('I Understand'));
       if (b) b.click(); return true;`,
    );
    return null;
  }, { what: 'the started session' });
  // The program gives up waiting; the page takes the lost answer for being offline. The member
  // reconnects and tries again.
  await waitFor(() => app.visible('.footer-sync-btn.disconnected'), { what: 'the start to fail', timeout: 25_000 });
  await app.click('.footer-sync-btn.disconnected');
  await waitFor(async () => !(await app.visible('.footer-sync-btn.disconnected')), { what: 'the page back online' });
  await app.startFirstProject();
  const retried = await waitFor(async () => (await sessionsOf(member.memberId)).find((s) => s.id !== lost.id), { what: 'the retried session' });
  await waitFor(async () => (await sampleTimes(retried.id)).length >= 1, { what: 'a sample' });
  await app.stopSession();

  const closedLost = await closedSession(member, lost.id);
  await closedSession(member, retried.id);
  assert.deepEqual((await sessionsOf(member.memberId)).filter((s) => !s.ended_at), [], 'no session stays open');
  assert.equal(ms(closedLost.ended_at), ms(closedLost.started_at), 'the lost session tracked nothing');
  assert.deepEqual(await sampleTimes(lost.id), []);
});

test('every run is pid 1 (a pid namespace): a killed run\'s session is closed by the next run at its last sample', async (t) => {
  const member = await makeMember({ plan: 'Basic' });
  const app = await trackingApp(member, t, PID_NAMESPACE);
  const session = await openSession(member);
  await waitFor(async () => (await sampleTimes(session.id)).length >= 2, { what: 'samples delivered' });
  assert.deepEqual((await app.cache('select pid from open_sessions')).map((r) => r.pid), [1], 'the run is pid 1');
  process.kill(app.pid, 'SIGKILL');
  await app.exitCode();
  await app.restart();
  const closed = await closedSession(member, session.id);
  const samples = await sampleTimes(session.id);
  assert.ok(Math.abs(ms(closed.ended_at) - samples[samples.length - 1]) < 2000, `closed at its last sample (${closed.ended_at})`);
});
