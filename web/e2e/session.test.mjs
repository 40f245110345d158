// Sign-in, restore, token hand-over and the realtime channels, against the
// local stand-in backend with a fake shell object.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { makeMember, openApp, seedToday, sleep, startBench, waitFor } from './harness.mjs';

let bench;
before(async () => {
  bench = await startBench();
});
after(async () => {
  await bench?.stop();
});

const tokenCalls = (app) => app.named('set_auth_token');

/** Repeats a backend change until the page reacts (realtime channels subscribe a moment after sign-in). */
async function repeatUntil(change, done, { tries = 20 } = {}) {
  for (let i = 0; i < tries; i++) {
    await change();
    const end = Date.now() + 750;
    while (Date.now() < end) {
      if (done()) return;
      await sleep(25);
    }
  }
  throw new Error('the page never reacted to the change');
}
const libraryKeys = (app) =>
  app.page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('sb-') && k.endsWith('-auth-token')));

describe('sign-in and restore', () => {
  it('signs in, hands the token over, marks presence without storing the token, and restores on reload', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha', 'Beta'] });
    const app = await openApp(bench);
    try {
      await app.waitForCall('set_close_behavior');
      assert.deepEqual(app.named('set_close_behavior')[0].args, { behavior: 'quit' });
      assert.equal(tokenCalls(app).length, 0, 'no session yet, nothing to hand over');

      await app.signIn(m.email);
      await app.page.locator('.project-card').nth(1).waitFor();
      assert.deepEqual(await app.page.locator('.project-card-title').allTextContents(), ['Alpha', 'Beta']);

      await app.waitForCall('set_auth_token');
      const first = tokenCalls(app)[0].args;
      assert.equal(first.supabaseUrl, bench.backend.url);
      assert.equal(first.supabaseAnonKey, bench.backend.anonKey);
      assert.match(first.token, /^[\w-]+\.[\w-]+\.[\w-]+$/);

      const stored = await app.page.evaluate(() => localStorage.getItem('norvanta_token'));
      assert.ok(stored, 'presence is marked');
      assert.ok(!stored.includes(first.token) && !/^[\w-]+\.[\w-]+\.[\w-]+$/.test(stored), 'no access token in norvanta_token');

      // time zone filled from the device, location from the lookup service
      await waitFor(async () => {
        const [row] = await bench.backend.sql('select timezone, location from public.members where id = $1', [m.memberId]);
        return row.timezone && row.location === 'Testville, Loopland';
      }, { what: 'timezone and location written' });

      // restore at the next load; a token left there by an older version is replaced by the mark
      await app.page.evaluate((t) => localStorage.setItem('norvanta_token', t), first.token);
      app.calls.length = 0;
      await app.page.reload();
      await app.page.locator('.project-card').first().waitFor();
      await app.waitForCall('set_auth_token', 2);
      assert.equal(new Set(tokenCalls(app).map((c) => c.args.token)).size, 1, 'the stored token goes over twice at load');
      assert.ok(app.logs.some((l) => l.includes('USER LOADED (Session)')));
      assert.equal(await app.page.evaluate(() => localStorage.getItem('norvanta_token')), stored);
    } finally {
      await app.close();
    }
  });

  it('answers the sign-in texts for a wrong password, a client and a missing member', async () => {
    const app = await openApp(bench);
    try {
      await app.signIn('premium.member@demo.velgrove.test', 'not-the-password');
      const err = app.page.getByRole('alert');
      await err.waitFor();
      assert.notEqual((await err.textContent()).trim(), '');

      await app.signIn('premium.client@demo.velgrove.test');
      await app.page.getByText('Clients are restricted to the Admin Portal and cannot use the tracker application.').waitFor();
      assert.deepEqual(await libraryKeys(app), [], 'the client is signed out again');

      await bench.backend.control('POST', 'users', { email: 'nomember@test.velgrove.test', password: 'velgrove-demo' });
      await app.signIn('nomember@test.velgrove.test');
      await app.page
        .getByText('Member profile not found. Please contact your administrator to ensure your account is properly linked.')
        .waitFor({ timeout: 15_000 });
      assert.ok(app.logs.some((l) => l.includes('[Login] First attempt failed, retrying in 500ms...')));
    } finally {
      await app.close();
    }
  });

  it('links an unlinked member found by e-mail', async () => {
    const app = await openApp(bench);
    try {
      await app.signIn('trial.newcomer@demo.velgrove.test');
      await app.page.locator('.project-card').first().waitFor();
      const [row] = await bench.backend.sql(
        `select m.auth_user_id = u.id as linked from public.members m join auth.users u on u.email = m.email where m.email = $1`,
        ['trial.newcomer@demo.velgrove.test'],
      );
      assert.equal(row.linked, true);
    } finally {
      await app.close();
    }
  });

  for (const [flow, failedReads] of [
    ['sign-in', 2], // the read by sign-in and its one retry
    ['restore', 1],
  ]) {
    it(`${flow}: a member row found by e-mail that is linked to this sign-in is taken`, async () => {
      const m = await makeMember(bench.backend);
      const app = await openApp(bench);
      try {
        // A first sign-in links the row (and lets the browser learn the backend's CORS answers).
        await app.signIn(m.email);
        await app.page.locator('.project-card').first().waitFor();
        if (flow === 'sign-in') {
          await app.page.getByRole('button', { name: 'Sign out' }).click();
          await app.page.locator('input[type=email]').waitFor();
        }
        // The reads by sign-in fail; the read by e-mail finds the member's own, linked row.
        await bench.backend.control('POST', 'fault', { mode: 'error', status: 500, paths: '/rest/v1/members', times: failedReads });
        try {
          if (flow === 'restore') await app.page.reload();
          else await app.signIn(m.email);
          await app.page.locator('.project-card').first().waitFor({ timeout: 15_000 });
        } finally {
          await bench.backend.control('POST', 'fault', { mode: 'none' });
        }
        assert.ok(!app.logs.some((l) => l.includes('Profile verification failed')), app.logs.join('\n'));
        const [row] = await bench.backend.sql('select auth_user_id from public.members where id = $1', [m.memberId]);
        assert.equal(row.auth_user_id, m.authUserId, 'still linked to the same sign-in');
      } finally {
        await app.close();
      }
    });
  }

  it('without "Keep me signed in" the next load neither restores nor hands the old session over', async () => {
    const m = await makeMember(bench.backend);
    const app = await openApp(bench);
    try {
      await app.signIn(m.email, undefined, { remember: false });
      await app.page.locator('.project-card').first().waitFor();
      assert.equal(await app.page.evaluate(() => localStorage.getItem('norvanta_token')), null);
      assert.equal((await libraryKeys(app)).length, 1);

      app.calls.length = 0;
      await app.page.reload();
      await app.page.locator('input[type=email]').waitFor();
      await waitFor(async () => (await libraryKeys(app)).length === 0, { what: 'stored session ended' });
      await sleep(500);
      assert.equal(tokenCalls(app).length, 0);
    } finally {
      await app.close();
    }
  });

  it('hands the token over again when the page becomes visible and every five minutes', async () => {
    const m = await makeMember(bench.backend);
    const app = await openApp(bench);
    try {
      await app.page.clock.install();
      await app.page.reload();
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await sleep(300);
      const n = tokenCalls(app).length;
      await app.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await app.waitForCall('set_auth_token', n + 1);
      await app.page.clock.fastForward(300_000);
      await app.waitForCall('set_auth_token', n + 2);
    } finally {
      await app.close();
    }
  });

  it('signs out through the stop sequence and ends the stored session', async () => {
    const m = await makeMember(bench.backend);
    const app = await openApp(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await app.page.getByRole('button', { name: 'Sign out' }).click();
      await app.page.locator('input[type=email]').waitFor();
      assert.equal(app.named('stop_tracking').length, 1, 'the native stop runs even when idle');
      assert.deepEqual(app.named('show_notification_cmd').map((c) => c.args), [
        { title: 'Tracking Stopped', body: 'Your session has ended.' },
      ]);
      assert.equal(await app.page.evaluate(() => localStorage.getItem('norvanta_token')), null);
      assert.deepEqual(await libraryKeys(app), []);
    } finally {
      await app.close();
    }
  });
});

describe('organisation time zone', () => {
  // Mended: the figures used to fail on such a zone, so today read 0s and the daily limit never held.
  it('an unknown zone leaves the page working with the clock and the figures on UTC, and says so', async () => {
    const m = await makeMember(bench.backend, { orgSettings: { orgTimezone: 'Mars/Olympus_Mons' }, member: { daily_limit: 1 } });
    await seedToday(bench.backend, m, 0, 60);
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card-time', { hasText: '1h 0m' }).waitFor();
      assert.equal((await app.page.locator('.stats-hero-value').textContent()).trim(), '1h 0m');
      assert.ok(!app.logs.some((l) => l.includes('fetchStats error:')), app.logs.join('\n'));
      await app.page.locator('.local-context', { hasText: 'Company Time — UTC' }).waitFor();
      assert.ok(!(await app.page.locator('.local-context').textContent()).includes('Olympus'));
      const utc = () => new Date().toLocaleTimeString('en-US', { timeZone: 'UTC', hour: 'numeric', minute: '2-digit' });
      const before = utc();
      const shown = await app.page.locator('.local-context').textContent();
      assert.ok(shown.includes(before) || shown.includes(utc()), `${shown} shows UTC (${before})`);
      await sleep(1200); // a few clock ticks
      assert.ok(!app.logs.some((l) => l.startsWith('pageerror')), app.logs.join('\n'));
      assert.equal(await app.page.locator('.project-card').count(), 1);
      // The day's hour is used up: the card does not start tracking.
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.alert-warning', { hasText: 'Daily limit (1h) reached. Please contact your manager.' }).waitFor();
      assert.deepEqual(app.named('start_tracking'), []);
    } finally {
      await app.close();
    }
  });
});

describe('account', () => {
  it('requests the reset mail with the portal address, without a second session client', async () => {
    const app = await openApp(bench);
    try {
      await bench.backend.control('DELETE', 'outbox');
      await app.page.fill('input[type=email]', 'basic.member@demo.velgrove.test');
      await app.page.getByRole('button', { name: 'Forgot password?' }).click();
      await app.page.getByRole('button', { name: 'Send Reset Link' }).click();
      await app.page.getByText('Check your email').waitFor();
      const { messages } = await bench.backend.control('GET', 'outbox');
      assert.equal(messages.length, 1);
      assert.equal(messages[0].email, 'basic.member@demo.velgrove.test');
      assert.equal(messages[0].redirect_to, `${bench.backend.url}/update-password`);
      assert.ok(!app.logs.some((l) => l.includes('Multiple GoTrueClient instances')), app.logs.join('\n'));
    } finally {
      await app.close();
    }
  });

  it('deletes the account through the portal service and signs out', async () => {
    const m = await makeMember(bench.backend);
    const app = await openApp(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await app.page.locator('.user-avatar').click();
      await bench.backend.control('DELETE', 'requests');
      await app.page.getByRole('button', { name: 'Delete My Account' }).click();
      await app.page.getByRole('button', { name: 'Yes, Delete' }).click();
      await app.waitForCall('stop_tracking');
      await app.page.getByRole('button', { name: 'Sign In' }).waitFor();
      const { requests } = await bench.backend.control('GET', 'requests?path=/api/auth/delete-account');
      const posts = requests.filter((r) => r.method === 'POST');
      assert.equal(posts.length, 1);
      assert.match(posts[0].headers.authorization, /^Bearer \S+$/);
      assert.equal(app.named('stop_tracking').length, 1);
      const rows = await bench.backend.sql('select 1 from public.members where id = $1', [m.memberId]);
      assert.equal(rows.length, 0);
      assert.equal(await app.page.evaluate(() => localStorage.getItem('norvanta_token')), null);
    } finally {
      await app.close();
    }
  });
});

describe('realtime changes', () => {
  it('tells the native side about a new plan, once per change', async () => {
    const m = await makeMember(bench.backend, { plan: 'Basic' });
    const app = await openApp(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      // repeated until the channel is up; once the page has the new plan a repeat changes nothing
      await repeatUntil(
        () => bench.backend.sql(`update public.organizations set plan_type = 'Premium' where id = $1`, [m.orgId]),
        () => app.named('update_plan').length > 0,
      );
      assert.deepEqual(app.named('update_plan')[0].args, { plan: 'Premium' });
      await bench.backend.sql(`update public.organizations set name = name || '!' where id = $1`, [m.orgId]);
      await sleep(800);
      assert.equal(app.named('update_plan').length, 1, 'an update that keeps the plan invokes nothing');
    } finally {
      await app.close();
    }
  });

  it('stops a running session when an administrator disables tracking, and clears the notice when re-enabled', async () => {
    const m = await makeMember(bench.backend);
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().click();
      await app.waitForCall('start_tracking');
      await app.page.locator('.timer-display').waitFor();
      await repeatUntil(
        () => bench.backend.sql(`update public.members set tracking_enabled = false where id = $1`, [m.memberId]),
        () => app.named('stop_tracking').length > 0,
      );
      const text = 'Your tracking permission has been removed by an administrator.';
      await app.page.locator('.alert-warning', { hasText: text }).waitFor();
      assert.ok(app.named('show_notification_cmd').some((c) => c.args.title === 'Tracking Disabled' && c.args.body === text));
      await app.page.getByText('Tracking is currently disabled for your account.').waitFor();

      await bench.backend.sql(`update public.members set tracking_enabled = true where id = $1`, [m.memberId]);
      await app.page.locator('.alert-warning', { hasText: text }).waitFor({ state: 'detached' });
    } finally {
      await app.close();
    }
  });
});
