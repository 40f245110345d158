// Starts a local stand-in backend in a fresh (or given) data folder and answers its address, keys and
// a client of its control surface. Used by the backend's own tests and the page's browser tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
export const STANDIN = join(here, 'standin');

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
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (!keep && !dataDir) rmSync(dir, { recursive: true, force: true });
    },
  };
}
