// The page's frame and first screens in chromium against the local stand-in:
// sign-in and reset, the view change, the top bar and company clock, the
// footer's sync states, the consent gate and the projects screen's figures.
// Screenshots of each screen go to $TMPDIR/velgrove-screens for review.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  DEMO_PASSWORD,
  makeMember,
  openWindow,
  seedToday,
  shot,
  sleep,
  startBench,
  styleOf,
  text,
  waitFor,
} from './harness.mjs';

let bench;
before(async () => {
  bench = await startBench();
});
after(async () => {
  await bench?.stop();
});

/** Checks a table of [selector, property, computed value] rows; lists every mismatch. */
async function expectStyles(app, rows) {
  const got = await app.page.evaluate(
    (table) =>
      table.map(([sel, prop]) => {
        const [base, pseudo] = sel.split('::');
        const el = document.querySelector(base);
        return el ? getComputedStyle(el, pseudo ? `::${pseudo}` : null).getPropertyValue(prop) : '(missing)';
      }),
    rows.map(([sel, prop]) => [sel, prop]),
  );
  const wrong = rows.map((row, i) => [...row, got[i]]).filter((row) => row[2] !== row[3]);
  assert.deepEqual(wrong, [], 'selector, property, expected, got');
}

describe('sign-in screen', () => {
  it('shows the card, toggles the password, reports errors and runs the reset flow', async () => {
    const app = await openWindow(bench);
    try {
      await app.page.locator('.login-card').waitFor();
      await sleep(500); // entrance animation
      await shot(app, 'login');
      assert.equal(await text(app, '.brand-header h1'), 'Welcome back');
      assert.equal(await text(app, '.brand-header p'), 'Sign in to Velgrove');
      assert.equal(await app.page.locator('.brand-logo').getAttribute('src'), '/logo.png');
      assert.equal(await app.page.locator('.brand-logo').getAttribute('alt'), 'Velgrove');
      assert.deepEqual(await styleOf(app, '.brand-logo', ['width', 'height']), { width: '64px', height: '64px' });
      assert.deepEqual(await styleOf(app, '.login-card', ['max-width', 'border-radius', 'padding']), {
        'max-width': '380px',
        'border-radius': '16px',
        padding: '26px 22.75px',
      });
      assert.equal(await app.page.locator('input[type=email]').evaluate((el) => el === document.activeElement), true);
      assert.equal(await app.page.locator('#login-password').getAttribute('placeholder'), '••••••••');
      assert.equal(await app.page.locator('.checkbox-wrap input').isChecked(), true);
      await expectStyles(app, [
        [':root', 'font-size', '13px'],
        [':root', 'background-color', 'rgb(15, 23, 42)'],
        ['.app-container', 'background-color', 'rgb(248, 250, 252)'],
        ['.app-container', 'overflow', 'hidden'],
        ['.login-form', 'gap', '13px'],
        ['.brand-header', 'gap', '11.375px'],
        ['.brand-header', 'margin-bottom', '22.75px'],
        ['.brand-header h1', 'font-size', '16.25px'],
        ['.field-label', 'font-size', '9.75px'],
        ['.field-label', 'font-weight', '600'],
        ['.field-input-wrap .field-input', 'padding', '11.375px 13px 11.375px 35.75px'],
        ['.field-input-wrap .field-input', 'border-radius', '16px'],
        ['.field-input-wrap .field-input', 'font-size', '12.1875px'],
        ['.field-input-wrap .field-input', 'border-top-color', 'rgb(212, 175, 55)'],
        ['.field-input-wrap .field-input', 'background-color', 'rgb(255, 255, 255)'],
        ['.field-input-wrap .field-icon', 'color', 'rgb(212, 175, 55)'],
        ['#login-password', 'border-top-color', 'rgba(226, 232, 240, 0.5)'],
        ['#login-password', 'background-color', 'rgb(248, 250, 252)'],
        ['.checkbox-wrap', 'font-size', '10.5625px'],
        ['.checkbox-wrap', 'user-select', 'none'],
        ['.checkbox-wrap input', 'width', '14px'],
        ['.checkbox-wrap input', 'accent-color', 'rgb(212, 175, 55)'],
        ['.btn', 'border-radius', '12px'],
        ['.btn-primary', 'background-color', 'rgb(0, 27, 77)'],
        ['.btn-primary', 'box-shadow', 'rgba(71, 45, 31, 0.1) 0px 4px 6px -1px, rgba(71, 45, 31, 0.1) 0px 2px 4px -2px'],
        ['.login-screen', 'scrollbar-width', 'none'],
      ]);

      // the eye toggle: out of the tab order, flips the field and its tooltip
      const toggle = app.page.locator('.field-toggle');
      assert.equal(await toggle.getAttribute('tabindex'), '-1');
      assert.equal(await toggle.getAttribute('title'), 'Show password');
      await toggle.click();
      assert.equal(await app.page.locator('#login-password').getAttribute('type'), 'text');
      assert.equal(await toggle.getAttribute('title'), 'Hide password');
      await toggle.click();

      // a refused sign-in shows the warning banner and keeps the input
      await app.page.fill('#login-email', 'basic.member@demo.velgrove.test');
      await app.page.fill('#login-password', 'wrong password');
      await app.page.click('button[type=submit]');
      const banner = app.page.locator('.login-form .alert.alert-warning');
      await banner.waitFor();
      assert.notEqual((await banner.innerText()).trim(), '');
      assert.equal(await app.page.inputValue('#login-email'), 'basic.member@demo.velgrove.test');
      await shot(app, 'login-error');

      // forgot password carries the address; spaces alone cannot be sent
      await app.page.getByRole('button', { name: 'Forgot password?' }).click();
      await app.page.locator('#reset-email').waitFor();
      assert.equal(await text(app, '.brand-header h1'), 'Reset Password');
      assert.equal(await text(app, '.brand-header p'), 'Enter your email for a reset link');
      assert.equal(await app.page.inputValue('#reset-email'), 'basic.member@demo.velgrove.test');
      await app.page.fill('#reset-email', '   ');
      assert.equal(await app.page.getByRole('button', { name: 'Send Reset Link' }).isDisabled(), true);
      await app.page.fill('#reset-email', '  basic.member@demo.velgrove.test ');
      await shot(app, 'login-reset');
      await app.page.getByRole('button', { name: '← Back to Sign In' }).click();
      assert.equal(await text(app, '.brand-header h1'), 'Welcome back');
      await app.page.fill('#login-email', 'someone.else@demo.velgrove.test');
      await app.page.getByRole('button', { name: 'Forgot password?' }).click();
      assert.equal(await app.page.inputValue('#reset-email'), 'someone.else@demo.velgrove.test', 'carried over again');
      await app.page.fill('#reset-email', ' basic.member@demo.velgrove.test ');

      await bench.backend.control('DELETE', 'outbox');
      await app.page.getByRole('button', { name: 'Send Reset Link' }).click();
      await app.page.getByText('Check your email').waitFor();
      assert.equal(await text(app, '.reset-sent p'), 'A reset link was sent to basic.member@demo.velgrove.test. Open it to set a new password.');
      const { messages } = await bench.backend.control('GET', 'outbox');
      assert.deepEqual(messages.map((m) => m.email), ['basic.member@demo.velgrove.test'], 'sent trimmed');
      await shot(app, 'login-reset-sent');
      await app.page.getByRole('button', { name: 'Back to Sign In', exact: true }).click();
      assert.equal(await text(app, '.brand-header h1'), 'Welcome back');

      // the address is trimmed for sign-in, the password is sent as typed
      const m = await makeMember(bench.backend);
      await app.page.fill('#login-email', `  ${m.email}  `);
      await app.page.fill('#login-password', DEMO_PASSWORD);
      await app.page.click('button[type=submit]');
      await app.page.locator('.project-card').first().waitFor();
      await app.page.getByRole('button', { name: 'Sign out' }).click();
      await app.page.locator('#login-email').waitFor();
      await app.page.fill('#login-email', m.email);
      await app.page.fill('#login-password', ` ${DEMO_PASSWORD}`);
      await app.page.click('button[type=submit]');
      await banner.waitFor();
    } finally {
      await app.close();
    }
  });
});

describe('frame', () => {
  it('swaps views by fading the old one up and the new one in from below, one at a time', async () => {
    const m = await makeMember(bench.backend);
    const app = await openWindow(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await sleep(400);
      await app.page.evaluate(() => {
        const frames = (window.__frames = []);
        const t0 = performance.now();
        const tick = () => {
          frames.push({
            t: performance.now() - t0,
            views: [...document.querySelectorAll('.app-view')].map((v) => {
              const cs = getComputedStyle(v);
              const matrix = cs.transform === 'none' ? new DOMMatrix() : new DOMMatrix(cs.transform);
              return { name: v.firstElementChild?.classList[0] ?? '', opacity: Number(cs.opacity), y: matrix.m42 };
            }),
          });
          if (performance.now() - t0 < 1200) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });
      await app.page.locator('.user-avatar').click();
      await sleep(1400);
      const frames = await app.page.evaluate(() => window.__frames);
      assert.ok(frames.every((f) => f.views.length <= 1), 'never two views at once');
      const leaving = frames.filter((f) => f.views[0]?.name === 'projects-layout').map((f) => ({ t: f.t, ...f.views[0] }));
      const entering = frames.filter((f) => f.views[0]?.name === 'settings-screen').map((f) => ({ t: f.t, ...f.views[0] }));
      assert.ok(leaving.length >= 2 && entering.length >= 2, JSON.stringify(frames.slice(0, 5)));
      // (frames are sampled as the browser paints, so bounds leave room for a busy machine)
      const lastOut = leaving.at(-1);
      assert.ok(lastOut.opacity < 0.6 && lastOut.y < -3, `leaves upwards: ${JSON.stringify(lastOut)}`);
      assert.ok(leaving.every((f) => f.y <= 0 && f.y >= -8.01), 'never past 8 px up');
      const firstIn = entering[0];
      assert.ok(firstIn.opacity < 0.7 && firstIn.y > 2, `enters from below: ${JSON.stringify(firstIn)}`);
      assert.ok(entering.every((f) => f.y >= 0 && f.y <= 8.01), 'never below 8 px');
      const settled = entering.at(-1);
      assert.ok(settled.opacity === 1 && Math.abs(settled.y) < 0.01, JSON.stringify(settled));
      const fadeStart = leaving.find((f) => f.opacity < 1) ?? leaving[0];
      const inDone = entering.find((f) => f.opacity === 1);
      const total = inDone.t - fadeStart.t;
      assert.ok(total > 250 && total < 1000, `two 0.2 s halves, took ${total} ms`);
    } finally {
      await app.close();
    }
  });

  it('top bar: wordmark, company clock in the organisation zone, task badge, initials, sign-out tooltip', async () => {
    const m = await makeMember(bench.backend, {
      orgSettings: { orgTimezone: 'America/New_York' },
      member: { full_name: 'ada  king lovelace' },
    });
    for (let i = 0; i < 12; i++) {
      await bench.backend.sql(
        `insert into public.todos (organization_id, project_id, assignee_id, title, status) values ($1, $2, $3, $4, 'Todo')`,
        [m.orgId, m.projectIds[0], m.memberId, `Task ${i + 1}`],
      );
    }
    const app = await openWindow(bench);
    try {
      await app.page.clock.install({ time: new Date('2026-01-05T14:05:10Z') });
      await app.page.reload();
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await app.page.locator('.local-context', { hasText: 'New York' }).waitFor();
      assert.equal(await text(app, '.local-context .clock-time'), '9:05 AM');
      assert.equal(await text(app, '.local-context .clock-date'), 'Jan 5, 2026');
      assert.equal(await text(app, '.local-context .clock-zone'), 'Company Time — New York');
      await app.page.clock.fastForward('01:00');
      await app.page.locator('.clock-time', { hasText: '9:06 AM' }).waitFor();

      const logo = app.page.locator('.app-topbar img.topbar-logo');
      assert.equal(await logo.getAttribute('src'), '/header-white.svg');
      assert.equal(await logo.getAttribute('alt'), 'Velgrove');
      assert.equal((await logo.boundingBox()).height, 24);
      assert.ok(await logo.evaluate((img) => img.complete && img.naturalWidth > 0), 'the wordmark loads');

      await app.page.locator('.topbar-task-count').waitFor();
      assert.equal(await text(app, '.topbar-task-count'), '9+');
      assert.equal(await app.page.locator('.topbar-tasks').getAttribute('title'), '12 open tasks');
      assert.equal(await text(app, '.user-avatar'), 'AK');
      assert.equal(await app.page.locator('.topbar-signout').getAttribute('title'), 'Sign out');
      assert.deepEqual(await styleOf(app, '.app-topbar', ['height', 'position', 'z-index', 'background-image']), {
        height: '46px',
        position: 'sticky',
        'z-index': '50',
        'background-image': 'linear-gradient(rgb(2, 34, 92), rgb(5, 51, 129))',
      });
      assert.deepEqual(await styleOf(app, '.user-avatar', ['width', 'height', 'border-radius', 'background-color', 'color']), {
        width: '28px',
        height: '28px',
        'border-radius': '50%',
        'background-color': 'rgb(245, 230, 202)',
        color: 'rgb(212, 175, 55)',
      });
      await shot(app, 'topbar-clock');
    } finally {
      await app.close();
    }
  });

  it('footer: synced time, syncing, offline in red, version and location', async () => {
    const m = await makeMember(bench.backend);
    let releaseSync;
    const app = await openWindow(bench, {
      answers: {
        sync_now: () => new Promise((resolve) => (releaseSync = () => resolve('Sync triggered'))),
      },
    });
    try {
      // signed out: no sync state at all, neither "Syncing..." nor a former sync time
      await app.page.locator('.footer-version').waitFor();
      assert.equal(await app.page.locator('.footer-sync-label').count(), 0);
      assert.equal(await app.page.locator('.footer-sync-btn').count(), 0);
      const { version } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
      assert.equal(await text(app, '.footer-version'), `v${version}`);
      await app.page.locator('.footer-location', { hasText: 'Testville, Loopland' }).waitFor();
      assert.equal(app.named('get_location').length, 1);
      assert.deepEqual(await styleOf(app, '.app-footer', ['height', 'backdrop-filter', 'background-color']), {
        height: '42px',
        'backdrop-filter': 'blur(8px)',
        'background-color': 'rgba(255, 255, 255, 0.85)',
      });
      // signed in, before the first refresh has answered: "Syncing..."
      await bench.backend.control('POST', 'fault', { mode: 'slow', delayMs: 4000, paths: '/rest/v1/sessions', times: 1 });
      await app.signIn(m.email);
      await app.page.locator('.footer-sync-label', { hasText: 'Syncing...' }).waitFor();
      await app.page.locator('.footer-sync-label', { hasText: 'Synced at' }).waitFor();

      const dot = await styleOf(app, '.sync-status-indicator', ['width', 'background-color', 'box-shadow']);
      assert.deepEqual(dot, { width: '6px', 'background-color': 'rgb(16, 185, 129)', 'box-shadow': 'rgba(16, 185, 129, 0.4) 0px 0px 8px 0px' });
      assert.equal((await styleOf(app, '.sync-status-indicator', ['animation-name'], '::after'))['animation-name'], 'pulse-sync-ring');
      // the ring pulses although its animation is paused: the page moves it from one step's start to the next
      const ringAt = () =>
        app.page.evaluate(() => {
          const a = document.getAnimations().find((x) => x.animationName === 'pulse-sync-ring');
          return { state: a.playState, at: a.currentTime };
        });
      const seen = new Set();
      for (let i = 0; i < 6; i++) {
        const { state, at } = await ringAt();
        assert.equal(state, 'paused');
        const step = (at - 0.5) % 2500 / (1750 / 6); // 6 steps over 70% of 2.5 s
        const stepStart = at === 0 || Math.abs(step - Math.round(step)) < 1e-6; // 0: not moved yet
        assert.ok(stepStart, `the ring stands at the start of a step, not at ${at}`);
        seen.add(at);
        await sleep(400);
      }
      assert.ok(seen.size >= 3, `the ring moved (${[...seen]})`);

      await app.page.locator('.project-card').first().waitFor();
      const synced = await app.page.locator('.footer-sync-label', { hasText: 'Synced at' }).innerText();
      const stored = await app.page.evaluate(() => localStorage.getItem('lastSyncTime'));
      const local = await app.page.evaluate(
        (iso) => new Date(iso).toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', hour12: true }),
        stored,
      );
      assert.equal(synced, `Synced at ${local}`);
      assert.match(synced, /^Synced at \d{1,2}:\d{2} [AP]M$/);
      assert.equal(await app.page.locator('.footer-sync-btn').getAttribute('title'), 'Force refresh data from server');

      // while syncing: disabled, spinning
      await app.page.locator('.footer-sync-btn').click();
      await app.page.locator('.footer-sync-btn.syncing:disabled svg.animate-spin').waitFor();
      assert.equal((await styleOf(app, '.footer-sync-btn svg', ['animation-name']))['animation-name'], 'spin');
      releaseSync();
      await app.page.locator('.footer-sync-btn:not(.syncing):enabled').waitFor();

      // offline: text, dot and button in the danger colour
      await app.context.setOffline(true);
      await app.page.locator('.footer-sync-label', { hasText: 'Offline - Waiting for connection' }).waitFor();
      assert.equal(await app.page.locator('.footer-sync-wrap.is-offline .footer-sync-btn.disconnected').count(), 1);
      assert.equal(await app.page.locator('.footer-sync-btn').getAttribute('title'), 'Offline - Click to try reconnecting');
      await sleep(400); // colour transitions
      assert.equal((await styleOf(app, '.footer-sync-text', ['color'])).color, 'rgb(239, 68, 68)');
      assert.equal((await styleOf(app, '.footer-sync-btn', ['color'])).color, 'rgb(239, 68, 68)');
      assert.deepEqual(await styleOf(app, '.sync-status-indicator.offline', ['background-color', 'box-shadow']), {
        'background-color': 'rgb(239, 68, 68)',
        'box-shadow': 'rgba(254, 0, 0, 0.95) 0px 0px 8px 0px',
      });
      await shot(app, 'footer-offline');
      await app.context.setOffline(false);
      await app.page.locator('.footer-sync-label', { hasText: 'Synced at' }).waitFor();
    } finally {
      await app.close();
    }
  });

  it('footer leaves the location out when the lookup answers nothing', async () => {
    const app = await openWindow(bench, { answers: { get_location: () => '' } });
    try {
      await app.waitForCall('get_location');
      await sleep(300);
      assert.equal(await app.page.locator('.footer-location').count(), 0);
      assert.equal(await app.page.locator('.footer-meta-item').count(), 1);
    } finally {
      await app.close();
    }
  });
});

describe('consent gate', () => {
  it('Basic lists two items; cancelling returns without a start and the gate shows again', async () => {
    const m = await makeMember(bench.backend, { plan: 'Basic', projects: ['Alpha'] });
    const app = await openWindow(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.consent-card').waitFor();
      assert.deepEqual(await app.page.locator('.consent-item-title').allTextContents(), ['Activity Counts', 'General Location']);
      assert.equal(await text(app, '.consent-header p'), "About to track Alpha. Here's what's collected.");
      assert.equal(await app.page.locator('.app-topbar .local-context').count(), 0, 'a bare top bar');
      assert.equal(await app.page.locator('.app-topbar .topbar-actions').count(), 0);
      await app.page.getByRole('button', { name: 'Cancel' }).click();
      await app.page.locator('.project-card').first().waitFor();
      assert.equal(await app.page.locator('.alert').count(), 0, 'no message');
      // the cards also answer the keyboard
      await app.page.locator('.project-card').first().focus();
      await app.page.keyboard.press('Enter');
      await app.page.locator('.consent-card').waitFor();
      assert.equal(app.named('start_tracking').length, 0);
      assert.equal(await app.page.evaluate(() => localStorage.getItem('norvanta_consent_v1')), null);
    } finally {
      await app.close();
    }
  });

  it('Premium lists all four items and accepting starts tracking', async () => {
    const m = await makeMember(bench.backend, { plan: 'Premium', projects: ['Alpha'] });
    const app = await openWindow(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.consent-card').waitFor();
      await sleep(400);
      await shot(app, 'consent');
      assert.deepEqual(await app.page.locator('.consent-item-title').allTextContents(), [
        'Screenshots',
        'Active Application',
        'Activity Counts',
        'General Location',
      ]);
      assert.deepEqual(await app.page.locator('.consent-item-desc').allTextContents(), [
        'Up to 3 random captures every 10 min to verify work.',
        'Names of active windows (e.g. Chrome, VS Code).',
        'Mouse clicks and keystrokes count (not content).',
        'IP-based location for security auditing.',
      ]);
      assert.equal(
        await text(app, '.consent-note'),
        "Data is encrypted and only visible to your organization's admins. You can stop at any time.",
      );
      assert.deepEqual(await styleOf(app, '.consent-icon', ['width', 'height', 'border-radius']), {
        width: '44px',
        height: '44px',
        'border-radius': '12px',
      });
      await app.page.getByRole('button', { name: 'I Understand — Start Tracking' }).click();
      await app.page.locator('.timer-display').waitFor();
      await app.waitForCall('start_tracking');
      assert.equal(await app.page.evaluate(() => localStorage.getItem('norvanta_consent_v1')), 'true');
    } finally {
      await app.close();
    }
  });
});

describe('projects screen', () => {
  it('shows the seeded figures, the cards and the weekly breakdown', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha', 'Beta'], member: { weekly_limit: 40 } });
    await bench.backend.sql(`update public.projects set color = '#3b82f6', description = 'Client work' where id = $1`, [m.projectIds[1]]);
    await seedToday(bench.backend, m, 0, 95); // 1h 35m at 60 %
    await seedToday(bench.backend, m, 1, 40, { percent: 30 }); // 40m at 30 %
    const app = await openWindow(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card-time').nth(1).waitFor();
      await sleep(600);
      await shot(app, 'projects');
      assert.equal(await text(app, '.stats-hero-pill'), 'Today');
      assert.equal(await text(app, '.stats-hero-value'), '2h 15m');
      assert.equal(await text(app, '.stats-hero-target-pill'), '28% of 8h goal');
      assert.equal(await app.page.locator('.stats-progress-track').getAttribute('title'), '28% of daily limit');
      assert.equal(await app.page.locator('.stats-progress-fill').evaluate((el) => el.style.width), '28%');
      assert.deepEqual(await app.page.locator('.stats-secondary-val').allTextContents(), ['2h 15m', '45%']);
      assert.equal(await text(app, '.section-count-badge'), '2 available');

      const cards = app.page.locator('.project-card');
      assert.deepEqual(await cards.locator('.project-card-title').allTextContents(), ['Alpha', 'Beta']);
      assert.deepEqual(await cards.locator('.project-card-desc').allTextContents(), ['Client work']);
      assert.deepEqual(await cards.locator('.project-card-time').allTextContents(), ['1h 35m', '40m']);
      assert.deepEqual(await cards.nth(0).locator('.project-card-meta > span').allTextContents(), ['1h 35m this week', '60% activity']);
      assert.equal((await styleOf(app, '.project-card-rise:nth-child(1) .project-card .project-card-meta span:nth-child(2)', ['color'])).color, 'rgb(100, 116, 139)');
      assert.equal((await styleOf(app, '.project-card-rise:nth-child(2) .project-card .project-card-meta span:nth-child(2)', ['color'])).color, 'rgb(239, 68, 68)');
      // the stripe: the accent when the project has no colour
      assert.equal((await styleOf(app, '.project-card-rise:nth-child(1) .project-card .project-card-accent', ['background-color']))['background-color'], 'rgb(212, 175, 55)');
      assert.equal((await styleOf(app, '.project-card-rise:nth-child(2) .project-card .project-card-accent', ['background-color']))['background-color'], 'rgb(59, 130, 246)');
      assert.deepEqual(await styleOf(app, '.project-card', ['border-radius', 'cursor', 'gap']), {
        'border-radius': '12px',
        cursor: 'pointer',
        gap: '11.375px',
      });
      // hovered, a card lifts by 1 px (the entrance leaves no transform of its own on the card)
      await app.page.locator('.project-card').first().hover();
      await waitFor(async () => (await styleOf(app, '.project-card', ['transform'])).transform === 'matrix(1, 0, 0, 1, 0, -1)', {
        what: 'the hover lift',
      });
      assert.equal((await styleOf(app, '.project-card', ['border-top-color']))['border-top-color'], 'rgb(203, 213, 225)');
      await app.page.mouse.move(0, 0);
      assert.deepEqual(await styleOf(app, '.stats-hero-value', ['font-size', 'font-weight', 'line-height', 'color']), {
        'font-size': '30.55px',
        'font-weight': '800',
        'line-height': '30.55px',
        color: 'rgb(15, 23, 42)',
      });
      assert.equal((await styleOf(app, 'body', ['font-family']))['font-family'], 'Inter, Outfit, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif');
      assert.ok(await app.page.evaluate(() => document.fonts.check('600 13px Inter')), 'Inter is bundled');
      await expectStyles(app, [
        ['.footer-sync-text', 'font-size', '9.425px'],
        ['.footer-sync-text', 'font-weight', '500'],
        ['.footer-meta-item', 'font-size', '9.75px'],
        ['.footer-version', 'font-weight', '600'],
        ['.footer-version', 'color', 'rgb(71, 85, 105)'],
        ['.footer-location', 'color', 'rgb(100, 116, 139)'],
        ['.footer-left', 'gap', '16.25px'],
        ['.footer-sync-btn', 'padding', '6px'],
        ['.footer-sync-btn', 'border-radius', '8px'],
        ['.stats-container', 'gap', '8.125px'],
        ['.stats-container', 'margin-bottom', '16.25px'],
        ['.stats-hero-card', 'border-radius', '14px'],
        ['.stats-hero-card', 'padding', '14.625px 16.25px 13px'],
        ['.stats-hero-pill', 'font-size', '8.45px'],
        ['.stats-hero-pill', 'letter-spacing', '0.676px'],
        ['.stats-hero-pill', 'background-color', 'rgb(241, 245, 249)'],
        ['.stats-hero-pill', 'border-radius', '6px'],
        ['.stats-hero-target-pill', 'font-size', '9.75px'],
        ['.stats-progress-track', 'height', '5px'],
        ['.stats-progress-fill', 'transition-duration', '0.4s'],
        ['.stats-progress-fill', 'background-image', 'linear-gradient(90deg, rgb(212, 175, 55), rgb(234, 179, 8))'],
        ['.stats-secondary-grid', 'column-gap', '8.125px'],
        ['.stats-secondary-card', 'padding', '10.4px 13px'],
        ['.stats-secondary-lbl', 'font-size', '8.45px'],
        ['.stats-secondary-val', 'font-size', '16.25px'],
        ['.section-header', 'padding', '14.625px 19.5px'],
        ['.section-header', 'margin-top', '3.25px'],
        ['.section-header', 'margin-bottom', '8.125px'],
        ['.section-title', 'font-size', '9.75px'],
        ['.section-title', 'letter-spacing', '0.975px'],
        ['.section-count-badge', 'font-size', '8.9375px'],
        ['.project-list', 'gap', '6.5px'],
        ['.project-card', 'padding', '11.375px 13px 11.375px 14.95px'],
        ['.project-card-accent', 'width', '4px'],
        ['.project-card-accent', 'border-radius', '12px 0px 0px 12px'],
        ['.project-card-title', 'font-size', '12.1875px'],
        ['.project-card-title', 'text-overflow', 'ellipsis'],
        ['.project-card-time', 'font-size', '14.95px'],
        ['.project-card-time-label', 'font-size', '7.54px'],
        ['.project-card-time-label', 'color', 'rgb(148, 163, 184)'],
        ['.project-card-footer', 'color', 'rgb(212, 175, 55)'],
        ['.breakdown-card', 'margin-top', '16.25px'],
        ['.breakdown-card', 'padding', '13px 14.625px'],
        ['.breakdown-progress-track', 'height', '6px'],
        ['.breakdown-progress-segment', 'transition-duration', '0.4s'],
        ['.breakdown-legend', 'gap', '9.75px'],
        ['.breakdown-legend-dot', 'width', '6px'],
      ]);

      assert.equal(await text(app, '.breakdown-title'), "This Week's Breakdown");
      assert.equal((await text(app, '.breakdown-metric')).trim(), '2h 15m / 40h goal');
      const segments = await app.page.locator('.breakdown-progress-segment').evaluateAll((els) =>
        els.map((el) => ({ width: el.style.width, title: el.title, bg: getComputedStyle(el).backgroundColor })),
      );
      assert.deepEqual(segments.map((s) => [Number(s.width.replace('%', '')).toFixed(2), s.title, s.bg]), [
        ['70.37', 'Alpha: 1h 35m', 'rgb(212, 175, 55)'],
        ['29.63', 'Beta: 40m', 'rgb(59, 130, 246)'],
      ]);
      assert.deepEqual(await app.page.locator('.breakdown-legend-item').allTextContents(), ['Alpha (1h 35m)', 'Beta (40m)']);
    } finally {
      await app.close();
    }
  });

  it('empty list, disabled tracking, four projects and a reached limit', async () => {
    const none = await makeMember(bench.backend, { projects: [] });
    const four = await makeMember(bench.backend, {
      projects: ['A', 'B', 'C', 'D'],
      member: { tracking_enabled: false, daily_limit: 1 },
    });
    await seedToday(bench.backend, four, 0, 30);
    const limited = await makeMember(bench.backend, { projects: ['A'], member: { daily_limit: 1 } });
    await seedToday(bench.backend, limited, 0, 61);
    const app = await openWindow(bench);
    try {
      await app.signIn(none.email);
      await app.page.locator('.projects-empty').waitFor();
      assert.equal(await text(app, '.projects-empty h3'), 'All caught up!');
      assert.equal(await text(app, '.projects-empty p'), 'No active projects assigned. Contact your manager if this seems wrong.');
      assert.equal(await text(app, '.section-count-badge'), '0 available');
      assert.deepEqual(await app.page.locator('.stats-secondary-val').allTextContents(), ['0s', '0%']);
      assert.equal(await text(app, '.stats-hero-value'), '0s');
      await shot(app, 'projects-empty');
      await app.page.getByRole('button', { name: 'Sign out' }).click();

      await app.signIn(four.email);
      await app.page.locator('.project-card-time').first().waitFor();
      await app.page.getByText('Tracking is currently disabled for your account.').waitFor();
      assert.equal(await app.page.locator('.breakdown-card').count(), 0, 'no breakdown with four projects');
      assert.equal(await text(app, '.stats-hero-target-pill'), '50% of 1h goal');
      await app.page.locator('.project-card').first().click();
      await sleep(300);
      assert.equal(await app.page.locator('.consent-card').count(), 0, 'cards do nothing');
      assert.equal(await app.page.locator('.alert-warning').count(), 1, 'only the disabled notice');
      await app.page.getByRole('button', { name: 'Sign out' }).click();

      await app.signIn(limited.email);
      await app.page.locator('.project-card-time').first().waitFor();
      assert.equal(await text(app, '.stats-hero-target-pill'), '100% of 1h goal');
      assert.equal(await text(app, '.breakdown-metric'), '1h 1m', 'no weekly limit: the duration alone');
      assert.equal(await app.page.locator('.stats-progress-fill').evaluate((el) => el.style.width), '100%');
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.alert-warning', { hasText: 'Daily limit (1h) reached. Please contact your manager.' }).waitFor();
      assert.equal(app.named('start_tracking').length, 0);
    } finally {
      await app.close();
    }
  });
});
