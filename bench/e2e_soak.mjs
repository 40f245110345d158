// A tracked session of ten minutes (the real one-minute sampling) on the end-to-end setup, measuring the
// resident memory and CPU of the program's whole process tree (the program and WebKit's processes).
// Run by hand, not by ./test:
//   VELGROVE_E2E_BUILD=$PWD/build-soak tests/e2e/run bench/e2e_soak.mjs   (VELGROVE_SOAK_SECONDS=600 by default)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { App, makeMember, sessionsOf, samplesOf, waitFor, sleep } from '../tests/e2e/harness.mjs';

const SECONDS = Number(process.env.VELGROVE_SOAK_SECONDS || 600);
const TICK = 100; // clock ticks per second on Linux

function children() {
  const map = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(entry));
    } catch {}
  }
  return map;
}

function tree(root) {
  const kids = children();
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const c of kids.get(pid) ?? []) walk(c);
  };
  walk(root);
  return out;
}

function measure(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cpu = Number(fields[11]) + Number(fields[12]); // utime + stime
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(status.match(/VmRSS:\s+(\d+)/)?.[1] ?? 0);
    const pss = Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/Pss:\s+(\d+)/)?.[1] ?? 0);
    return { pid, name, cpu, rss, pss };
  } catch {
    return null;
  }
}

const mb = (kb) => (kb / 1024).toFixed(1);

test(`a ${SECONDS} s tracked session: memory and CPU of the process tree`, { timeout: (SECONDS + 180) * 1000 }, async (t) => {
  const member = await makeMember();
  // The release sampling interval: one sample a minute.
  // VELGROVE_SOAK_COMPOSITING=1 keeps WebKit's accelerated compositing (software GL under Xvfb).
  const env = { VELGROVE_TEST_SAMPLE_INTERVAL_MS: '' };
  if (process.env.VELGROVE_SOAK_COMPOSITING === '1') env.WEBKIT_DISABLE_COMPOSITING_MODE = '0';
  const app = await new App({ env }).start();
  t.after(() => app.close());
  await app.signIn(member.email);
  await app.startFirstProject();
  const [session] = await waitFor(async () => sessionsOf(member.memberId).then((r) => (r.length ? r : null)), { what: 'the session' });

  const root = app.pid;
  const first = new Map(tree(root).map((p) => [p, measure(p)]).filter(([, m]) => m));
  const started = Date.now();
  const readings = [];
  let last = first;
  while (Date.now() - started < SECONDS * 1000) {
    // Someone at work: a few keys and clicks every 20 s.
    await app.input({ keys: 'soak', clicks: 2 });
    await sleep(Math.min(20_000, SECONDS * 1000 - (Date.now() - started)));
    last = new Map(tree(root).map((p) => [p, measure(p)]).filter(([, m]) => m));
    readings.push({
      rss: [...last.values()].reduce((n, m) => n + m.rss, 0),
      pss: [...last.values()].reduce((n, m) => n + m.pss, 0),
    });
  }
  const elapsed = (Date.now() - started) / 1000;
  const cpuTicks = [...last.values()].reduce((n, m) => n + m.cpu - (first.get(m.pid)?.cpu ?? 0), 0);
  await app.stopSession();
  const samples = await samplesOf(session.id);

  const rss = readings.map((r) => r.rss);
  const pss = readings.map((r) => r.pss);
  const avg = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const lines = [
    `tracked for ${elapsed.toFixed(0)} s, ${samples.length} samples delivered, ${last.size} processes`,
    `resident (RSS, sum over the tree): start ${mb(rss[0])} MB, mean ${mb(avg(rss))} MB, max ${mb(Math.max(...rss))} MB, end ${mb(rss.at(-1))} MB`,
    `proportional (PSS, sum over the tree): mean ${mb(avg(pss))} MB, max ${mb(Math.max(...pss))} MB`,
    `CPU: ${(cpuTicks / TICK).toFixed(2)} s over ${elapsed.toFixed(0)} s = ${((100 * cpuTicks) / TICK / elapsed).toFixed(2)} % of one core`,
    ...[...last.values()].map(
      (m) => `  ${m.name.padEnd(22)} rss ${mb(m.rss).padStart(7)} MB  pss ${mb(m.pss).padStart(7)} MB  cpu ${((m.cpu - (first.get(m.pid)?.cpu ?? 0)) / TICK).toFixed(2)} s`,
    ),
  ];
  for (const l of lines) console.log(l);
  assert.ok(samples.length >= Math.floor(SECONDS / 60) - 1, 'the session kept sampling');
});
