// Drives the real program for the end-to-end scenarios: WebKit's WebDriver for the page, xdotool for
// real X input, a small Xlib helper for window stacking and the close request, gdbus for the tray menu,
// and the stand-in's control surface for what the backend holds.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, chmodSync, existsSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const DEMO_PASSWORD = 'velgrove-demo';
export const PROGRAM = process.env.VELGROVE_E2E_PROGRAM;
export const WORK = process.env.VELGROVE_E2E_WORK ?? '/tmp';
/** The program's version, from project(velgrove VERSION …). */
export const PROGRAM_VERSION = /^project\(velgrove VERSION (\d+\.\d+\.\d+)/m.exec(
  readFileSync(join(here, '..', '..', 'CMakeLists.txt'), 'utf8'),
)[1];
export const backend = JSON.parse(readFileSync(process.env.VELGROVE_E2E_BACKEND, 'utf8'));
const ELEMENT = 'element-6066-11e4-a52f-4f735466cecf';

export async function waitFor(fn, { timeout = 15_000, what = 'condition', every = 200 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(every);
  }
}

// --- backend ---------------------------------------------------------------------------------------

export async function control(method, path, body) {
  const res = await fetch(`${backend.url}/__control/${path}`, {
    method,
    headers: { apikey: backend.serviceKey, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`control ${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export async function sql(query, params = []) {
  return (await control('POST', 'sql', { sql: query, params })).rows;
}

/** A member of a fresh organisation with one project, so scenarios do not share figures. */
export async function makeMember({ plan = 'Premium', member = {}, projects = ['Website'] } = {}) {
  const tag = Math.random().toString(36).slice(2, 10);
  const [org] = await sql(
    `insert into public.organizations (name, plan_type, settings) values ($1, $2, '{"orgTimezone":"UTC"}'::jsonb) returning id`,
    [`E2E ${tag}`, plan],
  );
  const projectIds = [];
  for (const name of projects) {
    const [p] = await sql(`insert into public.projects (organization_id, name) values ($1, $2) returning id`, [org.id, name]);
    projectIds.push(p.id);
  }
  const email = `e2e-${tag}@test.velgrove.test`;
  const res = await control('POST', 'users', {
    email,
    password: DEMO_PASSWORD,
    organization_id: org.id,
    member: { full_name: `Member ${tag}`, role: 'Member', ...member },
    project_ids: projectIds,
  });
  return { email, orgId: org.id, memberId: res.member_id, projectIds };
}

export async function sessionsOf(memberId) {
  return sql(`select id, started_at, ended_at, app_version from public.sessions where user_id = $1 order by started_at`, [memberId]);
}

export async function samplesOf(sessionId) {
  return sql(
    `select to_char(recorded_at at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS') as at, mouse_clicks, key_presses,
            activity_percent, app_name, window_title, idle
       from public.activity_samples where session_id = $1 order by recorded_at`,
    [sessionId],
  );
}

/** The member's one open session, once the backend has it. */
export async function openSession(member) {
  const [s] = await waitFor(async () => (await sessionsOf(member.memberId)).filter((x) => !x.ended_at), { what: 'an open session' });
  return s;
}

/** Whether the stand-in answers at all (its fault control answers unless a fault refuses connections). */
export async function backendUp() {
  try {
    await fetch(`${backend.url}/__control/fault`, { headers: { apikey: backend.serviceKey }, signal: AbortSignal.timeout(1000) });
    return true;
  } catch {
    return false;
  }
}

/** "2026-12-17T20:01:02+00:00" → "2026-12-17T20:01:02", the form samplesOf gives. */
export const secondOf = (rfc3339) => new Date(rfc3339).toISOString().slice(0, 19);

// --- loopback services the native side calls -------------------------------------------------------

export async function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** The public-IP echo and the location services, answered on loopback. */
let ipServer;
export async function ipServices() {
  if (ipServer) return ipServer;
  const http = await import('node:http');
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/ip')) return res.end('203.0.113.7');
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ city: 'Lisbon', country_name: 'Portugal', country: 'Portugal' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  server.unref();
  ipServer = { base, echo: `${base}/ip`, geo: `${base}/geo` };
  return ipServer;
}

// --- X11 ----------------------------------------------------------------------------------------------

export async function xdotool(...args) {
  const { stdout } = await run('xdotool', args.map(String));
  return stdout.trim();
}

/** The helper of x11.py: stacking, focus, a covering window, the close request. */
export async function x11(...args) {
  const { stdout } = await run('/usr/bin/python3', [join(here, 'x11.py'), ...args.map(String)]);
  return stdout.trim();
}

/** An X server of its own for one program, which a scenario can take away. */
export async function privateDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  const exited = new Promise((r) => child.once('exit', r));
  return {
    display: `:${number}`,
    stop: async () => {
      child.kill();
      await exited;
    },
  };
}

/** A plain window over the whole screen that takes the focus, standing for another program. */
export function coverWindow() {
  const child = spawn('/usr/bin/python3', [join(here, 'x11.py'), 'cover'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ready = new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(d.toString().trim()));
    child.once('exit', (code) => reject(new Error(`cover window ended with ${code}`)));
  });
  return { child, ready, close: () => child.kill() };
}

// --- the program ----------------------------------------------------------------------------------------

/**
 * One program under WebKit's WebDriver, with its own home (cache, local storage, instance lock).
 * The program runs through a wrapper that records its exit code. With `testSettings: false` it gets only
 * what ./run gives it (the backend's address and key), as a member's program does. `wrap` (words put
 * before the program, e.g. a pid namespace or a faked clock) runs it inside another command.
 */
export class App {
  constructor({ env = {}, home, testSettings = true, wrap = [] } = {}) {
    this.home = home ?? mkdtempSync(join(WORK, 'home-'));
    this.extraEnv = env;
    this.testSettings = testSettings;
    this.exitFile = join(this.home, 'exit-code');
    this.wrapper = join(this.home, 'velgrove-wrapper');
    writeFileSync(
      this.wrapper,
      `#!/bin/sh\n${wrap.map((w) => `"${w}" `).join('')}"${PROGRAM}" "$@" >>"${this.home}/program.log" 2>&1\necho $? >"${this.exitFile}"\n`,
    );
    chmodSync(this.wrapper, 0o755);
  }

  async start() {
    this.port = await freePort();
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_RUNTIME_DIR: join(this.home, 'runtime'),
      VITE_SUPABASE_URL: backend.url,
      VITE_SUPABASE_ANON_KEY: backend.anonKey,
    };
    if (this.testSettings) {
      const ip = await ipServices();
      Object.assign(env, {
        VELGROVE_IP_ECHO_URL: ip.echo,
        VELGROVE_GEO_PRIMARY_URL: ip.geo,
        VELGROVE_GEO_SECONDARY_URL: ip.geo,
        VELGROVE_TEST_SAMPLE_INTERVAL_MS: '1000',
        // No release host in the scenarios that do not ask for one.
        VELGROVE_TEST_UPDATER_ENDPOINT: `${ip.base}/no-release.json`,
      });
    }
    Object.assign(env, this.extraEnv);
    for (const d of ['data', 'cache', 'config', 'runtime']) await run('mkdir', ['-p', '-m', '700', join(this.home, d)]);
    this.env = env;
    this.startDriver();
    await this.newSession();
    return this;
  }

  startDriver() {
    this.driver = spawn('WebKitWebDriver', [`--port=${this.port}`], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.driver.stderr.on('data', () => {});
  }

  /** Starts the program again on the same home, through a fresh driver (the old session died with it). */
  async restart() {
    this.driver.kill();
    await new Promise((r) => this.driver.once('exit', r));
    this.startDriver();
    await this.newSession();
  }

  async wd(method, path, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30_000),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new Error(`${method} ${path}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  }

  /** Starts the program (again) through the driver and waits for the page. */
  async newSession() {
    try {
      (await import('node:fs')).unlinkSync(this.exitFile);
    } catch {}
    const caps = {
      capabilities: {
        alwaysMatch: {
          browserName: 'Velgrove',
          'webkitgtk:browserOptions': { binary: this.wrapper, args: ['--automation'] },
        },
      },
    };
    const value = await waitFor(() => {
      if (existsSync(this.exitFile)) throw new Error(`the program ended: ${this.log()}`);
      return this.wd('POST', '/session', caps);
    }, { what: 'a WebDriver session', every: 100 });
    this.session = value.sessionId;
    await waitFor(() => this.exec('return document.readyState === "complete" && !!document.querySelector("#root *")'), {
      what: 'the page',
    });
    this.pid = await waitFor(() => this.programPid(), { what: 'the program process' });
  }

  /** The program's process id: the program started by the wrapper the driver runs. */
  programPid() {
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
        const environ = readFileSync(`/proc/${entry}/environ`, 'utf8');
        if (cmd[0] === PROGRAM && environ.includes(`HOME=${this.home}\0`)) return Number(entry);
      } catch {}
    }
    return null;
  }

  exec(script, args = []) {
    return this.wd('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  async find(css, { timeout = 15_000 } = {}) {
    const el = await waitFor(() => this.wd('POST', `/session/${this.session}/element`, { using: 'css selector', value: css }), {
      what: css,
      timeout,
    });
    return el[ELEMENT] ?? Object.values(el)[0];
  }

  async visible(css) {
    return this.exec('return !!document.querySelector(arguments[0])', [css]);
  }

  async click(css) {
    const id = await this.find(css);
    await this.wd('POST', `/session/${this.session}/element/${id}/click`, {});
  }

  async clickText(text) {
    await waitFor(
      () =>
        this.exec(
          `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.includes(arguments[0]) && !e.disabled);
           if (!b) return false; b.click(); return true;`,
          [text],
        ),
      { what: `button "${text}"` },
    );
  }

  async type(css, text) {
    const id = await this.find(css);
    await this.wd('POST', `/session/${this.session}/element/${id}/value`, { text });
  }

  /** Records the native side's events in the page, for comparison with what the backend holds. */
  async recordEvents(names = ['tracking-sample', 'screenshot-captured', 'update-available', 'update-progress']) {
    await this.exec(
      `window.__e2e = window.__e2e || {};
       for (const n of arguments[0]) {
         if (window.__e2e[n]) continue;
         window.__e2e[n] = [];
         window.__VELGROVE__.event.listen(n, (e) => window.__e2e[n].push(e && 'payload' in e ? e.payload : e));
       }
       return true;`,
      [names],
    );
  }

  events(name) {
    return this.exec('return (window.__e2e && window.__e2e[arguments[0]]) || []', [name]);
  }

  async signIn(email, password = DEMO_PASSWORD) {
    await this.type('input[type=email]', email);
    await this.type('input[type=password]', password);
    await this.click('button[type=submit]');
    await this.find('.project-card', { timeout: 20_000 });
  }

  /** Picks the first project and accepts consent when it is asked for; waits for the tracker. */
  async startFirstProject() {
    await this.click('.project-card');
    await waitFor(async () => {
      if (await this.visible('.tracker-layout')) return true;
      await this.exec(
        `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.includes('I Understand'));
         if (b) b.click(); return true;`,
      );
      return false;
    }, { what: 'the tracker screen' });
  }

  async stopSession() {
    await this.clickText('Stop Session');
    await this.find('.project-card', { timeout: 20_000 });
  }

  /** The program's visible top-level window. */
  async window() {
    return waitFor(async () => {
      const ids = (await xdotool('search', '--onlyvisible', '--pid', this.pid, '--name', '^Velgrove$').catch(() => '')).split('\n').filter(Boolean);
      return ids[0];
    }, { what: 'the program window' });
  }

  /** Real key presses and clicks: keys go to the focused window, clicks land at (x, y) on the screen. */
  async input({ keys = '', clicks = 0, at = [60, 60] } = {}) {
    if (keys) await xdotool('type', '--delay', '40', keys);
    if (clicks) {
      await xdotool('mousemove', at[0], at[1]);
      await xdotool('click', '--repeat', clicks, '--delay', '60', '1');
    }
  }

  /** Waits for the program to end and returns its exit code. */
  async exitCode({ timeout = 20_000 } = {}) {
    return Number(
      await waitFor(() => (existsSync(this.exitFile) ? readFileSync(this.exitFile, 'utf8').trim() : null), {
        what: 'the program to exit',
        timeout,
      }).catch((e) => {
        throw new Error(`${e.message}; its log ends: ${this.log().slice(-3000)}`);
      }),
    );
  }

  log() {
    try {
      return readFileSync(join(this.home, 'program.log'), 'utf8');
    } catch {
      return '';
    }
  }

  /** Rows of the program's offline cache, read with the sqlite3 tool. */
  async cache(query) {
    const file = join(this.home, 'data', 'Velgrove', 'tracker_cache.sqlite');
    const found = existsSync(file) ? file : await findFile(join(this.home, 'data'), 'tracker_cache.sqlite');
    const { stdout } = await run('sqlite3', ['-json', found, query]);
    return stdout.trim() ? JSON.parse(stdout) : [];
  }

  async close() {
    if (this.session) await this.wd('DELETE', `/session/${this.session}`).catch(() => {});
    this.session = null;
    const pid = this.programPid();
    if (pid) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    if (this.driver) this.driver.kill();
    this.driver = null;
  }
}

async function findFile(dir, name) {
  const { stdout } = await run('find', [dir, '-name', name]);
  const first = stdout.split('\n').filter(Boolean)[0];
  if (!first) throw new Error(`no ${name} under ${dir}`);
  return first;
}

// --- the tray menu, as the desktop's tray host sees it on the session bus -------------------------------

async function gdbus(...args) {
  const { stdout } = await run('gdbus', ['call', '--session', ...args]);
  return stdout.trim();
}

/** The tray menu's items ({id, label}) and the bus address they live at, for the program with this pid. */
export async function trayMenu(pid) {
  const names = (await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames'))
    .match(/':[0-9.]+'/g)
    .map((n) => n.slice(1, -1));
  for (const name of names) {
    const owner = await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
      'org.freedesktop.DBus.GetConnectionUnixProcessID', name).catch(() => '');
    if (!owner.includes(`uint32 ${pid},`)) continue;
    // The program holds more than one connection to the bus, and one of them answers no calls.
    const stdout = await run('gdbus', ['introspect', '--session', '--dest', name, '--object-path', '/', '--recurse']).then(
      (r) => r.stdout,
      () => '',
    );
    let path = null;
    let current = null;
    for (const line of stdout.split('\n')) {
      const node = line.match(/^\s*node (\S+)/);
      if (node) current = node[1];
      if (line.includes('interface com.canonical.dbusmenu')) path = current;
    }
    if (!path) continue;
    const layout = await gdbus('--dest', name, '--object-path', path, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
    const items = [...layout.matchAll(/\(([0-9]+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => ({ id: Number(m[1]), label: m[2] }));
    return { name, path, items };
  }
  return null;
}

/** Chooses a tray menu item by its label, as a click in the tray host's menu does. */
export async function chooseTrayItem(pid, label) {
  const menu = await waitFor(() => trayMenu(pid), { what: 'the tray menu on the session bus' });
  const item = menu.items.find((i) => i.label === label);
  if (!item) throw new Error(`no tray item "${label}" in ${JSON.stringify(menu.items)}`);
  await gdbus('--dest', menu.name, '--object-path', menu.path, '--method', 'com.canonical.dbusmenu.Event', '--', String(item.id), 'clicked', '<int32 0>', 'uint32 0');
  return menu;
}
