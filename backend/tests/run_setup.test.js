// ./run's set-up, run under umask 022 in a copy of the repository's layout whose builds are stand-ins (the
// page, cmake and the program are small scripts; the local backend is the real one): everything it leaves
// in .run (the backend's keys and address, its database and uploads, its log) is the user's alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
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

// A copy of the repository's layout around the real ./run and the real backend; `program` is the body of the
// script that stands in for the built program.
function fakeRepo(program) {
  const root = mkdtempSync(join(tmpdir(), 'velgrove-run-'));
  copyFileSync(join(repo, 'run'), join(root, 'run'));
  chmodSync(join(root, 'run'), 0o755);
  symlinkSync(join(repo, 'backend'), join(root, 'backend'));
  script(join(root, 'scripts', 'install-deps'), 'echo "[deps] installing" >&2');
  script(join(root, 'web', 'build'), 'mkdir -p dist && echo "<!doctype html>" >dist/index.html');
  script(join(root, 'bin', 'cmake'), 'exit 0');
  // The display is a name only: anything that asks the X server about it is told all is well.
  for (const tool of ['xdpyinfo', 'xset', 'xprop', 'xwininfo']) script(join(root, 'bin', tool), 'exit 0');
  script(join(root, 'build-release', 'src', 'lib', 'velgrove'), program(root));
  return root;
}

function runIn(root, display) {
  const env = { ...process.env, PATH: `${join(root, 'bin')}:${process.env.PATH}` };
  if (display) env.DISPLAY = display;
  else delete env.DISPLAY;
  return spawnSync('/bin/sh', ['-c', 'umask 022; exec ./run'], { cwd: root, env, encoding: 'utf8', timeout: 120_000 });
}

test('./run keeps the local backend and what it writes private under umask 022', () => {
  // The program, started once the set-up is done: notes what .run holds at that moment.
  const root = fakeRepo((r) => `find "${r}/.run" -printf '%m %p\\n' >"${r}/seen"; test -s "${r}/.run/backend.json"`);
  try {
    const ran = runIn(root, ':99');
    assert.equal(ran.status, 0, `${ran.stdout}\n${ran.stderr}`);
    assert.match(ran.stdout, /Velgrove ended \(exit code 0\)/);

    const seen = readFileSync(join(root, 'seen'), 'utf8');
    for (const name of ['.run', '.run/backend.json', '.run/backend.log', '.run/backend', '.run/backend/settings.json', '.run/backend/pgdata/PG_VERSION'])
      assert.ok(seen.includes(` ${root}/${name}\n`), `${name} in\n${seen}`);
    const open = seen.split('\n').filter((l) => l && /^\d+ /.test(l) && (parseInt(l.split(' ')[0], 8) & 0o077) !== 0);
    assert.deepEqual(open, [], 'open while the program runs');
    assert.deepEqual(openModes(join(root, '.run')), [], 'open after ./run ended');
    assert.equal(existsSync(join(root, '.run', 'backend.pid')), false, 'its own backend ended, its pid file removed');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test("./run leaves a pid file that names another run's backend, and says at once when there is no display", () => {
  // While the program runs, another ./run (its backend having seemed gone) writes its own backend's pid.
  const root = fakeRepo((r) => `echo 4242 >"${r}/.run/backend.pid"`);
  try {
    const ran = runIn(root, ':99');
    assert.equal(ran.status, 0, `${ran.stdout}\n${ran.stderr}`);
    assert.equal(readFileSync(join(root, '.run', 'backend.pid'), 'utf8').trim(), '4242');

    const headless = runIn(root, '');
    assert.equal(headless.status, 1, `${headless.stdout}\n${headless.stderr}`);
    const lines = headless.stderr.split('\n');
    const said = lines.findIndex((l) => l.includes('no X display'));
    assert.ok(said >= 0 && said < lines.indexOf('[deps] installing'), `the display is named before anything is installed:\n${headless.stderr}`);
    assert.doesNotMatch(headless.stdout, /Velgrove ended/, 'the program is not started');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
