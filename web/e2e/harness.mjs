// Test bench for the built page: the local stand-in backend, a loopback
// server for the page (which also answers the IP-location lookup), a build of
// the page pointed at both, and Debian's chromium driven by playwright-core
// with a fake shell object that records every native command.
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStandin } from '../../backend/launch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = join(here, '..');

export const DEMO_PASSWORD = 'velgrove-demo';
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

function startPageServer() {
  const state = { root: null, csp: null, location: { city: 'Testville', country_name: 'Loopland' } };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/json/') {
      res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      return res.end(JSON.stringify(state.location));
    }
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(state.root, path);
    if (!file.startsWith(state.root) || !existsSync(file) || statSync(file).isDirectory()) file = join(state.root, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers = { 'content-type': type };
    if (type.startsWith('text/html')) headers['content-security-policy'] = state.csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, state, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

function buildPage(outDir, env) {
  const r = spawnSync(join(webDir, 'node_modules', '.bin', 'vite'), ['build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn', '--bypass-lock'], {
    cwd: webDir,
    env: { ...process.env, ...env },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`page build failed: ${r.stderr}${r.stdout}`);
}

/** Starts everything once for a test file. */
export async function startBench() {
  const page = await startPageServer();
  let backend;
  let browser;
  let outDir;
  const stop = async () => {
    await browser?.close().catch(() => {});
    await backend?.stop().catch(() => {});
    page.server.close();
    page.server.closeAllConnections?.();
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  };
  try {
    backend = await startStandin({ args: ['--page-origin', page.origin] });
    // Each bench builds its own copy: the backend's address is fixed at build time.
    outDir = mkdtempSync(join(tmpdir(), 'velgrove-web-dist-'));
    buildPage(outDir, {
      VITE_SUPABASE_URL: backend.url,
      VITE_SUPABASE_ANON_KEY: backend.anonKey,
      VITE_PORTAL_URL: backend.url,
      VITE_ACCOUNT_SERVICE_URL: backend.url,
      VITE_LOCATION_SERVICE_URL: page.origin,
    });
    page.state.root = outDir;
    const ws = backend.url.replace(/^http/, 'ws');
    page.state.csp =
      [
        "default-src 'self'",
        "script-src 'self'",
        `connect-src 'self' ${backend.url} ${ws} ${page.origin}`,
        "style-src 'self' 'unsafe-inline'",
        `img-src 'self' data: blob: ${backend.url}`,
        "font-src 'self' data:",
      ].join('; ') + ';';
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        '--disable-quic',
      ],
    });
  } catch (e) {
    await stop();
    throw e;
  }
  return { page, backend, browser, origin: page.origin, stop };
}

// The shell's global object as the page sees it; every call goes to the test.
const FAKE_SHELL = `
(() => {
  const listeners = {};
  let nextId = 0;
  window.__VELGROVE__ = {
    core: {
      invoke: (cmd, args) =>
        window.__velgroveNative(cmd, args === undefined ? null : args).then((r) => {
          if (r && 'reject' in r) throw r.reject;
          return r ? r.value : null;
        }),
    },
    event: {
      listen: (event, handler) => {
        (listeners[event] = listeners[event] || new Set()).add(handler);
        return Promise.resolve(() => listeners[event].delete(handler));
      },
    },
  };
  window.__velgroveListeners = (event) => (listeners[event] ? listeners[event].size : 0);
  window.__velgroveEmit = (event, payload) => {
    const hs = [...(listeners[event] || [])];
    for (const h of hs) h({ event, id: ++nextId, payload });
    return hs.length;
  };
})();
`;

/**
 * A fresh browser context with the fake shell. `answers[cmd]` may return a
 * value, or { reject } to reject; the default start_tracking opens a real
 * session on the stand-in with the token the page hands over, as the native
 * side does.
 */
export async function openApp(bench, { answers = {}, shell = true, storage } = {}) {
  const context = await bench.browser.newContext();
  const calls = [];
  const logs = [];
  const defaults = {
    start_tracking: async (args) => {
      const res = await fetch(`${bench.backend.url}/rest/v1/rpc/rpc_start_session`, {
        method: 'POST',
        headers: { apikey: bench.backend.anonKey, authorization: `Bearer ${args.token}`, 'content-type': 'application/json' },
        body: JSON.stringify({
          p_app_version: '2.0.57',
          p_ip_address: '127.0.0.1',
          p_organization_id: null,
          p_os_platform: 'linux',
          p_project_id: args.projectId,
          p_user_id: args.userId,
        }),
      });
      const text = await res.text();
      if (res.status >= 400) {
        let msg;
        try {
          msg = JSON.parse(text).message;
        } catch {
          msg = `Supabase error: ${text}`;
        }
        return { status: 'error', error: msg };
      }
      return { status: 'running', session_id: JSON.parse(text).id };
    },
    stop_tracking: () => ({ status: 'stopped' }),
    pause_tracking: () => ({ status: 'paused' }),
    resume_tracking: () => ({ status: 'running' }),
    sync_now: () => 'Sync triggered',
    get_location: () => 'Testville, Loopland',
    discard_idle_cache: () => 0,
  };
  if (shell) {
    await context.exposeFunction('__velgroveNative', async (cmd, args) => {
      const entry = { cmd, args, at: Date.now() };
      calls.push(entry);
      const fn = answers[cmd] ?? defaults[cmd];
      try {
        const out = fn ? await fn(args) : null;
        entry.result = out;
        if (out && typeof out === 'object' && 'reject' in out) return out;
        return { value: out ?? null };
      } catch (e) {
        return { reject: String(e?.message ?? e) };
      }
    });
    await context.addInitScript(FAKE_SHELL);
  }
  if (storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  page.on('console', (m) => logs.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => logs.push(`pageerror: ${e.message}`));
  await page.goto(bench.origin + '/');
  const app = {
    context,
    page,
    calls,
    logs,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__velgroveEmit(e, p), [event, payload]),
    listeners: (event) => page.evaluate((e) => window.__velgroveListeners(e), event),
    async waitForCall(cmd, count = 1, timeout = 10_000) {
      const end = Date.now() + timeout;
      while (calls.filter((c) => c.cmd === cmd).length < count) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${count} x ${cmd}; saw ${calls.map((c) => c.cmd).join(', ')}`);
        await sleep(25);
      }
      return calls.filter((c) => c.cmd === cmd);
    },
    async signIn(email, password = DEMO_PASSWORD, { remember = true } = {}) {
      await page.fill('input[type=email]', email);
      await page.fill('input[type=password]', password);
      const box = page.locator('.checkbox-wrap input[type=checkbox]');
      if ((await box.isChecked()) !== remember) await box.click();
      await page.click('button[type=submit]');
    },
    close: () => context.close(),
  };
  return app;
}

export async function waitFor(fn, { timeout = 10_000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/**
 * A member with its own organisation and projects, so tests do not share
 * figures. Returns the ids and the sign-in e-mail.
 */
export async function makeMember(backend, { plan = 'Basic', orgSettings = {}, member = {}, projects = ['Alpha'] } = {}) {
  const tag = Math.random().toString(36).slice(2, 10);
  const [org] = await backend.sql(
    `insert into public.organizations (name, plan_type, settings) values ($1, $2, $3::jsonb) returning id`,
    [`Org ${tag}`, plan, JSON.stringify({ orgTimezone: 'UTC', ...orgSettings })],
  );
  const projectIds = [];
  for (const name of projects) {
    const [p] = await backend.sql(`insert into public.projects (organization_id, name) values ($1, $2) returning id`, [org.id, name]);
    projectIds.push(p.id);
  }
  const email = `m-${tag}@test.velgrove.test`;
  const res = await backend.control('POST', 'users', {
    email,
    password: DEMO_PASSWORD,
    organization_id: org.id,
    member: { full_name: `Member ${tag}`, role: 'Member', ...member },
    project_ids: projectIds,
  });
  return { email, orgId: org.id, memberId: res.member_id, authUserId: res.user_id, projectIds };
}

/** A finished session of today with `minutes` one-minute samples. */
export async function seedToday(backend, m, projectIndex, minutes, { idle = false, percent = 60 } = {}) {
  const [s] = await backend.sql(
    `insert into public.sessions (organization_id, project_id, user_id, started_at, ended_at)
     values ($1, $2, $3, date_trunc('day', now()), date_trunc('day', now()) + interval '1 minute' * ($4::int + 1))
     returning id`,
    [m.orgId, m.projectIds[projectIndex], m.memberId, minutes],
  );
  await backend.sql(
    `insert into public.activity_samples (session_id, recorded_at, mouse_clicks, key_presses, idle, activity_percent)
     select $1::uuid, date_trunc('day', now()) + interval '1 minute' * (g + 1), 5, 5, $3::boolean, $4::int
       from generate_series(0, $2::int - 1) g`,
    [s.id, minutes, idle, percent],
  );
  return s.id;
}

/** Native-style sample time: seconds, no fraction, "+00:00". */
export function sampleTime(ms) {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', '+00:00');
}

export function sample(sessionId, recordedAt, kind) {
  const base = { session_id: sessionId, recorded_at: recordedAt, app_name: null, window_title: null, domain: null, is_offline: false };
  switch (kind) {
    case 'active':
      return { ...base, mouse_clicks: 12, key_presses: 40, idle: false, activity_percent: 75 };
    case 'idle':
      return { ...base, mouse_clicks: 0, key_presses: 0, idle: true, activity_percent: 0 };
    case 'zero':
      return { ...base, mouse_clicks: 3, key_presses: 1, idle: false, activity_percent: 0 };
    case 'missing':
      return { ...base, mouse_clicks: 0, key_presses: 0, idle: false };
    default:
      throw new Error(kind);
  }
}

// ------------------------------------------------------------ screen tests

const shots = join(tmpdir(), 'velgrove-screens');

/** Saves the page as $TMPDIR/velgrove-screens/<name>.png for review. */
export function shot(app, name) {
  mkdirSync(shots, { recursive: true });
  return app.page.screenshot({ path: join(shots, `${name}.png`) });
}

/** The page at the size of the program's window (440 x 700). */
export async function openWindow(b, options) {
  const app = await openApp(b, options);
  await app.page.setViewportSize({ width: 440, height: 700 });
  return app;
}

/** Computed style values of the first element matching `selector`. */
export const styleOf = (app, selector, props, pseudo = null) =>
  app.page.$eval(
    selector,
    (el, [names, pseudoEl]) => {
      const cs = getComputedStyle(el, pseudoEl);
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]));
    },
    [props, pseudo],
  );

/** The text of the first match, white space collapsed. */
export const text = async (app, selector) => ((await app.page.locator(selector).first().textContent()) ?? '').replace(/\s+/g, ' ').trim();
