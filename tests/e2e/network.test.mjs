// The backend out of reach, as a member sees it: a start whose project lookup cannot be made says the
// network failed (not that the account lacks an organisation); the footer turns offline during an
// outage and back after it without a click; and a program minimised after a stop made during an
// outage longer than a token lives still delivers the kept stop and its backlog while minimised.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, control, makeMember, samplesOf, sessionsOf, waitFor, xdotool, backendUp } from './harness.mjs';

const NETWORK = 'Network error: Unable to reach the server. Please check your internet connection.';
const OFFLINE = 'Offline - Waiting for connection';
const TOKEN_SECONDS = 45;

const footer = (app) => app.exec(`return document.querySelector('.footer-sync-label')?.textContent ?? ''`);

test('a start whose project lookup cannot be made shows the network message and the footer offline', async (t) => {
  const member = await makeMember();
  const app = await new App().start();
  t.after(() => app.close());
  await app.signIn(member.email);
  // Only the native side's lookup fails: the connection is dropped without an answer.
  await control('POST', 'fault', { mode: 'reset', paths: '/rest/v1/projects' });
  t.after(() => control('POST', 'fault', { mode: 'none' }));
  await app.click('.project-card');
  // Consent is asked before the first start; the tracker then shows at once and goes again.
  const seen = await waitFor(
    () =>
      app.exec(`const consent = [...document.querySelectorAll('button')].find((e) => e.textContent.includes('I Understand'));
                if (consent) consent.click();
                const a = document.querySelector('.alert-warning');
                const f = document.querySelector('.footer-sync-label');
                return a && f ? [a.textContent.trim(), f.textContent.trim()] : null;`),
    { what: 'the start refused' },
  );
  assert.deepEqual(seen, [NETWORK, OFFLINE]);
  assert.match(app.log(), /Organization lookup FAILED for project .*transport error/);
  assert.deepEqual(await sessionsOf(member.memberId), [], 'no session was opened');
});

test('an outage longer than a token lives: the footer follows it, and a minimised program delivers its kept stop', async (t) => {
  await control('POST', 'auth', { access_token_seconds: TOKEN_SECONDS });
  t.after(() => control('POST', 'auth', { access_token_seconds: 3600 }));
  // The realtime socket's heartbeat would refresh the token on the side; behind a proxy it is not there.
  await control('POST', 'fault', { mode: 'error', status: 502, paths: '/realtime/v1' });
  t.after(() => control('POST', 'fault', { mode: 'none' }));
  const member = await makeMember({ plan: 'Basic', member: { idle_enabled: false } });
  const app = await new App().start();
  t.after(() => app.close());
  await app.signIn(member.email);
  await app.startFirstProject();
  const [session] = await waitFor(async () => (await sessionsOf(member.memberId)).filter((s) => !s.ended_at), {
    what: 'an open session',
  });
  await waitFor(async () => (await samplesOf(session.id)).length >= 1, { what: 'a delivered sample' });
  await waitFor(async () => (await footer(app)).startsWith('Synced at'), { what: 'the footer synced' });

  // Longer than the token handed over before it lives, and than the backend library's own retries of a
  // refresh begun before the window is minimised (they give up 30 s after they began).
  const outage = 85_000;
  await control('POST', 'fault', { mode: 'refuse', durationMs: outage });
  const downAt = Date.now();
  await waitFor(async () => !(await backendUp()), { what: 'the backend to go away' });
  await waitFor(async () => (await footer(app)) === OFFLINE, { what: 'the footer offline', timeout: 45_000 });
  assert.ok(Date.now() - downAt < 60_000, 'offline within a minute');

  await app.stopSession();
  assert.deepEqual((await app.cache('select session_id from pending_session_stops')).map((p) => p.session_id), [session.id]);
  const win = await app.window();
  await xdotool('windowunmap', win);
  t.after(() => xdotool('windowmap', win).catch(() => {}));
  await waitFor(() => app.exec('return document.visibilityState === "hidden"'), { what: 'the page hidden' });

  await waitFor(backendUp, { what: 'the backend to come back', timeout: outage + 15_000 });
  const upAt = Date.now();
  // Minimised and not tracking: the page refreshes the token and hands it over, the native side delivers.
  await waitFor(async () => (await sessionsOf(member.memberId)).every((s) => s.ended_at), {
    what: 'the kept stop delivered while minimised',
    // the library waits a minute after a failed refresh before it tries again
    timeout: 120_000,
    every: 500,
  }).catch((e) => {
    throw new Error(`${e.message}; program log: ${app.log().slice(-3000)}`);
  });
  await waitFor(async () => (await app.cache('select id from activity_samples where synced = 0')).length === 0, {
    what: 'the cached samples delivered',
    timeout: 35_000,
  });
  assert.equal(await app.exec('return document.visibilityState'), 'hidden', 'still minimised');

  await xdotool('windowmap', win);
  await waitFor(() => app.exec('return document.visibilityState === "visible"'), { what: 'the page shown' });
  await waitFor(async () => (await footer(app)).startsWith('Synced at'), { what: 'the footer back online', timeout: 60_000 });
  assert.ok(Date.now() - upAt < 180_000);
});
