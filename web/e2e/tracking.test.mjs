// Starting, refusing and stopping sessions, and the idle modes, driven through
// the fake shell's commands and `tracking-sample` events.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { makeMember, openApp, sample, sampleTime, seedToday, sleep, startBench, waitFor } from './harness.mjs';

let bench;
before(async () => {
  bench = await startBench();
});
after(async () => {
  await bench?.stop();
});

const notes = (app) => app.named('show_notification_cmd').map((c) => c.args);
const OFFLINE = 'You are currently offline. Please check your internet connection to start tracking.';
const NETWORK = 'Network error: Unable to reach the server. Please check your internet connection.';

async function startFirstProject(app, m) {
  await app.signIn(m.email);
  await app.page.locator('.project-card').first().click();
  const [call] = await app.waitForCall('start_tracking');
  await waitFor(() => call.result, { what: 'start answer' });
  await app.page.locator('.timer-display').waitFor();
  await waitFor(async () => (await app.listeners('tracking-sample')) > 0, { what: 'sample listener' });
  return call.result.session_id;
}

describe('starting and stopping', () => {
  it('asks for consent once, refuses while offline without calling the native side, then starts and stops', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    const app = await openApp(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await app.context.setOffline(true);
      // The page learns of it through the browser's offline event; the footer shows when it has.
      await app.page.locator('.footer-sync-wrap.is-offline').waitFor();
      await app.page.locator('.project-card').first().click();
      await app.page.getByRole('button', { name: 'I Understand — Start Tracking' }).click();
      await app.page.locator('.alert-warning', { hasText: OFFLINE }).waitFor();
      assert.equal(app.named('start_tracking').length, 0);
      assert.equal(await app.page.evaluate(() => localStorage.getItem('norvanta_consent_v1')), 'true');

      await app.context.setOffline(false);
      await app.page.locator('.alert-warning').waitFor({ state: 'detached' });

      await app.page.locator('.project-card').first().click(); // consent already given
      const [call] = await app.waitForCall('start_tracking');
      assert.equal(call.args.projectId, m.projectIds[0]);
      assert.equal(call.args.userId, m.memberId);
      assert.equal(call.args.token, app.named('set_auth_token').at(-1).args.token);
      await app.page.locator('.timer-display').waitFor();
      await waitFor(() => notes(app).some((n) => n.title === 'Tracking Started' && n.body === 'Now tracking for Alpha'), {
        what: 'start notification',
      });
      const [row] = await bench.backend.sql('select count(*)::int as n from public.sessions where user_id = $1', [m.memberId]);
      assert.equal(row.n, 1);

      await app.page.getByRole('button', { name: 'Stop Session' }).click();
      await app.page.locator('.project-card').first().waitFor();
      assert.equal(app.named('stop_tracking').length, 1);
      assert.ok(notes(app).some((n) => n.title === 'Tracking Stopped'));
      assert.deepEqual(app.named('set_always_on_top').at(-1).args, { alwaysOnTop: false });
    } finally {
      await app.close();
    }
  });

  it('turns start failures into one message and goes offline on a network failure', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    let answer = { status: 'error', error: 'Supabase error: {"code":"P0002","message":"project not found or not assigned to this member"}' };
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' }, answers: { start_tracking: () => answer } });
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.alert-warning', { hasText: 'project not found or not assigned to this member' }).waitFor();

      answer = { status: 'error', error: 'Supabase transport error: Connection refused' };
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.alert-warning', { hasText: NETWORK }).waitFor();
      await app.page.getByText('Offline - Waiting for connection').waitFor();

      // the footer's refresh brings the page back online and the message goes
      await app.page.locator('.footer-sync-btn').click();
      await app.waitForCall('sync_now');
      await app.page.locator('.alert-warning').waitFor({ state: 'detached' });
      await app.page.getByText(/Synced at/).waitFor();
      assert.equal(app.named('start_tracking').length, 2);
    } finally {
      await app.close();
    }
  });

  it('stops at the daily limit with the counter on the limit and keeps it in the next refresh', async () => {
    // a 3-second daily limit, nothing tracked yet today
    const m = await makeMember(bench.backend, { projects: ['Alpha', 'Beta'], member: { daily_limit: 3 / 3600 } });
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().click();
      await app.waitForCall('start_tracking');
      await app.waitForCall('stop_tracking', 1, 15_000);
      await app.page.locator('.alert-warning', { hasText: 'Session stopped due to reaching tracking limit.' }).waitFor();
      assert.ok(
        notes(app).some(
          (n) =>
            n.title === 'Tracking Limit Reached' &&
            n.body === 'Your session has been automatically stopped because you reached your daily or weekly time limit.',
        ),
      );
      // 3 s after the stop the refresh shows at least the stop value (no sample was delivered)
      await app.page.locator('.project-card-time').first().filter({ hasText: '3s' }).waitFor({ timeout: 10_000 });
      // and the limit now blocks a new start on the projects screen
      await app.page.locator('.project-card').nth(1).click();
      await app.page.locator('.alert-warning', { hasText: 'Daily limit (' }).waitFor();
      assert.equal(app.named('start_tracking').length, 1);
      assert.equal(app.named('stop_tracking').length, 1, 'one crossing stops once');
    } finally {
      await app.close();
    }
  });

  it('the next member on the same computer starts without the former member\'s message', async () => {
    const a = await makeMember(bench.backend, { member: { daily_limit: 2 / 3600 } });
    // B's sign-in writes nothing to B's row (a write would come back over B's channel and clear messages).
    const b = await makeMember(bench.backend, { member: { timezone: 'UTC' } });
    const location = bench.page.state.location;
    bench.page.state.location = {};
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(a.email);
      await app.page.locator('.project-card').first().click();
      await app.waitForCall('stop_tracking', 1, 15_000);
      await app.page.locator('.alert-warning', { hasText: 'Session stopped due to reaching tracking limit.' }).waitFor();
      await app.page.getByRole('button', { name: 'Sign out' }).click();
      await app.page.locator('input[type=email]').waitFor();

      await app.signIn(b.email);
      await app.page.locator('.project-card-time').first().waitFor();
      await sleep(500);
      assert.equal(await app.page.locator('.alert-warning').count(), 0);
    } finally {
      bench.page.state.location = location;
      await app.close();
    }
  });
});

/** Inserts the rows the native side would have delivered and emits the same samples. */
async function deliver(app, sessionId, kinds, startMs) {
  const times = kinds.map((_, i) => sampleTime(startMs + i * 60_000));
  for (let i = 0; i < kinds.length; i++) {
    const s = sample(sessionId, times[i], kinds[i]);
    await bench.backend.sql(
      `insert into public.activity_samples (session_id, recorded_at, mouse_clicks, key_presses, idle, activity_percent)
       values ($1, $2, $3, $4, $5, $6)`,
      [sessionId, times[i], s.mouse_clicks, s.key_presses, s.idle, s.activity_percent ?? null],
    );
  }
  for (let i = 0; i < kinds.length; i++) {
    const n = await app.emit('tracking-sample', sample(sessionId, times[i], kinds[i]));
    assert.ok(n > 0, 'the page listens for samples');
    await sleep(30);
  }
  return times;
}

const rowsOf = (sessionId) =>
  bench.backend.sql(
    `select to_char(recorded_at at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"+00:00"') as at, idle, activity_percent
       from public.activity_samples where session_id = $1 order by recorded_at`,
    [sessionId],
  );

const counters = async (app) => ({
  timer: await app.page.locator('.timer-display').textContent(),
  idle: await app.page.locator('.stats-dashboard .stat-value').nth(1).textContent(),
});

describe('idle handling', () => {
  it('prompt: marks the idle minutes, pauses behind the overlay, and a discard removes exactly those minutes', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'], member: { idle_limit: 3, keep_idle_mode: 'prompt' } });
    await seedToday(bench.backend, m, 0, 10); // 10 minutes already today
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      const sid = await startFirstProject(app, m);
      const t0 = Date.now() - 6 * 60_000;
      // active, idle, zero-percent, missing-percent: the last three count as idle
      const times = await deliver(app, sid, ['active', 'idle', 'zero', 'missing'], t0);
      await app.page.locator('.idle-title', { hasText: 'Away Detected' }).waitFor();
      await app.waitForCall('start_idle_monitoring');
      assert.deepEqual(app.named('start_idle_monitoring')[0].args, { limit: 3 });
      assert.equal(app.named('pause_tracking').length, 1);
      assert.deepEqual(app.named('focus_window')[0].args, { alwaysOnTop: true });
      assert.ok(notes(app).some((n) => n.title === 'Velgrove' && n.body === 'You have been inactive for 3 minutes. Tracking is paused.'));
      assert.equal((await counters(app)).idle, '00:03'); // short clock form

      await waitFor(async () => (await rowsOf(sid)).filter((r) => r.idle).length === 3, { what: 'idle mark' });
      const marked = await rowsOf(sid);
      assert.deepEqual(marked.map((r) => [r.at, r.idle, r.activity_percent]), [
        [times[0], false, 75], // the active minute before the run is left alone
        [times[1], true, 0],
        [times[2], true, 0],
        [times[3], true, 0],
      ]);

      await app.page.locator('.idle-action-discard').click();
      await app.waitForCall('resume_tracking');
      await app.page.locator('.idle-title').waitFor({ state: 'detached' });
      assert.deepEqual((await rowsOf(sid)).map((r) => r.at), [times[0]]);
      const [cache] = app.named('discard_idle_cache');
      assert.equal(cache.args.sessionId, sid);
      assert.equal(cache.args.afterIso, new Date(Date.parse(times[1]) - 15_000).toISOString());
      assert.equal(app.named('stop_idle_monitoring').length, 1);
      assert.deepEqual(app.named('set_always_on_top').at(-1).args, { alwaysOnTop: false });

      // counters: 10 minutes of today plus a few seconds, less the 3 discarded minutes
      const c = await counters(app);
      assert.equal(c.idle, '00:00');
      assert.match(c.timer, /^00:07:[0-5]\d$/);
    } finally {
      await app.close();
    }
  });

  it('prompt: a double click on "Discard idle" removes the minutes once', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'], member: { idle_limit: 2, keep_idle_mode: 'prompt' } });
    await seedToday(bench.backend, m, 0, 10);
    // the cache's delete takes a moment, as on a busy disk
    const app = await openApp(bench, {
      storage: { norvanta_consent_v1: 'true' },
      answers: { discard_idle_cache: () => sleep(600).then(() => 0) },
    });
    try {
      const sid = await startFirstProject(app, m);
      await deliver(app, sid, ['idle', 'idle'], Date.now() - 3 * 60_000);
      await app.page.locator('.idle-action-discard').waitFor();
      await app.page.locator('.idle-action-discard').dblclick();
      await app.waitForCall('resume_tracking');
      await app.page.locator('.idle-title').waitFor({ state: 'detached' });
      await sleep(800);
      assert.equal(app.named('discard_idle_cache').length, 1);
      assert.equal(app.named('resume_tracking').length, 1);
      // 10 minutes of today and a few seconds, less the 2 discarded minutes, once
      assert.match((await counters(app)).timer, /^00:08:[0-5]\d$/);
    } finally {
      await app.close();
    }
  });

  it('prompt: Enter resumes and keeps the minutes, marked idle', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'], member: { idle_limit: 2 } });
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      const sid = await startFirstProject(app, m);
      await deliver(app, sid, ['idle', 'idle'], Date.now() - 3 * 60_000);
      await app.page.locator('.idle-title').waitFor();
      await app.page.keyboard.press('Enter');
      await app.waitForCall('resume_tracking');
      await app.page.locator('.idle-title').waitFor({ state: 'detached' });
      assert.equal(app.named('stop_idle_monitoring').length, 1);
      assert.equal(app.named('discard_idle_cache').length, 0);
      assert.equal((await rowsOf(sid)).filter((r) => r.idle).length, 2);
      // counting starts afresh after the resume
      await sleep(200);
      await deliver(app, sid, ['idle'], Date.now() - 30_000);
      await sleep(300);
      assert.equal(app.named('pause_tracking').length, 1);
    } finally {
      await app.close();
    }
  });

  it('always: idle runs change nothing', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'], member: { idle_limit: 2, keep_idle_mode: 'always' } });
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      const sid = await startFirstProject(app, m);
      await deliver(app, sid, ['idle', 'zero', 'missing', 'idle', 'idle'], Date.now() - 6 * 60_000);
      await sleep(500);
      for (const cmd of ['pause_tracking', 'focus_window', 'start_idle_monitoring', 'discard_idle_cache']) {
        assert.equal(app.named(cmd).length, 0, cmd);
      }
      assert.equal(await app.page.locator('.idle-title').count(), 0);
      assert.deepEqual((await rowsOf(sid)).map((r) => r.idle), [true, false, false, true, true], 'rows as delivered');
    } finally {
      await app.close();
    }
  });

  it('never: discards the idle minutes at once, offers only resume, and purges idle rows at stop', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'], member: { idle_limit: 2, keep_idle_mode: 'never' } });
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      const sid = await startFirstProject(app, m);
      const t0 = Date.now() - 8 * 60_000;
      // an idle minute early in the session (a run too short to act on), then work, then a full run
      const times = await deliver(app, sid, ['idle', 'active', 'active', 'idle', 'missing'], t0);
      await app.page.locator('.idle-title').waitFor();
      await app.waitForCall('discard_idle_cache');
      await waitFor(async () => (await rowsOf(sid)).length === 3, { what: 'idle run deleted' });
      assert.deepEqual((await rowsOf(sid)).map((r) => r.at), times.slice(0, 3));
      assert.equal(await app.page.locator('.idle-action-discard').count(), 0);
      assert.equal(app.named('resume_tracking').length, 0, 'the discard does not resume');
      assert.equal(app.named('pause_tracking').length, 1);
      assert.equal((await counters(app)).idle, '00:00');

      await app.page.locator('.idle-action-resume').click();
      await app.waitForCall('resume_tracking');
      await app.page.getByRole('button', { name: 'Stop Session' }).click();
      await app.waitForCall('stop_tracking');
      await waitFor(async () => (await rowsOf(sid)).length === 2, { what: 'idle purge at stop' });
      assert.deepEqual((await rowsOf(sid)).map((r) => r.at), times.slice(1, 3));
    } finally {
      await app.close();
    }
  });

  it('auto-stop: ends a session left on the overlay and says so', async () => {
    const m = await makeMember(bench.backend, {
      projects: ['Alpha'],
      member: { idle_limit: 2 },
      orgSettings: { autoStopOnIdle: true, idleAutoStopMinutes: 0 },
    });
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      const sid = await startFirstProject(app, m);
      await deliver(app, sid, ['active', 'idle', 'idle'], Date.now() - 4 * 60_000);
      await app.page.locator('.idle-title').waitFor();
      await app.waitForCall('stop_tracking', 1, 15_000);
      await app.page.locator('.project-card').first().waitFor();
      await waitFor(() => notes(app).some((n) => n.title === 'Tracking Auto-Stopped' && /after 0 minutes of inactivity\.$/.test(n.body)), {
        what: 'auto-stop notification',
      });
      // the idle run went with it, the active minute stayed
      assert.deepEqual((await rowsOf(sid)).map((r) => r.idle), [false]);
      assert.ok(app.named('discard_idle_cache')[0].at <= app.named('stop_tracking')[0].at, 'the stop waits for the discard');
    } finally {
      await app.close();
    }
  });

  it('with idle detection off the page does not listen for samples', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'], member: { idle_enabled: false } });
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().click();
      await app.waitForCall('start_tracking');
      await app.page.locator('.timer-display').waitFor();
      await sleep(300);
      assert.equal(await app.listeners('tracking-sample'), 0);
    } finally {
      await app.close();
    }
  });
});

describe('outside the shell', () => {
  it('runs the tracking flow on stand-in results', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    const app = await openApp(bench, { shell: false, storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.timer-display').waitFor();
      await app.page.getByRole('button', { name: 'Stop Session' }).click();
      await app.page.locator('.project-card').first().waitFor();
      assert.ok(app.logs.some((l) => /stopTracking response:/.test(l)));
      assert.ok(!app.logs.some((l) => l.startsWith('pageerror')), app.logs.join('\n'));
    } finally {
      await app.close();
    }
  });
});

describe('notifications', () => {
  it('reminds a signed-in member who is not tracking, every interval', async () => {
    const m = await makeMember(bench.backend, {
      member: { custom_fields: { notification_settings: { reminder_interval: 2, screenshot_alerts: false } } },
    });
    const app = await openApp(bench);
    try {
      await app.page.clock.install();
      await app.page.reload();
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      const reminders = () => notes(app).filter((n) => n.title === '⏰ Time to Track?');
      await app.page.clock.runFor(119_000);
      assert.equal(reminders().length, 0);
      await app.page.clock.runFor(2_000);
      await waitFor(() => reminders().length === 1, { what: 'first reminder' });
      await app.page.clock.runFor(120_000);
      await waitFor(() => reminders().length === 2, { what: 'second reminder' });
      assert.equal(reminders()[0].body, "You haven't started tracking time yet. Don't forget to clock in!");

      // screenshot alerts are off for this member
      await app.emit('screenshot-captured', null);
      await sleep(200);
      assert.ok(!notes(app).some((n) => n.title === '📸 Screenshot Captured'));
    } finally {
      await app.close();
    }
  });

  it('announces a screenshot when alerts are on', async () => {
    const app = await openApp(bench);
    try {
      await app.waitForCall('set_close_behavior');
      await waitFor(async () => (await app.listeners('screenshot-captured')) > 0, { what: 'screenshot listener' });
      await app.emit('screenshot-captured', null);
      await waitFor(
        () => notes(app).some((n) => n.title === '📸 Screenshot Captured' && n.body === 'Your screen activity has been recorded.'),
        { what: 'screenshot notification' },
      );
    } finally {
      await app.close();
    }
  });
});
