// What Velgrove costs while it is left running, side by side on one display: CPU (% of one core, per
// process, over a window of seconds) and memory (RSS and PSS per process, once loaded) of the release
// program's whole process tree on the sign-in screen, while tracking, and with its window unmapped, and of
// a bare WebKitGTK window showing a static page. Started by bench/idle-cost, which builds what it needs;
// the environment names the release program (VELGROVE_IDLE_RELEASE_PROGRAM), the same build with test
// settings on for the rows under WebDriver (VELGROVE_E2E_PROGRAM; a release build refuses --automation), the
// bare window (VELGROVE_BARE_WEBVIEW), the backend (VELGROVE_E2E_BACKEND), the X server's pid
// (VELGROVE_XSERVER_PID, optional), the window of each figure in seconds (VELGROVE_IDLE_SECONDS, 60 by
// default) and the rows to run (VELGROVE_IDLE_ROWS: a
// comma-separated list of bare,bare-nocomp,signin,signin-automation,tracking; all by default).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { App, PROGRAM, WORK, backend, sleep, waitFor, xdotool } from '../tests/e2e/harness.mjs';
import { TICK, machineBusy, mb, measure, snapshot, sum } from './proc_tree.mjs';

const SECONDS = Number(process.env.VELGROVE_IDLE_SECONDS || 60);
const SETTLE_MS = 10_000; // after the page has loaded, before memory is read and CPU counted
const ROWS = (process.env.VELGROVE_IDLE_ROWS || 'bare,bare-nocomp,signin,signin-automation,tracking').split(',');
const XSERVER = Number(process.env.VELGROVE_XSERVER_PID || 0);
const DEMO_MEMBER = 'premium.member@demo.velgrove.test';
const RELEASE_PROGRAM = process.env.VELGROVE_IDLE_RELEASE_PROGRAM || PROGRAM;

const results = [];

/** CPU ticks the X server has used so far, or null when its pid is not known. */
const xserverTicks = () => (XSERVER ? (measure(XSERVER)?.cpu ?? null) : null);

/** Memory once loaded, then CPU of every process of the tree over SECONDS, with what the rest of the machine did meanwhile. */
async function figure(label, root) {
  const loaded = snapshot(root);
  const busy0 = machineBusy();
  const x0 = xserverTicks();
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const after = snapshot(root);
  const elapsed = (Date.now() - t0) / 1000;
  const busy = machineBusy() - busy0;
  const x = x0 === null ? null : xserverTicks() - x0;
  const pct = (ticks) => (100 * ticks) / TICK / elapsed;
  const processes = [...loaded.values()].map((m) => ({
    name: m.name,
    cpu: pct((after.get(m.pid)?.cpu ?? m.cpu) - m.cpu),
    rss: m.rss,
    pss: m.pss,
    uss: m.uss,
  }));
  const treeTicks = [...loaded.values()].reduce((n, m) => n + (after.get(m.pid)?.cpu ?? m.cpu) - m.cpu, 0);
  const row = {
    label,
    elapsed,
    processes,
    cpu: pct(treeTicks),
    rss: sum(loaded, 'rss'),
    pss: sum(loaded, 'pss'),
    uss: sum(loaded, 'uss'),
    xserver: x === null ? null : pct(x),
    others: (busy - treeTicks - (x ?? 0)) / TICK / elapsed, // cores busy with everything else
    load: readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
  };
  results.push(row);
  print(row);
  return row;
}

function print(row) {
  console.log(`\n${row.label} (${row.elapsed.toFixed(0)} s; rest of the machine ${row.others.toFixed(2)} cores busy, load ${row.load})`);
  console.log(`  ${'process'.padEnd(22)} ${'CPU %'.padStart(7)} ${'RSS MB'.padStart(8)} ${'PSS MB'.padStart(8)} ${'USS MB'.padStart(8)}`);
  const line = (name, p) =>
    console.log(`  ${name.padEnd(22)} ${p.cpu.toFixed(2).padStart(7)} ${mb(p.rss).padStart(8)} ${mb(p.pss).padStart(8)} ${mb(p.uss).padStart(8)}`);
  for (const p of row.processes) line(p.name, p);
  line('whole tree', row);
  if (row.xserver !== null) console.log(`  ${'(X server)'.padEnd(22)} ${row.xserver.toFixed(2).padStart(7)}`);
}

/** A child process whose standard output is read line by line. */
function start(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.on('data', () => {});
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  return { child, lines, stop: () => new Promise((r) => (child.exitCode !== null ? r() : (child.once('exit', r), child.kill('SIGKILL')))) };
}

/** The environment ./run gives the program: the desktop's own, the backend's address and key, nothing else of ours. */
function memberEnv(home) {
  const env = {};
  for (const k of ['PATH', 'DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'LANG', 'USER', 'LOGNAME', 'SHELL']) {
    if (process.env[k]) env[k] = process.env[k];
  }
  return {
    ...env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
    VITE_SUPABASE_URL: backend.url,
    VITE_SUPABASE_ANON_KEY: backend.anonKey,
  };
}

function home() {
  const dir = mkdtempSync(join(WORK, 'idle-home-'));
  for (const d of ['data', 'cache', 'config', 'runtime']) mkdirSync(join(dir, d), { mode: 0o700 });
  return dir;
}

async function windowOf(pid, name) {
  return waitFor(
    async () => (await xdotool('search', '--onlyvisible', '--pid', pid, '--name', name).catch(() => '')).split('\n').filter(Boolean)[0],
    { what: `the window of ${pid}`, timeout: 30_000 },
  );
}

async function bare(label, args) {
  const h = home();
  const p = start(process.env.VELGROVE_BARE_WEBVIEW, args, memberEnv(h));
  try {
    await waitFor(() => p.lines.includes('LOADED'), { what: 'the bare page', timeout: 30_000 });
    await sleep(SETTLE_MS);
    await figure(label, p.child.pid);
  } finally {
    await p.stop();
  }
}

async function signIn() {
  const h = home();
  const p = start(RELEASE_PROGRAM, [], memberEnv(h));
  try {
    await windowOf(p.child.pid, '^Velgrove$');
    await sleep(SETTLE_MS);
    await figure('sign-in screen, started as ./run starts it', p.child.pid);
  } finally {
    await p.stop();
  }
}

async function underDriver({ track }) {
  const app = await new App({ testSettings: false }).start();
  try {
    await sleep(SETTLE_MS);
    await figure('sign-in screen, under WebDriver (--automation)', app.pid);
    if (!track) return;
    await app.signIn(DEMO_MEMBER);
    await app.startFirstProject();
    await waitFor(() => app.visible('.status-live'), { what: 'the live status' });
    await sleep(SETTLE_MS);
    await figure('tracker screen while tracking (live dot and timer running)', app.pid);
    const win = await app.window();
    await xdotool('windowunmap', win);
    await sleep(SETTLE_MS);
    await figure('tracking, window unmapped', app.pid);
    const state = await app.exec('return document.visibilityState');
    console.log(`  the page's visibility state while unmapped: ${state}`);
    await xdotool('windowmap', win);
    await sleep(2000);
    await app.stopSession();
  } finally {
    await app.close();
  }
}

const steps = {
  bare: () => bare('bare WebKitGTK window, static page (WebKit defaults)', []),
  'bare-nocomp': () => bare('bare WebKitGTK window, static page, hardware acceleration "never"', ['--no-compositing']),
  signin: signIn,
  'signin-automation': () => (ROWS.includes('tracking') ? null : underDriver({ track: false })),
  tracking: () => underDriver({ track: true }),
};
for (const name of ROWS) {
  if (!steps[name]) throw new Error(`no row "${name}"`);
  await steps[name]();
  await sleep(2000);
}

console.log('\n| row | whole tree CPU % of one core (per process) | whole tree PSS MB (per process) | USS MB | X server CPU % | rest of machine, cores |');
console.log('|---|---|---|---|---|---|');
const short = (n) => n.replace(/^WebKitWebProces.*/, 'web').replace(/^WebKitNetworkPr.*/, 'network').replace(/^velgrove$|^bare_webview$/, 'program');
for (const r of results) {
  const cpu = r.processes.map((p) => `${short(p.name)} ${p.cpu.toFixed(1)}`).join(', ');
  const pss = r.processes.map((p) => `${short(p.name)} ${mb(p.pss)}`).join(', ');
  console.log(`| ${r.label} | ${r.cpu.toFixed(1)} (${cpu}) | ${mb(r.pss)} (${pss}) | ${mb(r.uss)} | ${r.xserver === null ? '—' : r.xserver.toFixed(1)} | ${r.others.toFixed(2)} |`);
}
process.exit(0);
