// A newer release on a loopback release host: a signed one is downloaded and installed, a tampered one
// refused, and one that cannot be installed, or downloads slowly, leaves the member free to go on working.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, chmodSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { App, PROGRAM_VERSION, WORK, waitFor, sleep } from './harness.mjs';

const VERSION = `${Number(PROGRAM_VERSION.split('.')[0]) + 1}.1.0`;

/**
 * A signed package, a release host that sends it slowly (so progress shows), and a recording
 * installer that ends with `installerExit`.
 */
async function release({ tamper = false, installerExit = 0, pieces = 8 } = {}) {
  const dir = mkdtempSync(join(WORK, 'release-'));
  const pub = join(dir, 'update.pub');
  const key = join(dir, 'update.key');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
  const name = `velgrove_${VERSION}_amd64.deb`;
  const pkg = join(dir, name);
  const bytes = randomBytes(1 << 20);
  writeFileSync(pkg, bytes);
  const comment = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${name}\tversion:${VERSION}`;
  execFileSync('minisign', ['-S', '-s', key, '-m', pkg, '-x', `${pkg}.minisig`, '-t', comment], { stdio: 'ignore' });
  const served = Buffer.from(bytes);
  if (tamper) served[served.length >> 1] ^= 0xff;

  const downloads = { started: 0, closed: 0 };
  const server = createServer(async (req, res) => {
    if (req.url === '/latest.json') {
      res.setHeader('content-type', 'application/json');
      return res.end(JSON.stringify(manifest));
    }
    if (req.url === `/${name}`) {
      res.writeHead(200, { 'content-type': 'application/vnd.debian.binary-package', 'content-length': served.length });
      downloads.started++;
      res.on('close', () => downloads.closed++);
      const chunk = served.length / pieces;
      for (let i = 0; i < pieces && !res.destroyed; ++i) {
        res.write(served.subarray(i * chunk, (i + 1) * chunk));
        await sleep(150);
      }
      return res.end();
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const manifest = {
    version: VERSION,
    notes: 'Faster figures.',
    pub_date: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    platforms: { 'linux-x86_64': { url: `${base}/${name}`, signature: readFileSync(`${pkg}.minisig`).toString('base64') } },
  };

  const record = join(dir, 'installer.log');
  const installer = join(dir, 'installer');
  writeFileSync(
    installer,
    `#!/bin/sh\necho "$@" >>"${record}"\n[ "$1" = --restarted ] || cp "$1" "${dir}/installed.deb"\nexit ${installerExit}\n`,
  );
  chmodSync(installer, 0o755);
  const env = {
    VELGROVE_TEST_UPDATER_ENDPOINT: `${base}/latest.json`,
    VELGROVE_TEST_UPDATER_PUBKEY: readFileSync(pub).toString('base64'),
    VELGROVE_TEST_INSTALLER: installer,
  };
  return { dir, bytes, record, env, downloads, close: () => server.close() };
}

test('a newer signed release is found, downloaded with progress and handed to the installer', async (t) => {
  const rel = await release();
  t.after(() => rel.close());
  const app = await new App({ env: rel.env }).start();
  t.after(() => app.close());
  await app.recordEvents();

  await app.find('.update-overlay', { timeout: 20_000 });
  // The page's view of the download, read until the program gives way.
  let progress = [];
  let shown = new Set();
  const lines = await waitFor(async () => {
    const text = existsSync(rel.record) ? readFileSync(rel.record, 'utf8') : '';
    if (text.includes('--restarted')) return text.trim().split('\n');
    try {
      progress = await app.events('update-progress');
      shown.add(await app.exec(`return document.querySelector('.update-percent')?.textContent ?? ''`));
    } catch {}
    return null;
  }, { what: 'the installer and the restart', timeout: 20_000, every: 100 });
  assert.ok(progress.length >= 3, `progress reported: ${JSON.stringify(progress)}`);
  assert.deepEqual(progress, [...progress].sort((a, b) => a - b), 'progress only grows');
  assert.ok([...shown].some((p) => /^([1-9]\d?)%$/.test(p)), `the overlay shows a percentage: ${[...shown]}`);
  assert.equal(lines.length, 2, lines.join('|'));
  assert.match(lines[0], /\.deb$/, 'the installer gets the package');
  assert.equal(lines[1], '--restarted --automation', 'restarted with the arguments the program was started with');
  assert.ok(readFileSync(join(rel.dir, 'installed.deb')).equals(rel.bytes), 'the package arrives whole');
  assert.equal(await app.exitCode(), 0, 'the program gives way to the installed version');
  assert.ok(app.log().includes(VERSION), 'the console names the new version');
});

test('a release whose package does not match its signature is refused', async (t) => {
  const rel = await release({ tamper: true });
  t.after(() => rel.close());
  const app = await new App({ env: rel.env }).start();
  t.after(() => app.close());
  await app.recordEvents();
  await app.find('.update-failed', { timeout: 20_000 });
  assert.ok(!existsSync(rel.record), 'the installer never ran');
  assert.ok(!existsSync(app.exitFile), 'the program goes on');
});

test('a release that cannot be installed can be retried, or left until the next start', async (t) => {
  const rel = await release({ installerExit: 1 });
  t.after(() => rel.close());
  const app = await new App({ env: rel.env }).start();
  t.after(() => app.close());
  const installs = () => (existsSync(rel.record) ? readFileSync(rel.record, 'utf8').trim().split('\n').length : 0);

  await app.find('.update-failed', { timeout: 30_000 });
  assert.equal(installs(), 1);
  await app.clickText('Retry Update');
  await waitFor(() => installs() === 2, { what: 'the second install', timeout: 20_000 });
  await app.find('.update-failed', { timeout: 20_000 });

  await app.clickText('Continue Without Updating');
  await waitFor(async () => !(await app.visible('.update-overlay')), { what: 'the overlay to go' });
  // The member works on: signs in and sees the projects.
  await app.signIn('basic.member@demo.velgrove.test');
  assert.equal(installs(), 2, 'nothing is installed behind the member');
  assert.ok(!existsSync(app.exitFile), 'the program goes on');
  assert.equal(app.log().split('\n').filter((l) => l.includes('Update available')).length, 1, 'announced once in this run');
});

test('a slow download can be left: it ends, nothing is installed, the program goes on', async (t) => {
  // About 30 s of download at this pace.
  const rel = await release({ pieces: 200 });
  t.after(() => rel.close());
  const app = await new App({ env: rel.env }).start();
  t.after(() => app.close());

  await app.find('.update-progress', { timeout: 20_000 });
  await waitFor(() => rel.downloads.started === 1, { what: 'the download' });
  await app.clickText('Continue Without Updating');
  await waitFor(async () => !(await app.visible('.update-overlay')), { what: 'the overlay to go' });
  await waitFor(() => rel.downloads.closed === 1, { what: 'the program to drop the download', timeout: 10_000 });
  assert.ok(!existsSync(rel.record), 'the installer never ran');
  assert.ok(!existsSync(app.exitFile), 'the program goes on');
});
