// The accelerated soak: a tracked session of VELGROVE_SOAK_SAMPLES samples (480 by default) at the test
// sampling interval of 1 s, eight hours of one-a-minute sampling, on the end-to-end setup. Reports RSS, PSS
// and USS of every process of the program's tree (the program, WebKit's web and network processes) at the start,
// after the first 60 samples and at the end, the growth between the last two, and the CPU it all took.
// Run by hand (bench/idle-cost runs it too), not by ./test:
//   VELGROVE_E2E_BUILD=$PWD/build-soak tests/e2e/run bench/e2e_soak.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, makeMember, sessionsOf, samplesOf, waitFor, sleep } from '../tests/e2e/harness.mjs';
import { TICK, mb, snapshot, sum } from './proc_tree.mjs';

const SAMPLES = Number(process.env.VELGROVE_SOAK_SAMPLES || 480);
const WARMUP = 60;

test(`${SAMPLES} samples at 1 s: memory of each process of the tree`, { timeout: (SAMPLES * 2 + 180) * 1000 }, async (t) => {
  // Samples are a second apart, so ten quiet seconds would count as away: keep idle handling out of it.
  const member = await makeMember({ member: { idle_enabled: false } });
  const app = await new App({ env: { VELGROVE_TEST_SAMPLE_INTERVAL_MS: '1000' } }).start();
  t.after(() => app.close());
  await app.signIn(member.email);
  await app.recordEvents(['tracking-sample']);
  await app.startFirstProject();
  const [session] = await waitFor(async () => sessionsOf(member.memberId).then((r) => (r.length ? r : null)), { what: 'the session' });
  const taken = () => app.exec('return window.__e2e["tracking-sample"].length');

  const root = app.pid;
  const start = snapshot(root);
  const started = Date.now();
  let warm = null;
  let lastInput = 0;
  for (let n = 0; n < SAMPLES; n = await taken()) {
    if (!warm && n >= WARMUP) warm = snapshot(root);
    // Someone at work: a few keys and clicks every 5 s.
    if (Date.now() - lastInput > 5_000) {
      await app.input({ keys: 'soak', clicks: 2 });
      lastInput = Date.now();
    }
    await sleep(1000);
    assert.ok(Date.now() - started < SAMPLES * 2000, `only ${n} samples after ${(Date.now() - started) / 1000} s`);
  }
  const end = snapshot(root);
  const elapsed = (Date.now() - started) / 1000;
  await app.stopSession();
  const delivered = await waitFor(async () => {
    const rows = await samplesOf(session.id);
    return rows.length >= SAMPLES ? rows : null;
  }, { what: 'every sample delivered', timeout: 60_000 });

  const cpuTicks = [...end.values()].reduce((n, m) => n + m.cpu - (start.get(m.pid)?.cpu ?? m.cpu), 0);
  console.log(`${SAMPLES} samples taken in ${elapsed.toFixed(0)} s, ${delivered.length} delivered; CPU of the tree ${((100 * cpuTicks) / TICK / elapsed).toFixed(2)} % of one core`);
  const head = (k) => `${`${k} MB: start`.padStart(14)} ${`after ${WARMUP}`.padStart(9)} ${'end'.padStart(7)} ${'growth'.padStart(7)}`;
  console.log(`  ${'process'.padEnd(22)} ${head('RSS')}   ${head('PSS')}   ${head('USS')}`);
  const line = (name, a, w, e) => {
    const cols = (k) => `${mb(a[k]).padStart(14)} ${mb(w[k]).padStart(9)} ${mb(e[k]).padStart(7)} ${mb(e[k] - w[k]).padStart(7)}`;
    console.log(`  ${name.padEnd(22)} ${cols('rss')}   ${cols('pss')}   ${cols('uss')}`);
  };
  for (const [pid, e] of end) {
    if (start.has(pid) && warm.has(pid)) line(e.name, start.get(pid), warm.get(pid), e);
  }
  const whole = (m) => ({ rss: sum(m, 'rss'), pss: sum(m, 'pss'), uss: sum(m, 'uss') });
  line('whole tree', whole(start), whole(warm), whole(end));
});
