// A member signs in, tracks on a "Premium" project with real input, and stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, PROGRAM_VERSION, coverWindow, sql, sessionsOf, samplesOf, secondOf, waitFor, sleep } from './harness.mjs';

test('a tracked session holds samples with input, application and title, screenshots, and is closed by stop', async (t) => {
  const [member] = await sql(
    `select m.id, m.email from public.members m join public.organizations o on o.id = m.organization_id
      where m.email = 'premium.member@demo.velgrove.test' and o.plan_type = 'Premium'`,
  );
  assert.ok(member, 'the demo data has the premium member');
  const app = await new App().start();
  t.after(() => app.close());
  await app.recordEvents();
  await app.signIn(member.email);
  await app.startFirstProject();

  const [session] = await waitFor(async () => (await sessionsOf(member.id)).filter((s) => !s.ended_at), {
    what: 'an open session',
  });
  assert.equal(session.app_version, PROGRAM_VERSION);

  // Real input while another program is in front: letters typed into it, clicks on it.
  const cover = coverWindow();
  t.after(() => cover.close());
  await cover.ready;
  for (let i = 0; i < 3; ++i) {
    await app.input({ keys: 'velgrove', clicks: 2 });
    await sleep(700);
  }
  // Every press is counted into a sample within a second.
  await waitFor(async () => {
    const emitted = await app.events('tracking-sample');
    const sum = (k) => emitted.reduce((n, s) => n + s[k], 0);
    return sum('mouse_clicks') >= 6 && sum('key_presses') >= 24;
  }, { what: 'samples holding all clicks and key presses' });
  // The member comes back to the window to stop: while it is covered the page is hidden and draws nothing.
  cover.close();
  await app.stopSession();

  const [closed] = await sessionsOf(member.id);
  assert.equal(closed.id, session.id);
  assert.ok(closed.ended_at, 'stop closes the session');

  const emitted = await app.events('tracking-sample');
  const stored = await waitFor(async () => {
    const rows = await samplesOf(session.id);
    return rows.length >= emitted.length ? rows : null;
  }, { what: 'every emitted sample in the backend' });
  assert.deepEqual(stored.map((s) => s.at), emitted.map((s) => secondOf(s.recorded_at)), 'each emitted sample stored once');
  assert.ok(stored.reduce((n, s) => n + s.mouse_clicks, 0) >= 6, 'clicks counted');
  assert.ok(stored.reduce((n, s) => n + s.key_presses, 0) >= 24, 'key presses counted');
  assert.ok(stored.some((s) => s.activity_percent > 0), 'activity measured');
  t.diagnostic(`samples: ${JSON.stringify(stored)}`);
  const probed = stored.filter((s) => s.window_title === 'Quarterly report - e2e cover');
  assert.ok(probed.length > 0, 'the title of the program in front is recorded');
  assert.ok(probed.every((s) => /python/i.test(s.app_name)), 'with its application');

  // The member sees the tracked minutes in today's figure (samples count once per minute).
  const minutesTracked = new Set(stored.map((r) => r.at.slice(0, 16))).size;
  let shown = '';
  await waitFor(async () => {
    shown = await app.exec(`return document.querySelector('.stats-hero-value')?.textContent ?? ''`);
    const minutes = /^(\d+)m$/.exec(shown);
    return minutes && Number(minutes[1]) === minutesTracked;
  }, { what: "today's figure", timeout: 20_000 }).catch((e) => {
    throw new Error(`${e.message}: today shows ${shown}`);
  });

  // The page's realtime channels reach the local backend too (its address is allowed for ws://):
  // a task given to the member meanwhile shows up without a reload.
  await sql(
    `insert into public.todos (organization_id, assignee_id, title)
     select organization_id, id, 'Check the end-to-end run' from public.members where id = $1`,
    [member.id],
  );
  await waitFor(() => app.exec(`return document.body.textContent.includes('Check the end-to-end run')`), {
    what: 'the new task through the realtime channel',
  });

  // Screenshots at start and at stop, each record pointing at a stored object.
  const shots = await waitFor(async () => {
    const rows = await sql(`select file_url from public.screenshots where session_id = $1`, [session.id]);
    return rows.length >= 2 ? rows : null;
  }, { what: 'the start and stop screenshots' });
  const objects = await sql(`select name from storage.objects where bucket_id = 'screenshots'`);
  for (const shot of shots) {
    assert.ok(objects.some((o) => shot.file_url.includes(o.name)), `${shot.file_url} is stored`);
  }
});
