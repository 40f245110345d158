// ./run's set-up, run under umask 022 in a copy of the repository's layout whose builds are stand-ins (the
// page, cmake and the program are small scripts; the local backend is the real one): everything it leaves
// in .run (the backend's keys and address, its database and uploads, its log) is the user's alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

function script(path, body) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
}

// Every file and folder under `dir` (itself included) whose mode lets group or others in.
function openModes(dir) {
  const open = [];
  const walk = (p) => {
    const st = lstatSync(p);
    if ((st.mode & 0o077) !== 0) open.push(`${(st.mode & 0o777).toString(8)} ${p.slice(dir.length)}`);
    if (st.isDirectory()) for (const name of readdirSync(p)) walk(join(p, name));
  };
  walk(dir);
  return open;
}

test('./run keeps the local backend and what it writes private under umask 022', () => {
  const root = mkdtempSync(join(tmpdir(), 'velgrove-run-'));
  try {
    copyFileSync(join(repo, 'run'), join(root, 'run'));
    chmodSync(join(root, 'run'), 0o755);
    symlinkSync(join(repo, 'backend'), join(root, 'backend'));
    script(join(root, 'scripts', 'install-deps'), 'exit 0');
    script(join(root, 'web', 'build'), 'mkdir -p dist && echo "<!doctype html>" >dist/index.html');
    script(join(root, 'bin', 'cmake'), 'exit 0');
    // The display is a name only: anything that asks the X server about it is told all is well.
    for (const tool of ['xdpyinfo', 'xset', 'xprop', 'xwininfo']) script(join(root, 'bin', tool), 'exit 0');
    // The program, started once the set-up is done: notes what .run holds at that moment.
    script(
      join(root, 'build-release', 'src', 'lib', 'velgrove'),
      `find "${root}/.run" -printf '%m %p\\n' >"${root}/seen"; test -s "${root}/.run/backend.json"`,
    );

    const ran = spawnSync('/bin/sh', ['-c', 'umask 022; exec ./run'], {
      cwd: root,
      env: { ...process.env, PATH: `${join(root, 'bin')}:${process.env.PATH}`, DISPLAY: ':99' },
      encoding: 'utf8',
      timeout: 120_000,
    });
    assert.equal(ran.status, 0, `${ran.stdout}\n${ran.stderr}`);
    assert.match(ran.stdout, /Velgrove ended \(exit code 0\)/);

    const seen = readFileSync(join(root, 'seen'), 'utf8');
    for (const name of ['.run', '.run/backend.json', '.run/backend.log', '.run/backend', '.run/backend/settings.json', '.run/backend/pgdata/PG_VERSION'])
      assert.ok(seen.includes(` ${root}/${name}\n`), `${name} in\n${seen}`);
    const open = seen.split('\n').filter((l) => l && /^\d+ /.test(l) && (parseInt(l.split(' ')[0], 8) & 0o077) !== 0);
    assert.deepEqual(open, [], 'open while the program runs');
    assert.deepEqual(openModes(join(root, '.run')), [], 'open after ./run ended');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
