// The screens around a running session in chromium against the local
// stand-in: the tracker and its away overlay, settings with the avatar
// upload, tasks arriving over realtime, and the update overlay.
// Screenshots go to $TMPDIR/velgrove-screens for review.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeMember, openWindow, sample, sampleTime, seedToday, shot, sleep, startBench, styleOf, text, waitFor } from './harness.mjs';

const picture = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'logo.png'));

let bench;
before(async () => {
  bench = await startBench();
});
after(async () => {
  await bench?.stop();
});

const texts = async (app, selector) => (await app.page.locator(selector).allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
const notes = (app) => app.named('show_notification_cmd').map((c) => c.args);

/** Whether the element at the centre of `selector` belongs to `cover`. */
const coveredBy = (app, selector, cover) =>
  app.page.$eval(
    selector,
    (el, coverSel) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return !!top?.closest(coverSel);
    },
    cover,
  );

async function startTracking(app, m) {
  await app.signIn(m.email);
  await app.page.locator('.project-card').first().click();
  const [call] = await app.waitForCall('start_tracking');
  await waitFor(() => call.result, { what: 'start answer' });
  await app.page.locator('.timer-display').waitFor();
  return call.result.session_id;
}

const addTask = (m, title, extra = {}) =>
  bench.backend.sql(
    `insert into public.todos (organization_id, project_id, assignee_id, title, status, due_date)
     values ($1, $2, $3, $4, 'Todo', $5) returning id`,
    [m.orgId, extra.projectId ?? m.projectIds[0], m.memberId, title, extra.due ?? null],
  );

describe('tracker screen', () => {
  it('shows the live widget, an inert top bar, and the away overlay that Space and Enter dismiss', async () => {
    const m = await makeMember(bench.backend, {
      plan: 'Premium',
      projects: ['Alpha'],
      member: { idle_limit: 2, keep_idle_mode: 'prompt', full_name: 'Grace Hopper' },
    });
    await bench.backend.sql(`update public.projects set color = '#8b5cf6' where id = $1`, [m.projectIds[0]]);
    const app = await openWindow(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      const sid = await startTracking(app, m);
      await waitFor(async () => (await app.listeners('tracking-sample')) > 0, { what: 'sample listener' });
      await sleep(600);
      await shot(app, 'tracker');
      assert.equal(await text(app, '.status-pill.status-live'), 'Live');
      assert.equal(await text(app, '.tracker-project-name'), 'Alpha');
      assert.equal((await styleOf(app, '.tracker-project-dot', ['background-color']))['background-color'], 'rgb(139, 92, 246)');
      assert.match(await text(app, '.timer-display'), /^00:00:0\d$/);
      assert.deepEqual(await texts(app, '.stat-label'), ['Productive', 'Idle']);
      assert.deepEqual(await texts(app, '.stat-value'), ['00:00', '00:00']);
      assert.equal(await text(app, '.timer-subtext'), 'Velgrove');
      assert.equal(await app.page.locator('.tracker-controls button').count(), 1, 'no pause control');
      assert.deepEqual(await styleOf(app, '.timer-display', ['font-size', 'font-weight', 'color', 'font-variant-numeric']), {
        'font-size': '45.5px',
        'font-weight': '500',
        color: 'rgb(26, 26, 26)',
        'font-variant-numeric': 'tabular-nums',
      });
      assert.deepEqual(await styleOf(app, '.control-btn.action-stop', ['background-color', 'border-radius']), {
        'background-color': 'rgb(239, 68, 68)',
        'border-radius': '12px',
      });
      assert.equal((await styleOf(app, '.status-live .status-dot', ['animation-name']))['animation-name'], 'pulse');
      // at the window's smallest size the widget scrolls rather than losing its top
      await app.page.setViewportSize({ width: 360, height: 560 });
      assert.ok((await app.page.locator('.tw-header').boundingBox()).y >= 46, 'status pill below the top bar');
      await app.page.setViewportSize({ width: 440, height: 700 });

      // the top bar: clock shown, avatar and sign-out inert
      await app.page.locator('.app-topbar .local-context').waitFor();
      assert.equal(await app.page.locator('.topbar-actions.disabled-actions').count(), 1);
      const signOut = app.page.locator('.topbar-signout');
      assert.equal(await signOut.getAttribute('title'), 'Stop timer to sign out');
      assert.equal(await signOut.isDisabled(), true);
      // the pointer over the inert button finds the tooltip (what the web view shows on hover)
      assert.equal(
        await signOut.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('[title]')?.getAttribute('title') ?? null;
        }),
        'Stop timer to sign out',
      );
      assert.deepEqual(await styleOf(app, '.topbar-actions', ['pointer-events', 'opacity', 'filter']), {
        'pointer-events': 'none',
        opacity: '0.6',
        filter: 'grayscale(0.4)',
      });
      await app.page.locator('.user-avatar').dispatchEvent('click');
      await sleep(300);
      assert.equal(await app.page.locator('.settings-screen').count(), 0);
      assert.equal(app.named('stop_tracking').length, 0);

      // two idle minutes with a limit of 2: the away overlay
      const t0 = Date.now() - 3 * 60_000;
      for (let i = 0; i < 2; i++) await app.emit('tracking-sample', sample(sid, sampleTime(t0 + i * 60_000), 'idle'));
      await app.page.locator('.idle-fullscreen-overlay .idle-title').waitFor();
      await sleep(500);
      await shot(app, 'tracker-away');
      assert.equal(await text(app, '.idle-title'), 'Away Detected');
      assert.equal(await text(app, '.idle-subtitle'), 'No activity for 2 min · Alpha');
      assert.equal((await styleOf(app, '.idle-project-inline-dot', ['background-color']))['background-color'], 'rgb(139, 92, 246)');
      assert.deepEqual(await texts(app, '.idle-stat-label'), ['Productive', 'Away']);
      assert.equal(await text(app, '.idle-stat-val-away'), '2m');
      assert.match(await text(app, '.idle-stat-val:not(.idle-stat-val-away)'), /^00:00:0\d$/);
      assert.equal(await text(app, '.idle-kbd'), '↵');
      assert.equal(await app.page.locator('.idle-action-discard').count(), 1);
      assert.deepEqual(await styleOf(app, '.idle-fullscreen-overlay', ['position', 'z-index', 'backdrop-filter', 'background-color']), {
        position: 'fixed',
        'z-index': '99999',
        'backdrop-filter': 'blur(18px)',
        'background-color': 'rgba(5, 9, 20, 0.82)',
      });
      assert.equal((await styleOf(app, '.idle-popup-card', ['max-width']))['max-width'], '320px');
      assert.equal((await styleOf(app, '.idle-icon-ring-2', ['animation-delay']))['animation-delay'], '1.4s');
      assert.ok(await coveredBy(app, '.app-footer', '.idle-fullscreen-overlay'), 'the footer is covered');
      assert.ok(await coveredBy(app, '.action-stop', '.idle-fullscreen-overlay'), 'the controls are covered');
      // behind it the widget says paused and offers the resume
      assert.equal(await text(app, '.status-pill'), 'Paused');
      assert.equal(await app.page.getByRole('button', { name: 'Resume Tracking' }).count(), 1);
      assert.equal(await text(app, '.stat-value >> nth=1'), '00:02');

      await app.page.keyboard.press('Space');
      await app.waitForCall('resume_tracking');
      await app.page.locator('.idle-fullscreen-overlay').waitFor({ state: 'detached' });
      assert.deepEqual(app.named('set_always_on_top').at(-1).args, { alwaysOnTop: false });
      assert.equal(app.named('stop_idle_monitoring').length, 1);
      assert.equal(await text(app, '.status-pill'), 'Live');

      for (let i = 2; i < 4; i++) await app.emit('tracking-sample', sample(sid, sampleTime(t0 + i * 60_000), 'idle'));
      await app.page.locator('.idle-fullscreen-overlay').waitFor();
      await app.page.keyboard.press('Enter');
      await app.waitForCall('resume_tracking', 2);
      await app.page.locator('.idle-fullscreen-overlay').waitFor({ state: 'detached' });
      assert.equal(await text(app, '.stat-value >> nth=1'), '00:04');
    } finally {
      await app.close();
    }
  });
});

describe('settings', () => {
  it('edits the profile, uploads an avatar, and saves exactly the profile fields', async () => {
    const m = await makeMember(bench.backend, {
      plan: 'Basic',
      member: {
        full_name: 'Ada Lovelace',
        phone: '+1 555 0100',
        custom_fields: { other: 'kept', notification_settings: { tracking_alerts: false, reminder_interval: 45 } },
      },
    });
    const [org] = await bench.backend.sql('select name from public.organizations where id = $1', [m.orgId]);
    const app = await openWindow(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      const closeCalls = app.named('set_close_behavior').length;
      await app.page.locator('.user-avatar').click();
      await app.page.locator('.settings-screen').waitFor();
      await app.waitForCall('set_close_behavior', closeCalls + 1);
      assert.deepEqual(app.named('set_close_behavior').at(-1).args, { behavior: 'quit' });
      assert.equal(await text(app, '.settings-header-titles h1'), 'Settings');
      assert.equal(await text(app, '.settings-header-titles p'), 'Personalize your experience');
      assert.equal(await app.page.inputValue('#settings-name'), 'Ada Lovelace');
      assert.equal(await app.page.inputValue('#settings-phone'), '+1 555 0100');
      assert.equal(await app.page.locator('#settings-email').isDisabled(), true);
      assert.equal(await app.page.inputValue('#settings-email'), m.email);
      assert.equal(await text(app, '.verified-badge'), 'VERIFIED');
      await app.page.locator('.profile-org', { hasText: org.name }).waitFor();
      assert.equal(await text(app, '.profile-name'), 'Ada Lovelace');
      assert.deepEqual(await texts(app, '.toggle-label'), ['Tracking Alerts', 'Tracking Reminders'], 'Basic hides screenshot alerts');
      assert.deepEqual(await app.page.locator('.switch input').evaluateAll((els) => els.map((e) => e.checked)), [false, true]);
      assert.equal((await styleOf(app, '.switch:has(input:checked) .slider', ['background-color']))['background-color'], 'rgb(212, 175, 55)');
      assert.equal((await styleOf(app, '.switch:has(input:checked) .slider', ['transform'], '::before')).transform, 'matrix(1, 0, 0, 1, 20, 0)');
      assert.deepEqual(await styleOf(app, '.switch', ['width', 'height']), { width: '44px', height: '24px' });
      assert.equal(await app.page.locator('.avatar-placeholder-large').count(), 1);
      // the section headers look as they do on the projects screen
      const header = await styleOf(app, '.settings-section .section-header', ['padding', 'margin-top', 'margin-bottom', 'border-bottom-color']);
      assert.deepEqual(header, {
        padding: '14.625px 19.5px',
        'margin-top': '3.25px',
        'margin-bottom': '8.125px',
        'border-bottom-color': 'rgba(226, 232, 240, 0.5)',
      });
      assert.deepEqual(await styleOf(app, '.settings-section .section-title', ['font-size', 'letter-spacing', 'color']), {
        'font-size': '9.75px',
        'letter-spacing': '0.975px',
        color: 'rgb(71, 85, 105)',
      });
      await shot(app, 'settings');

      // "back" drops unsaved edits
      await app.page.fill('#settings-name', 'Someone Else');
      assert.equal(await text(app, '.profile-name'), 'Someone Else');
      await app.page.fill('#settings-name', '');
      assert.equal(await text(app, '.profile-name'), 'Your Name');
      await app.page.locator('.settings-back-btn').click();
      await app.page.locator('.project-card').first().waitFor();
      await app.page.locator('.user-avatar').click();
      assert.equal(await app.page.inputValue('#settings-name'), 'Ada Lovelace');

      // a failed upload changes nothing
      await bench.backend.control('POST', 'fault', { mode: 'error', status: 500, paths: '/storage/v1/object/avatars', times: 1 });
      await app.page.locator('input[type=file]').setInputFiles({ name: 'photo', mimeType: 'image/png', buffer: picture });
      await waitFor(() => app.logs.some((l) => l.startsWith('error: Upload failed:')), { what: 'upload failure logged' });
      assert.equal(await app.page.locator('.avatar-placeholder-large').count(), 1);

      // a picture without an extension is stored under "<ms>.<whole name>"
      await bench.backend.control('DELETE', 'requests');
      assert.equal(await app.page.locator('input[type=file]').getAttribute('accept'), 'image/*');
      await app.page.locator('input[type=file]').setInputFiles({ name: 'photo', mimeType: 'image/png', buffer: picture });
      await app.page.locator('img.avatar-preview-large').waitFor();
      const src = await app.page.locator('img.avatar-preview-large').getAttribute('src');
      assert.match(src, /\/storage\/v1\/object\/sign\/avatars\//);
      assert.ok(await app.page.locator('img.avatar-preview-large').evaluate((img) => img.decode().then(() => img.naturalWidth === 512)));
      const { requests } = await bench.backend.control('GET', 'requests?path=/storage/v1/object/avatars/');
      const upload = requests.find((r) => r.method === 'POST');
      const objectPath = decodeURIComponent(upload.path.replace('/storage/v1/object/avatars/', ''));
      assert.match(objectPath, new RegExp(`^${m.orgId}/${m.memberId}/\\d{13}\\.photo$`));
      let [row] = await bench.backend.sql('select avatar_url from public.members where id = $1', [m.memberId]);
      assert.equal(row.avatar_url, null, 'not saved before "Save Changes"');

      await app.page.fill('#settings-name', 'Ada King');
      await app.page.fill('#settings-phone', '+44 20 7946 0000');
      await app.page.locator('.toggle-row', { hasText: 'Tracking Alerts' }).locator('.slider').click();
      await app.page.locator('.toggle-row', { hasText: 'Tracking Reminders' }).locator('.slider').click();

      // a refused save: the alert box, and the form stays as typed
      await bench.backend.control('POST', 'fault', { mode: 'error', status: 500, paths: '/rest/v1/members', times: 1 });
      const dialog = new Promise((resolve) =>
        app.page.once('dialog', async (d) => {
          resolve(d.message());
          await d.accept();
        }),
      );
      await app.page.getByRole('button', { name: 'Save Changes' }).click();
      assert.equal(await dialog, 'Unable to update profile. Please try again or contact support.');
      assert.equal(await app.page.inputValue('#settings-name'), 'Ada King');
      await app.page.getByRole('button', { name: 'Save Changes' }).waitFor();

      await app.page.getByRole('button', { name: 'Save Changes' }).click();
      await app.page.locator('.project-card').first().waitFor();
      [row] = await bench.backend.sql(
        'select full_name, phone, work_phone, personal_phone, avatar_url, custom_fields from public.members where id = $1',
        [m.memberId],
      );
      assert.deepEqual(row, {
        full_name: 'Ada King',
        phone: '+44 20 7946 0000',
        work_phone: '+44 20 7946 0000',
        personal_phone: '+44 20 7946 0000',
        avatar_url: objectPath,
        custom_fields: {
          other: 'kept',
          close_behavior: 'quit',
          notification_settings: { tracking_alerts: true, screenshot_alerts: true, tracking_reminders: false, reminder_interval: 45 },
        },
      });
      const stored = JSON.parse(await app.page.evaluate(() => localStorage.getItem('norvanta_user')));
      assert.equal(stored.full_name, 'Ada King');
      assert.equal(stored.avatar_url, objectPath);
      await app.page.locator('.user-avatar img.user-avatar-img').waitFor();
      assert.match(await app.page.locator('.user-avatar img').getAttribute('src'), /\/storage\/v1\/object\/sign\/avatars\//);
    } finally {
      await app.close();
    }
  });

  it('shows screenshot alerts on Premium and confirms account deletion', async () => {
    const m = await makeMember(bench.backend, { plan: 'Premium', member: { full_name: 'Alan Turing' } });
    const app = await openWindow(bench);
    try {
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await app.page.locator('.user-avatar').click();
      await app.page.locator('.settings-screen').waitFor();
      assert.deepEqual(await texts(app, '.toggle-label'), ['Tracking Alerts', 'Screenshot Alerts', 'Tracking Reminders']);
      assert.deepEqual(await texts(app, '.toggle-desc'), [
        'Notify when tracking starts/stops',
        'Notify on every screen capture',
        "Nudge if I'm not tracking time",
      ]);
      // no stored notification settings: every switch is on
      assert.deepEqual(await app.page.locator('.switch input').evaluateAll((els) => els.map((e) => e.checked)), [true, true, true]);
      await app.page.getByRole('button', { name: 'Delete My Account' }).click();
      await app.page.locator('.delete-dialog').waitFor();
      await shot(app, 'settings-delete');
      assert.equal(await text(app, '.delete-dialog h3'), 'Delete Account?');
      assert.equal(
        await text(app, '.delete-dialog p'),
        'This will permanently delete your account and all associated tracked time, screenshots, and activity data. This cannot be undone.',
      );
      assert.equal((await styleOf(app, '.delete-dialog-backdrop', ['background-color']))['background-color'], 'rgba(0, 0, 0, 0.65)');
      await app.page.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await app.page.locator('.delete-dialog').count(), 0);

      const refuse = (route) =>
        route.fulfill({
          status: route.request().method() === 'OPTIONS' ? 204 : 401,
          headers: {
            'access-control-allow-origin': '*',
            'access-control-allow-headers': 'authorization, content-type',
            'content-type': 'application/json',
          },
          body: route.request().method() === 'OPTIONS' ? '' : JSON.stringify({ error: 'Session expired' }),
        });
      await app.page.route('**/api/auth/delete-account', refuse);
      await app.page.getByRole('button', { name: 'Delete My Account' }).click();
      await app.page.getByRole('button', { name: 'Yes, Delete' }).click();
      await app.page.locator('.delete-error', { hasText: 'Session expired' }).waitFor();
      assert.equal(await app.page.getByRole('button', { name: 'Yes, Delete' }).isEnabled(), true);
      await app.page.unroute('**/api/auth/delete-account', refuse);

      await app.page.getByRole('button', { name: 'Yes, Delete' }).click();
      await app.page.locator('#login-email').waitFor();
      assert.equal(await app.page.locator('.delete-dialog').count(), 0);
    } finally {
      await app.close();
    }
  });

  it('refuses an avatar upload for a member without an organisation, visibly and without a request', async () => {
    // No write to the member's row at sign-in: its change would come back over the member channel, whole.
    const m = await makeMember(bench.backend, { member: { timezone: 'UTC' } });
    const location = bench.page.state.location;
    bench.page.state.location = {};
    const app = await openWindow(bench);
    try {
      // The backend here always has an organisation; the member record the page reads is given none.
      await app.page.route((url) => url.pathname === '/rest/v1/members', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const res = await route.fetch();
        const body = await res.json();
        const strip = (row) => ({ ...row, organization_id: null, organizations: null });
        await route.fulfill({ response: res, json: Array.isArray(body) ? body.map(strip) : strip(body) });
      });
      await app.signIn(m.email);
      await app.page.locator('.project-card').first().waitFor();
      await app.page.locator('.user-avatar').click();
      await app.page.locator('.settings-screen').waitFor();
      await bench.backend.control('DELETE', 'requests');
      await app.page.setInputFiles('input[type=file]', { name: 'me.png', mimeType: 'image/png', buffer: picture });
      const refusal = app.page.getByRole('alert');
      await refusal.waitFor();
      assert.match(await refusal.textContent(), /does not belong to an organisation/);
      assert.equal((await styleOf(app, '.avatar-upload-refused', ['color'])).color, 'rgb(239, 68, 68)');
      assert.equal(await app.page.locator('.avatar-placeholder-large').count(), 1, 'the avatar stays as it was');
      const { requests } = await bench.backend.control('GET', 'requests?path=/storage/v1/object');
      assert.deepEqual(requests.map((r) => r.path), []);
    } finally {
      bench.page.state.location = location;
      await app.close();
    }
  });
});

describe("avatar images and the organisation's colours", () => {
  // Mended: an avatar on another host was loaded as it was, and a project colour such as url(…) reached an
  // inline style and the card's CSS variable; both told an outside host who uses the program and when.
  it('shows no picture from another host and keeps the placeholder when signing fails', async () => {
    // Addresses on the page's own server, which the test's policy lets images load from: only the
    // page's own checks can keep them from being fetched.
    const outside = await makeMember(bench.backend, {
      member: { avatar_url: `${bench.origin}/from-an-avatar.png`, full_name: 'Outside Picture' },
      projects: ['Alpha', 'Beta'],
    });
    await bench.backend.sql(`update public.projects set color = $1 where id = $2`, [`url(${bench.origin}/from-a-colour.png)`, outside.projectIds[0]]);
    await bench.backend.sql(`update public.projects set color = '#8b5cf6' where id = $1`, [outside.projectIds[1]]);
    await seedToday(bench.backend, outside, 0, 2);
    await seedToday(bench.backend, outside, 1, 2);
    const missing = await makeMember(bench.backend);
    await bench.backend.sql('update public.members set avatar_url = $1 where id = $2', [`${missing.orgId}/${missing.memberId}/gone.png`, missing.memberId]);
    const app = await openWindow(bench);
    const fetched = [];
    app.page.on('request', (r) => fetched.push(r.url()));
    try {
      await app.signIn(outside.email);
      await app.page.locator('.breakdown-legend-dot').nth(1).waitFor();
      assert.equal(await text(app, '.user-avatar'), 'OP');
      assert.equal(await app.page.locator('.user-avatar img').count(), 0);
      const cards = await app.page.$$eval('.project-card', (els) => els.map((e) => getComputedStyle(e).getPropertyValue('--project-color').trim()));
      assert.deepEqual(cards, ['#D4AF37', '#8b5cf6'], 'a value that is not a colour gives the default colour');
      const styles = await app.page.$$eval('[style]', (els) => els.map((e) => e.getAttribute('style')));
      assert.deepEqual(styles.filter((s) => s.includes('url(')), []);
      await app.page.waitForLoadState('networkidle');
      assert.deepEqual(fetched.filter((u) => u.includes('/from-')), []);
      await app.page.getByRole('button', { name: 'Sign out' }).click();

      await app.signIn(missing.email);
      await app.page.locator('.project-card').first().waitFor();
      await waitFor(() => app.logs.some((l) => l.startsWith('error: Error fetching signed URL:')), { what: 'signing failure logged' });
      assert.equal(await text(app, '.user-avatar div.user-avatar-img'), '...');
      assert.equal((await styleOf(app, '.user-avatar div.user-avatar-img', ['background-color']))['background-color'], 'rgb(240, 240, 240)');
      assert.equal(await app.page.locator('.user-avatar img').count(), 0);
    } finally {
      await app.close();
    }
  });
});

describe('tasks', () => {
  it('lists tasks, adds new ones over realtime with a notification, marks them done and caps the badge', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    await bench.backend.sql(`update public.projects set color = '#10b981' where id = $1`, [m.projectIds[0]]);
    await addTask(m, 'Write the report', { due: '2026-01-05' });
    const app = await openWindow(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await app.signIn(m.email);
      await app.page.locator('.task-item').first().waitFor();
      assert.equal(await text(app, '.tasks-panel-title'), 'My Tasks1');
      assert.equal(await text(app, '.tasks-badge'), '1');
      assert.equal(await text(app, '.task-title'), 'Write the report');
      assert.equal(await text(app, '.task-project-tag'), 'Alpha');
      assert.equal(await text(app, '.task-meta'), 'Jan 5');
      assert.equal(await app.page.locator('.task-check-btn').getAttribute('title'), 'Mark as done');
      assert.equal(await app.page.locator('.topbar-tasks').getAttribute('title'), '1 open task');
      assert.equal(await app.page.locator('.tasks-panel-header.open').count(), 1);
      await app.page.locator('.tasks-panel-header').click();
      assert.equal(await app.page.locator('.tasks-list').count(), 0);
      assert.equal(await app.page.locator('.tasks-panel-header.open').count(), 0);
      await app.page.locator('.tasks-panel-header').click();
      await app.page.locator('.tasks-list').waitFor();

      // A change made before the channel has joined is not delivered, so the
      // assignment is repeated until one arrives.
      for (let attempt = 0; ; attempt++) {
        await addTask(m, 'Ship <b>it</b> & tell');
        try {
          await app.page.locator('.task-item').nth(1).waitFor({ timeout: 1500 });
          break;
        } catch (err) {
          if (attempt === 5) throw err;
        }
      }
      await sleep(300);
      assert.deepEqual(await texts(app, '.task-title'), ['Ship <b>it</b> & tell', 'Write the report']);
      assert.equal(await app.page.locator('.task-title b').count(), 0, 'titles are plain text');
      await waitFor(() => notes(app).some((n) => n.title === '📋 New Task Assigned'), { what: 'task notification' });
      assert.deepEqual(
        notes(app).filter((n) => n.title === '📋 New Task Assigned'),
        [{ title: '📋 New Task Assigned', body: 'Ship <b>it</b> & tell — Alpha' }],
      );

      // done: gone at once, "Done" on the backend
      const [first] = await bench.backend.sql(`select id from public.todos where title = 'Write the report'`);
      await app.page.locator('.task-item', { hasText: 'Write the report' }).locator('.task-check-btn').click();
      assert.deepEqual(await texts(app, '.task-title'), ['Ship <b>it</b> & tell']);
      await waitFor(async () => (await bench.backend.sql('select status from public.todos where id = $1', [first.id]))[0].status === 'Done', {
        what: 'status Done',
      });

      for (let i = 0; i < 12; i++) await addTask(m, `Chore ${i + 1}`);
      await app.page.locator('.task-item').nth(12).waitFor();
      assert.equal(await text(app, '.tasks-badge'), '9+');
      assert.equal(await text(app, '.topbar-task-count'), '9+');
      assert.equal(await app.page.locator('.topbar-tasks').getAttribute('title'), '13 open tasks');
      const list = await app.page.locator('.tasks-list').evaluate((el) => ({
        max: getComputedStyle(el).maxHeight,
        client: el.clientHeight,
        scroll: el.scrollHeight,
      }));
      assert.equal(list.max, '180px');
      assert.equal(list.client, 180);
      assert.ok(list.scroll > 180, 'the list scrolls');
      await shot(app, 'projects-tasks');

      // while tracking, a new task lands on top of the tracker's panel
      await app.page.locator('.project-card').first().click();
      await app.page.locator('.timer-display').waitFor();
      await addTask(m, 'During the session');
      await app.page.locator('.tracker-layout .task-item').first().filter({ hasText: 'During the session' }).waitFor();
      await waitFor(() => notes(app).some((n) => n.body === 'During the session — Alpha'), { what: 'notification while tracking' });
    } finally {
      await app.close();
    }
  });
});

describe('a long task list', () => {
  it('scrolls inside the tasks panel, keeps the tracker clear of it and the company clock in its place', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    for (let i = 0; i < 12; i++) await addTask(m, `Task ${i + 1} with a title of some length`, { due: '2026-01-05' });
    const app = await openWindow(bench, { storage: { norvanta_consent_v1: 'true' } });
    try {
      await startTracking(app, m);
      await app.page.locator('.task-item').nth(11).waitFor();
      await sleep(600); // the widget's entrance
      await shot(app, 'tracker-long-tasks');
      const box = (sel) => app.page.locator(sel).first().evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, centre: r.left + r.width / 2, scroll: el.scrollHeight, client: el.clientHeight };
      });
      const [body, subtext, panel, list, footer] = await Promise.all(
        ['.tracker-body', '.timer-subtext', '.tasks-panel', '.tasks-list', '.app-footer'].map(box),
      );
      assert.ok(body.scroll <= body.client, `the tracker does not scroll (${body.scroll} > ${body.client})`);
      assert.ok(subtext.bottom <= panel.top, `the last line ends above the tasks panel (${subtext.bottom} > ${panel.top})`);
      assert.ok(list.scroll > list.client, 'the list scrolls inside the panel');
      assert.ok(panel.bottom <= footer.top, 'the panel ends above the footer');

      await app.page.getByRole('button', { name: 'Stop Session' }).click();
      await app.page.locator('.project-card').first().waitFor();
      await sleep(300);
      const clockBefore = (await box('.app-topbar .local-context')).centre;
      for (let left = 12; left > 0; left--) {
        await app.page.locator('.task-check-btn').first().click();
        await waitFor(async () => (await app.page.locator('.task-item').count()) === left - 1, { what: `${left - 1} tasks left` });
      }
      await app.page.locator('.topbar-tasks').waitFor({ state: 'detached' });
      assert.equal((await box('.app-topbar .local-context')).centre, clockBefore, 'the clock stays where it was');
    } finally {
      await app.close();
    }
  });
});

describe('update overlay', () => {
  it('installs once per announcement, shows progress, and retries after a failure', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    const installs = [];
    const app = await openWindow(bench, {
      storage: { norvanta_consent_v1: 'true' },
      answers: { install_update: () => new Promise((resolve, reject) => installs.push({ resolve, reject })) },
    });
    try {
      await startTracking(app, m);
      assert.equal(await app.listeners('update-available'), 1);
      await app.emit('update-available', { available: true, version: '2.1.0', notes: 'Faster sync' });
      await app.page.locator('.update-overlay').waitFor();
      await app.waitForCall('install_update');
      assert.equal(await text(app, '.update-title'), 'Updating Velgrove');
      assert.equal(await text(app, '.update-line'), 'Installing Version 2.1.0 — Please do not close the application.');
      assert.equal(await text(app, '.update-phase'), 'Downloading assets...');
      assert.equal(await text(app, '.update-percent'), '0%');
      assert.equal(await app.page.locator('.update-go-on').count(), 1, 'a download can be left');
      assert.ok(await coveredBy(app, '.action-stop', '.update-overlay'), 'covers the tracker');
      assert.ok(await coveredBy(app, '.app-footer', '.update-overlay'), 'covers the footer');
      // nothing behind it takes the keyboard either
      const inert = (sel) => app.page.$eval(sel, (el) => el.closest('[inert]') !== null);
      assert.deepEqual([await inert('.action-stop'), await inert('.app-footer'), await inert('.update-overlay')], [true, true, false]);
      for (let i = 0; i < 4; i++) await app.page.keyboard.press('Tab');
      assert.equal(await app.page.evaluate(() => !!document.activeElement?.closest('.app-view, .app-footer')), false);
      assert.equal((await styleOf(app, '.update-overlay', ['background-color']))['background-color'], 'rgb(0, 19, 56)');
      const logo = app.page.locator('.update-overlay img');
      assert.equal(await logo.getAttribute('src'), '/header-white.svg');
      assert.equal((await logo.boundingBox()).height, 64);

      await app.emit('update-progress', 40);
      await app.page.locator('.update-percent', { hasText: '40%' }).waitFor();
      assert.equal(await app.page.locator('.update-bar-fill').evaluate((el) => el.style.width), '40%');
      await sleep(400);
      await shot(app, 'update-progress');

      installs[0].reject(new Error('signature mismatch'));
      await app.page.locator('.update-failed').waitFor();
      assert.equal(await text(app, '.update-failed b'), 'Update Failed');
      assert.ok(app.logs.some((l) => l.startsWith('error: Auto update failed:')), app.logs.join('\n'));
      assert.equal(app.named('install_update').length, 1, 'one install per announcement');
      await shot(app, 'update-failed');

      await app.page.getByRole('button', { name: 'Retry Update' }).click();
      await app.waitForCall('install_update', 2);
      assert.equal(await text(app, '.update-percent'), '40%', 'keeps the last progress');
      assert.equal(await text(app, '.update-phase'), 'Downloading assets...');
      installs[1].reject(new Error('network down'));
      await app.page.locator('.update-failed').waitFor();
      assert.ok(app.logs.some((l) => l.startsWith('error: Update retry failed:')));

      await app.page.getByRole('button', { name: 'Retry Update' }).click();
      await app.waitForCall('install_update', 3);
      await app.emit('update-progress', 100);
      await app.page.locator('.update-phase', { hasText: 'Installing...' }).waitFor();
      assert.equal(await text(app, '.update-finalizing'), 'Finalizing installation and restarting...');
      assert.equal(await app.page.locator('.update-failed').count(), 0);
      assert.equal(await app.page.locator('.update-go-on').count(), 0, 'once the package is in, it is too late');
      assert.equal(app.named('install_update').length, 3);
      assert.equal(app.named('stop_tracking').length, 0, 'the session is left to the installer');
    } finally {
      await app.close();
    }
  });

  it('after a failed install the member goes on working; the same release is not shown again', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    const installs = [];
    const app = await openWindow(bench, {
      storage: { norvanta_consent_v1: 'true' },
      answers: { install_update: () => new Promise((resolve, reject) => installs.push({ resolve, reject })) },
    });
    try {
      await startTracking(app, m);
      await app.emit('update-available', { available: true, version: '2.1.0', notes: null });
      await app.waitForCall('install_update');
      await app.emit('update-progress', 30);
      installs[0].reject('the installer exited with status 126');
      const goOn = app.page.getByRole('button', { name: 'Continue Without Updating' });
      await goOn.waitFor();
      assert.equal(await text(app, '.update-failed b'), 'Update Failed');
      assert.equal(await app.page.getByRole('button', { name: 'Retry Update' }).count(), 1);
      await shot(app, 'update-failed-go-on');

      await goOn.click();
      await app.page.locator('.update-overlay').waitFor({ state: 'detached' });
      assert.equal(await app.page.$eval('.action-stop', (el) => el.closest('[inert]') !== null), false, 'nothing stays inert');
      assert.equal(app.named('stop_tracking').length, 0, 'the session goes on');

      // The same release announced again in this run is left aside; another one is offered.
      await app.emit('update-available', { available: true, version: '2.1.0', notes: null });
      await sleep(300);
      assert.equal(await app.page.locator('.update-overlay').count(), 0);
      assert.equal(app.named('install_update').length, 1);
      await app.emit('update-available', { available: true, version: '2.2.0', notes: null });
      await app.page.locator('.update-overlay').waitFor();
      await app.waitForCall('install_update', 2);
      assert.equal(await text(app, '.update-percent'), '0%', 'a new release starts from nothing');
      assert.equal(app.named('cancel_update').length, 0, 'nothing ran when the member went on');
    } finally {
      await app.close();
    }
  });

  it('a slow download can be left: the install is dropped and the tracked session goes on', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'] });
    const installs = [];
    const app = await openWindow(bench, {
      storage: { norvanta_consent_v1: 'true' },
      answers: { install_update: () => new Promise((resolve, reject) => installs.push({ resolve, reject })) },
    });
    try {
      await startTracking(app, m);
      await app.emit('update-available', { available: true, version: '2.1.0', notes: null });
      await app.waitForCall('install_update');
      await app.emit('update-progress', 12);
      await app.page.locator('.update-percent', { hasText: '12%' }).waitFor();
      assert.equal(await app.page.locator('.update-failed').count(), 0);
      await shot(app, 'update-downloading-go-on');

      await app.page.getByRole('button', { name: 'Continue Without Updating' }).click();
      await app.page.locator('.update-overlay').waitFor({ state: 'detached' });
      await app.waitForCall('cancel_update');
      // The native side then ends the download and answers the install with its reason.
      installs[0].reject('the update was put aside');
      await app.emit('update-progress', 13);
      await app.page.locator('.action-stop').waitFor();
      assert.equal(await app.page.$eval('.action-stop', (el) => el.closest('[inert]') !== null), false, 'nothing stays inert');
      assert.equal(app.named('stop_tracking').length, 0, 'the session goes on');
      assert.equal(app.named('pause_tracking').length, 0);
      assert.equal(app.named('install_update').length, 1);
      assert.equal(app.named('cancel_update').length, 1);
      await app.emit('update-available', { available: true, version: '2.1.0', notes: null });
      await sleep(300);
      assert.equal(await app.page.locator('.update-overlay').count(), 0, 'the release is left for the next start');
    } finally {
      await app.close();
    }
  });

  it('over the away overlay: Enter and Space work its buttons, not the away overlay behind it', async () => {
    const m = await makeMember(bench.backend, { projects: ['Alpha'], member: { idle_limit: 2, keep_idle_mode: 'prompt' } });
    const app = await openWindow(bench, {
      storage: { norvanta_consent_v1: 'true' },
      answers: { install_update: () => ({ reject: 'network down' }) },
    });
    try {
      const sid = await startTracking(app, m);
      await waitFor(async () => (await app.listeners('tracking-sample')) > 0, { what: 'sample listener' });
      const t0 = Date.now() - 3 * 60_000;
      for (let i = 0; i < 2; i++) await app.emit('tracking-sample', sample(sid, sampleTime(t0 + i * 60_000), 'idle'));
      await app.page.locator('.idle-popup-card').waitFor();

      await app.emit('update-available', { available: true, version: '2.1.0', notes: null });
      const retry = app.page.getByRole('button', { name: 'Retry Update' });
      await retry.waitFor();
      await app.page.keyboard.press('Enter');
      await app.page.keyboard.press('Space');
      await sleep(300);
      assert.equal(app.named('resume_tracking').length, 0, 'the session stays paused behind the update');
      assert.equal(await app.page.locator('.idle-popup-card').count(), 1);

      await retry.focus();
      await app.page.keyboard.press('Enter');
      await app.waitForCall('install_update', 2);
      await retry.focus();
      await app.page.keyboard.press('Space');
      await app.waitForCall('install_update', 3);
      assert.equal(app.named('resume_tracking').length, 0);
    } finally {
      await app.close();
    }
  });

  it('an announcement without a version shows "new version" and waits for a retry', async () => {
    const app = await openWindow(bench, { answers: { install_update: () => new Promise(() => {}) } });
    try {
      await waitFor(async () => (await app.listeners('update-available')) === 1, { what: 'update listener' });
      await app.emit('update-available', { available: true });
      await app.page.locator('.update-failed').waitFor();
      assert.equal(await text(app, '.update-line'), 'Installing Version new version — Please do not close the application.');
      await sleep(300);
      assert.equal(app.named('install_update').length, 0);
      await app.page.getByRole('button', { name: 'Retry Update' }).click();
      await app.waitForCall('install_update');
      await app.page.locator('.update-progress').waitFor();
    } finally {
      await app.close();
    }
  });
});
