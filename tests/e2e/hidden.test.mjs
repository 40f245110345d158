// The window minimised for longer than an access token lives: the page keeps the token fresh and hands
// it over while hidden, so samples, screenshots and the stop still reach the backend, while nothing on
// screen is redrawn until the window shows again. The realtime
// service is out of reach meanwhile (its socket's heartbeat would otherwise refresh the token on the
// side), as behind a proxy that does not pass websockets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, control, makeMember, sessionsOf, sql, waitFor, sleep, xdotool } from './harness.mjs';

const TOKEN_SECONDS = 45;

test('minimised past a token lifetime: samples, screenshots and the stop keep arriving', async (t) => {
  await control('POST', 'auth', { access_token_seconds: TOKEN_SECONDS });
  t.after(() => control('POST', 'auth', { access_token_seconds: 3600 }));
  await control('POST', 'fault', { mode: 'error', status: 502, paths: '/realtime/v1' });
  t.after(() => control('POST', 'fault', { mode: 'none' }));
  // Nobody touches anything meanwhile, and with samples every second the idle limit would pause the session.
  const member = await makeMember({ plan: 'Premium', member: { idle_enabled: false } });
  const app = await new App().start();
  t.after(() => app.close());
  await app.signIn(member.email);
  await app.startFirstProject();
  const startedAt = Date.now();
  const [session] = await waitFor(async () => (await sessionsOf(member.memberId)).filter((s) => !s.ended_at), {
    what: 'an open session',
  });

  // Unmapping the window from outside is what minimising does; GTK then marks it iconified and WebKit
  // marks the page hidden.
  const win = await app.window();
  await xdotool('windowunmap', win);
  t.after(() => xdotool('windowmap', win).catch(() => {}));
  await waitFor(() => app.exec('return document.visibilityState === "hidden"'), { what: 'the page hidden' }).catch(async (e) => {
    const mapped = (await xdotool('search', '--onlyvisible', '--pid', app.pid, '--name', '^Velgrove$').catch(() => '')).includes(String(Number(win)));
    throw new Error(`${e.message}; the window is ${mapped ? 'still' : 'no longer'} mapped; program log: ${app.log().slice(-3000)}`);
  });
  const [{ hidden_at: hiddenAt }] = await sql(`select now() as hidden_at`);

  await sleep(TOKEN_SECONDS * 1000 + 20_000);
  const recent = async () =>
    (await sql(`select count(*)::int as n from public.activity_samples where session_id = $1 and recorded_at > now() - interval '10 seconds'`, [
      session.id,
    ]))[0].n;
  await waitFor(async () => (await recent()) > 0, { what: 'samples of the last seconds delivered', timeout: 10_000 }).catch(async (e) => {
    const [got] = await sql(
      `select count(*)::int as n, max(recorded_at) as latest, now() as now from public.activity_samples where session_id = $1`,
      [session.id],
    );
    throw new Error(`${e.message}; hidden at ${hiddenAt}, stored ${JSON.stringify(got)}; program log: ${app.log().slice(-3000)}`);
  });
  assert.equal(await app.exec('return document.visibilityState'), 'hidden', 'still hidden');

  // Nothing on screen moves while hidden, and the counter is right again the moment the window shows.
  const counter = () => app.exec(`return document.querySelector('.timer-display').textContent`);
  const frozen = await counter();
  await sleep(3000);
  assert.equal(await counter(), frozen, 'the counter stands still while hidden');
  await xdotool('windowmap', win);
  await waitFor(() => app.exec('return document.visibilityState === "visible"'), { what: 'the page shown' });
  const seconds = (text) => text.split(':').reduce((n, part) => n * 60 + Number(part), 0);
  await waitFor(async () => Math.abs(seconds(await counter()) - (Date.now() - startedAt) / 1000) <= 3, {
    what: 'the counter up to date once shown',
    timeout: 1500,
  }).catch(async (e) => {
    throw new Error(`${e.message}: it shows ${await counter()} ${Math.round((Date.now() - startedAt) / 1000)} s after the start`);
  });
  await xdotool('windowunmap', win);
  await waitFor(() => app.exec('return document.visibilityState === "hidden"'), { what: 'the page hidden again' });

  // Stopped while still hidden: the stop and its screenshot go out with a fresh token.
  await app.exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Stop Session')).click(); return true;`);
  await waitFor(async () => (await sessionsOf(member.memberId)).every((s) => s.ended_at), {
    what: 'the session closed on the backend',
    timeout: 20_000,
  });
  await waitFor(
    async () => (await sql(`select 1 from public.screenshots where session_id = $1 and recorded_at > $2`, [session.id, hiddenAt])).length > 0,
    { what: 'a screenshot taken while hidden stored', timeout: 20_000 },
  );
});
