// Refreshing the figures: the footer's sync reports only a refresh that succeeded, and a refresh in
// flight neither loses a limit stop nor holds up the next member. The footer follows the backend's
// reachability by itself, and a signed-out page shows no sync state.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { makeMember, openApp, seedToday, startBench, waitFor } from './harness.mjs';

const NETWORK = 'Network error: Unable to reach the server. Please check your internet connection.';
const OFFLINE = 'Offline - Waiting for connection';

let bench;
before(async () => {
  bench = await startBench();
});
after(async () => {
  await bench?.stop();
});

const fault = (body) => bench.backend.control('POST', 'fault', body);
const lastSync = (app) => app.page.evaluate(() => localStorage.getItem('lastSyncTime'));
const todayOnCard = (app, i = 0) => app.page.locator('.project-card-time').nth(i);
const idleFooter = (app) => app.page.locator('.footer-sync-btn:not(.syncing):enabled').waitFor({ timeout: 30_000 });

describe('footer sync', () => {
  for (const [name, failure, offline] of [
    // a 500 is not retried; the reset connection is, a few times, before the refresh gives up
    ['the backend answers an error', { mode: 'error', status: 500 }, false],
    ['the backend cannot be reached', { mode: 'reset' }, true],
  ]) {
    it(`${name}: no new sync time${offline ? ', and the footer shows offline' : ''}`, async () => {
      const m = await makeMember(bench.backend);
      const app = await openApp(bench);
      try {
        await app.signIn(m.email);
        await todayOnCard(app).waitFor();
        const before = await lastSync(app);
        assert.ok(before);

        await fault({ ...failure, paths: '/rest/v1/sessions' });
        try {
          await app.page.locator('.footer-sync-btn').click();
          await app.waitForCall('sync_now');
          await waitFor(() => app.logs.some((l) => l.includes('[App] Sync failed:')), { what: 'the failed sync', timeout: 30_000 });
        } finally {
          await fault({ mode: 'none' });
        }
        await idleFooter(app);
        assert.equal(await lastSync(app), before, 'the failed refresh is not recorded as a sync');
        const label = (await app.page.locator('.footer-sync-label').textContent()).trim();
        if (offline) assert.equal(label, 'Offline - Waiting for connection');
        else assert.match(label, /^Synced at /);

        // the next sync that gets through counts again
        await app.page.locator('.footer-sync-btn').click();
        await waitFor(async () => (await lastSync(app)) !== before, { what: 'a new sync time' });
        await app.page.locator('.footer-sync-label', { hasText: 'Synced at' }).waitFor();
      } finally {
        await app.close();
      }
    });
  }
});

describe('refresh bookkeeping', () => {
  it('a limit stop during a refresh keeps its figure in the next refresh', async () => {
    const m = await makeMember(bench.backend, { member: { daily_limit: 3 / 3600 } });
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await todayOnCard(app).waitFor();
      // The next refresh hangs for a while; the session reaches its 3-second limit meanwhile.
      await fault({ mode: 'slow', delayMs: 8000, paths: '/rest/v1/sessions', times: 1 });
      await app.page.locator('.project-card').first().click();
      await app.waitForCall('start_tracking');
      await app.page.locator('.footer-sync-btn').click();
      await app.waitForCall('stop_tracking', 1, 15_000);
      await app.page.locator('.alert-warning', { hasText: 'Session stopped due to reaching tracking limit.' }).waitFor();
      await idleFooter(app);

      // no sample was delivered: only the limit stop's own figure can show the 3 seconds
      await app.page.locator('.footer-sync-btn').click();
      await idleFooter(app);
      await todayOnCard(app).filter({ hasText: '3s' }).waitFor({ timeout: 10_000 });
    } finally {
      await fault({ mode: 'none' });
      await app.close();
    }
  });

  it('a refresh still running at sign-out does not hold up the next member', async () => {
    const a = await makeMember(bench.backend);
    const b = await makeMember(bench.backend);
    await seedToday(bench.backend, b, 0, 10);
    const app = await openApp(bench);
    try {
      await app.signIn(a.email);
      await todayOnCard(app).waitFor();
      await fault({ mode: 'slow', delayMs: 15_000, paths: '/rest/v1/sessions', times: 1 });
      await app.page.locator('.footer-sync-btn').click();
      await app.waitForCall('sync_now');
      await app.page.getByRole('button', { name: 'Sign out' }).click();
      await app.page.locator('input[type=email]').waitFor();

      await app.signIn(b.email);
      await todayOnCard(app).filter({ hasText: '10m' }).waitFor({ timeout: 10_000 });
    } finally {
      await fault({ mode: 'none' });
      await app.close();
    }
  });
});

describe('the footer and the backend', () => {
  // The stand-in stops listening until it is told to listen again (SIGUSR1), as a backend that went away.
  const goAway = async () => {
    await fault({ mode: 'refuse', durationMs: 600_000 });
  };
  const comeBack = () => bench.backend.proc.kill('SIGUSR1');
  const label = (app) => app.page.locator('.footer-sync-label');

  it('signed out: no sync state; a sign-in while unreachable says so and goes offline, and back once it returns', async () => {
    const m = await makeMember(bench.backend);
    const app = await openApp(bench, { storage: { lastSyncTime: new Date().toISOString() } });
    try {
      await app.page.locator('input[type=email]').waitFor();
      assert.equal(await label(app).count(), 0, 'no "Syncing..." and no former sync time on the sign-in screen');

      await goAway();
      try {
        await app.signIn(m.email);
        await app.page.locator('.login-form .alert-warning', { hasText: NETWORK }).waitFor({ timeout: 30_000 });
        await label(app).filter({ hasText: OFFLINE }).waitFor();
      } finally {
        comeBack();
      }
      // the check while offline finds the backend again; signed out that leaves no sync state
      await label(app).waitFor({ state: 'detached', timeout: 30_000 });
      await app.signIn(m.email);
      await label(app).filter({ hasText: 'Synced at' }).waitFor({ timeout: 20_000 });
    } finally {
      comeBack();
      await app.close();
    }
  });

  it('while tracking, an outage shows within a minute and its end too, without a click; sign-out leaves no sync state', async () => {
    const m = await makeMember(bench.backend);
    const app = await openApp(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await todayOnCard(app).waitFor();
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.timer-display').waitFor();
      await label(app).filter({ hasText: 'Synced at' }).waitFor();
      const before = await lastSync(app);

      await goAway();
      try {
        await label(app).filter({ hasText: OFFLINE }).waitFor({ timeout: 45_000 });
      } finally {
        comeBack();
      }
      await label(app).filter({ hasText: 'Synced at' }).waitFor({ timeout: 30_000 });
      await waitFor(async () => (await lastSync(app)) !== before, { what: 'a new sync time after the outage', timeout: 20_000 });

      await app.page.getByRole('button', { name: 'Stop Session' }).click();
      await app.page.getByRole('button', { name: 'Sign out' }).click();
      await app.page.locator('input[type=email]').waitFor();
      assert.equal(await label(app).count(), 0, "no former member's sync time after sign-out");
      assert.equal(await lastSync(app), null);
    } finally {
      comeBack();
      await app.close();
    }
  });
});
