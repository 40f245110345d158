// Starts a stand-in in a fresh data folder for one test file.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
export const STANDIN = join(here, '..', 'standin');

export async function startStandin({ seed = 'demo', dataDir, args = [] } = {}) {
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), 'velgrove-standin-'));
  const proc = spawn(STANDIN, ['--port', '0', '--data-dir', dir, ...(seed ? ['--seed', seed] : []), ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const lines = createInterface({ input: proc.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`stand-in exited with ${code}: ${stderr}`)));
  });
  const info = JSON.parse(first);
  const control = async (method, path, body) => {
    const res = await fetch(`${info.url}/__control/${path}`, {
      method,
      headers: { apikey: info.serviceKey, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`control ${path}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  };
  const sql = async (text, params = []) => (await control('POST', 'sql', { sql: text, params })).rows;
  return {
    ...info,
    dir,
    proc,
    control,
    sql,
    stderr: () => stderr,
    async stop({ keep = false } = {}) {
      if (proc.exitCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await exited;
      }
      if (!keep && !dataDir) rmSync(dir, { recursive: true, force: true });
    },
  };
}

export const DEMO_PASSWORD = 'velgrove-demo';

// Signs in over raw HTTP and answers the session JSON.
export async function signIn(s, email, password = DEMO_PASSWORD) {
  const res = await fetch(`${s.url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: s.anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`sign-in failed: ${JSON.stringify(body)}`);
  return body;
}

// A REST call as the native side makes it.
export async function rest(s, method, path, { token, body, prefer, headers = {} } = {}) {
  const h = { apikey: s.anonKey, ...headers };
  if (body !== undefined) h['Content-Type'] = 'application/json';
  if (token !== undefined) h['Authorization'] = `Bearer ${token}`;
  if (prefer) h['Prefer'] = prefer;
  const res = await fetch(`${s.url}/rest/v1/${path}`, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    /* not JSON */
  }
  return { status: res.status, text, json, headers: res.headers };
}
