// Away from the keyboard, and the ways out: the tray's quit, the window's close box, and the desktop
// ending the program (signals, the display going away).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  App, control, makeMember, sessionsOf, samplesOf, sql, waitFor, sleep, xdotool, x11, coverWindow, chooseTrayItem, privateDisplay, openSession,
} from './harness.mjs';

async function trackingMember(member, t, options) {
  const app = await new App(options).start();
  t.after(() => app.close());
  await app.recordEvents();
  await app.signIn(member.email);
  await app.startFirstProject();
  return { app, session: await openSession(member) };
}

test('no input for the idle limit in mode "prompt": the overlay shows, the window comes forward, resume goes on', async (t) => {
  // Idle handling is switched on only once the other program is in front: counted from the start, the
  // idle limit could run out (and the window come forward) before the other program took the screen.
  const member = await makeMember({ member: { idle_limit: 3, keep_idle_mode: 'prompt', idle_enabled: false } });
  const { app, session } = await trackingMember(member, t);
  const win = await app.window();
  // Another program takes the screen and the focus; nobody touches anything.
  const cover = coverWindow();
  t.after(() => cover.close());
  const coverId = await cover.ready;
  assert.equal(await x11('above', win, coverId), 'no');

  // The change reaches the page through its realtime feed, which may not be joined yet: sent again until it shows.
  await waitFor(async () => {
    if (await app.visible('.idle-fullscreen-overlay')) return true;
    await sql(`update public.members set idle_enabled = true where id = $1`, [member.memberId]);
    return false;
  }, { what: 'the idle overlay', timeout: 30_000, every: 1500 });
  await waitFor(async () => (await x11('above', win, coverId)) === 'yes', { what: 'the window raised over the other program' });
  const idleRows = await waitFor(async () => {
    const rows = (await samplesOf(session.id)).filter((s) => s.idle);
    return rows.length >= 3 ? rows : null;
  }, { what: 'the away minutes marked idle' });
  assert.ok(idleRows.length >= 3);
  const pausedSamples = (await app.events('tracking-sample')).length;
  await sleep(2500);
  assert.ok((await app.events('tracking-sample')).length <= pausedSamples + 1, 'paused while away');

  // The member comes back and clicks Resume with the mouse.
  const [x, y] = await app.exec(
    `const r = document.querySelector('.idle-action-resume').getBoundingClientRect();
     return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`,
  );
  const geometry = await xdotool('getwindowgeometry', win);
  const [, wx, wy] = geometry.match(/Position: (-?\d+),(-?\d+)/).map(Number);
  await xdotool('mousemove', wx + x, wy + y);
  await xdotool('click', '1');
  await waitFor(async () => !(await app.visible('.idle-fullscreen-overlay')), { what: 'the overlay to close' });
  const resumedAt = Date.now();
  await waitFor(async () => {
    await app.input({ keys: 'back' });
    const rows = await samplesOf(session.id);
    return rows.some((s) => new Date(`${s.at}Z`).getTime() > resumedAt && !s.idle && s.key_presses > 0);
  }, { what: 'samples after resuming, in the same session', every: 500 }).catch(async (e) => {
    const events = await app.events('tracking-sample').catch(() => []);
    throw new Error(`${e.message}; resumed at ${new Date(resumedAt).toISOString()}; stored ${JSON.stringify(await samplesOf(session.id))}; emitted ${JSON.stringify(events.slice(-4))}; log ${app.log().slice(-2000)}`);
  });
  const open = (await sessionsOf(member.memberId)).filter((s) => !s.ended_at);
  assert.deepEqual(open.map((s) => s.id), [session.id], 'the same session goes on');
});

test('"Quit Velgrove" in the tray menu closes the session and exits with 0', async (t) => {
  const member = await makeMember();
  const { app, session } = await trackingMember(member, t);
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a sample' });
  const menu = await chooseTrayItem(app.pid, 'Quit Velgrove');
  assert.deepEqual(menu.items.map((i) => i.label), ['Show Window', 'Quit Velgrove']);
  assert.equal(await app.exitCode(), 0);
  const [closed] = await sessionsOf(member.memberId);
  assert.equal(closed.id, session.id);
  assert.ok(closed.ended_at, 'the session is closed');
});

test('closing the window closes the session and exits with 0', async (t) => {
  const member = await makeMember();
  const { app, session } = await trackingMember(member, t);
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a sample' });
  await x11('close', await app.window());
  assert.equal(await app.exitCode(), 0);
  const [closed] = await sessionsOf(member.memberId);
  assert.ok(closed.ended_at, 'the session is closed');
});

const closeTo = (time, wanted, slack) => Math.abs(new Date(time).getTime() - wanted) <= slack;

test('the desktop ends the program (SIGTERM) while tracking: the session closes then and it exits with 0', async (t) => {
  const member = await makeMember();
  const { app, session } = await trackingMember(member, t);
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a sample' });
  const askedAt = Date.now();
  process.kill(app.pid, 'SIGTERM');
  assert.equal(await app.exitCode(), 0);
  assert.ok(Date.now() - askedAt < 8000, 'ended within seconds');
  const [closed] = await sessionsOf(member.memberId);
  assert.ok(closed.ended_at && closeTo(closed.ended_at, askedAt, 3000), `closed when asked (${closed.ended_at})`);
});

// Tracks until a sample is stored, has the backend answer the session's stop as `fault` says, then
// sends `signal`; the program must end with 0. Gives the time the end was asked for.
async function endWhileStopFails(member, t, fault, signal) {
  const { app, session } = await trackingMember(member, t);
  t.after(() => control('POST', 'fault', { mode: 'none' }));
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a sample' });
  await control('POST', 'fault', { ...fault, paths: '/rest/v1/rpc/rpc_stop_session' });
  const askedAt = Date.now();
  process.kill(app.pid, signal);
  assert.equal(await app.exitCode(), 0);
  return { app, session, askedAt };
}

// The cache keeps the session's stop at the time the end was asked for (`what` names that moment).
async function assertStopKept(app, session, askedAt, what) {
  const [kept] = await app.cache('select session_id, ended_at from pending_session_stops');
  assert.equal(kept.session_id, session.id);
  assert.ok(closeTo(kept.ended_at, askedAt, 2000), `kept with the time of the ${what} (${kept.ended_at})`);
}

test('a hang-up while the backend refuses the stop: the stop is kept with its time and the next run closes the session then', async (t) => {
  const member = await makeMember();
  const { app, session, askedAt } = await endWhileStopFails(member, t, { mode: 'error', status: 503 }, 'SIGHUP');
  await assertStopKept(app, session, askedAt, 'hang-up');
  assert.equal((await sessionsOf(member.memberId))[0].ended_at, null, 'still open on the backend');

  await control('POST', 'fault', { mode: 'none' });
  await app.restart();
  const [closed] = await waitFor(async () => {
    const rows = await sessionsOf(member.memberId);
    return rows[0].ended_at ? rows : null;
  }, { what: 'the replayed stop', timeout: 30_000 });
  assert.ok(closeTo(closed.ended_at, askedAt, 2000), `closed at the hang-up (${closed.ended_at}), not at the replay`);
});

test('Ctrl+C while the backend hangs: the program still ends within seconds and keeps the stop', async (t) => {
  const member = await makeMember();
  const { app, session, askedAt } = await endWhileStopFails(member, t, { mode: 'slow', delayMs: 60000 }, 'SIGINT');
  assert.ok(Date.now() - askedAt < 8000, `ended within seconds (${Date.now() - askedAt} ms)`);
  await assertStopKept(app, session, askedAt, 'interrupt');
});

test('the display goes away while tracking: the session closes and the program exits with 0', async (t) => {
  const screen = await privateDisplay();
  t.after(() => screen.stop());
  const member = await makeMember();
  const { app, session } = await trackingMember(member, t, { env: { DISPLAY: screen.display } });
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a sample' });
  const askedAt = Date.now();
  await screen.stop();
  assert.equal(await app.exitCode(), 0);
  const [closed] = await sessionsOf(member.memberId);
  assert.ok(closed.ended_at && closeTo(closed.ended_at, askedAt, 3000), `closed when the display went (${closed.ended_at})`);
  assert.match(app.log(), /The desktop is ending Velgrove \(display lost\)/);
});
