// The stand-in: one HTTP server on loopback that answers REST, auth,
// storage and realtime over the embedded Postgres, plus the portal's
// account-deletion endpoint and a control surface for tests.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { openDatabase } from './db.js';
import { keepNewFilesPrivate, makePrivate } from './private.js';
import { signJwt, verifyJwt } from './jwt.js';
import { ApiError, fromPgError } from './errors.js';
import { handleRest, loadCatalog } from './rest.js';
import { Auth, AuthError, userJson } from './auth.js';
import { Storage, StorageError } from './storage.js';
import { Realtime } from './realtime.js';
import { Control } from './control.js';
import { seedDemo } from './seed.js';

// Request bodies: uploads of objects may be large, everything else is JSON
// of a few kilobytes (a batch of 50 samples is well under 100 KiB).
const MAX_BODY = { storage: 50 * 1024 * 1024, control: 64 * 1024 * 1024, other: 4 * 1024 * 1024 };
const API_ROLES = new Set(['anon', 'authenticated', 'service_role']);

function bodyLimit(path) {
  if (path.startsWith('/storage/v1/')) return MAX_BODY.storage;
  if (path.startsWith('/__control/')) return MAX_BODY.control;
  return MAX_BODY.other;
}

// The request-target as a URL, or null when it is not one (an absolute
// target with a broken host, for example).
function targetUrl(req) {
  try {
    return new URL(req.url, 'http://127.0.0.1');
  } catch {
    return null;
  }
}

// A JSON body that must be an object; an empty body counts as {}.
function jsonObject(body, fail) {
  let v;
  try {
    v = body.length ? JSON.parse(body.toString('utf8')) : {};
  } catch {
    throw fail();
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw fail();
  return v;
}

// Secrets live in the data folder, made at random the first time.
async function loadSettings(dataDir) {
  const file = join(dataDir, 'settings.json');
  if (existsSync(file)) return JSON.parse(await readFile(file, 'utf8'));
  const jwtSecret = randomBytes(48).toString('base64url');
  const iat = Math.floor(Date.now() / 1000);
  const exp = iat + 10 * 365 * 24 * 3600;
  const settings = {
    jwtSecret,
    anonKey: signJwt({ iss: 'supabase', ref: 'standin', role: 'anon', iat, exp }, jwtSecret),
    serviceKey: signJwt({ iss: 'supabase', ref: 'standin', role: 'service_role', iat, exp }, jwtSecret),
  };
  await writeFile(file, JSON.stringify(settings, null, 2) + '\n', { mode: 0o600 });
  return settings;
}

function originAllowed(origin, pageOrigins) {
  if (!origin) return false;
  if (pageOrigins.includes(origin)) return true;
  return /^http:\/\/(127\.0\.0\.1|localhost)(:\d+)?$/.test(origin);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        req.removeAllListeners('data');
        req.pause();
        reject(Object.assign(new Error('Payload too large'), { status: 413 }));
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export async function startStandin({
  port = 0,
  dataDir,
  seed = null,
  pageOrigins = ['velgrove://localhost'],
  accessTokenSeconds,
  sampleSeconds = 60,
  log = () => {},
}) {
  const t0 = Date.now();
  keepNewFilesPrivate();
  await mkdir(dataDir, { recursive: true, mode: 0o700 });
  makePrivate(dataDir);
  const settings = await loadSettings(dataDir);
  const pg = await openDatabase(join(dataDir, 'pgdata'), log);
  // The sampling interval of the programs this backend serves: a session
  // holds about one sample per interval of its length.
  const { rows: rules } = await pg.query(`select to_regclass('app.tracking_rules') is not null as present`);
  if (rules[0].present) await pg.query(`update app.tracking_rules set sample_seconds = $1`, [sampleSeconds]);
  if (seed === 'demo') await seedDemo(pg, log);
  else if (seed) throw new Error(`unknown seed: ${seed}`);

  const state = { catalog: await loadCatalog(pg), url: '', port: 0 };
  const storage = new Storage(join(dataDir, 'storage'), settings.jwtSecret);

  const verifyClaims = (token) => {
    const claims = verifyJwt(token, settings.jwtSecret);
    if (!API_ROLES.has(claims.role)) throw new Error(`role "${claims.role}" is not allowed`);
    return claims;
  };
  const apikeyClaims = (key) => {
    if (!key) throw new ApiError(401, 'PGRST301', 'No API key found in request', null, 'No `apikey` request header or url param was found.');
    let claims;
    try {
      claims = verifyClaims(String(key));
    } catch {
      throw new ApiError(401, 'PGRST301', 'Invalid API key', null, 'Double check your Supabase `anon` or `service_role` API key.');
    }
    if (claims.role !== 'anon' && claims.role !== 'service_role') throw new ApiError(401, 'PGRST301', 'Invalid API key');
    return claims;
  };
  // Claims of a request: its bearer token when one is given, else the API key's.
  const requestClaims = (headers) => {
    const api = apikeyClaims(headers['apikey']);
    const authz = String(headers['authorization'] ?? '');
    const m = /^Bearer\s*(.*)$/i.exec(authz);
    const token = m ? m[1].trim() : '';
    if (!token) return api;
    try {
      return verifyClaims(token);
    } catch (e) {
      throw new ApiError(401, 'PGRST301', e.message);
    }
  };
  // Runs fn(tx) in a transaction as the claims' role; prepare(tx), when
  // given, runs first as the owner.
  const asClaims = (claims, fn, prepare = null) =>
    pg.transaction(async (tx) => {
      if (!API_ROLES.has(claims.role)) throw new ApiError(401, 'PGRST301', 'invalid role');
      if (prepare) await prepare(tx);
      await tx.query(
        `select set_config('request.jwt.claims', $1, true), set_config('request.jwt.claim.sub', $2, true),
                set_config('request.jwt.claim.role', $3, true)`,
        [JSON.stringify(claims), claims.sub ?? '', claims.role],
      );
      await tx.exec(`set local role ${claims.role}`);
      return fn(tx);
    });

  const auth = new Auth(pg, settings, '', accessTokenSeconds);
  const realtime = new Realtime({ pg, verifyClaims, apikeyClaims, asClaims, log });
  const control = new Control({ pg, auth, state, realtime, reloadCatalog: async () => (state.catalog = await loadCatalog(pg)) });

  const server = http.createServer();
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  const send = (res, status, body, headers = {}) => {
    if (res.headersSent || res.destroyed) return;
    const isBuf = Buffer.isBuffer(body);
    const text = body === undefined || body === null ? '' : isBuf || typeof body === 'string' ? body : JSON.stringify(body);
    const h = { ...headers };
    if (text.length && !h['content-type']) h['content-type'] = 'application/json; charset=utf-8';
    res.writeHead(status, h);
    res.end(status === 204 || status === 304 ? undefined : text);
  };

  async function route(req, res, url, body) {
    const path = url.pathname;
    const headers = req.headers;
    const method = req.method;

    if (path.startsWith('/__control/')) {
      const claims = (() => {
        const authz = /^Bearer\s+(.+)$/i.exec(String(headers['authorization'] ?? ''));
        const key = headers['apikey'] ?? (authz ? authz[1] : null);
        try {
          return key ? verifyClaims(String(key)) : null;
        } catch {
          return null;
        }
      })();
      if (!claims || claims.role !== 'service_role') return send(res, 401, { message: 'control requires the service key' });
      const out = await control.handle(method, path.slice('/__control/'.length), url, body, req.socket);
      return send(res, out.status, out.body, out.close ? { connection: 'close' } : {});
    }

    if (path === '/api/auth/delete-account' && method === 'POST') {
      const m = /^Bearer\s+(.+)$/i.exec(String(headers['authorization'] ?? ''));
      let user;
      try {
        user = await auth.userForClaims(verifyClaims(m ? m[1] : ''));
      } catch {
        return send(res, 401, { error: 'Unauthorized' });
      }
      const files = await pg.transaction(async (tx) => {
        const found = [];
        const ms = await tx.query(`select id, organization_id from public.members where auth_user_id = $1`, [user.id]);
        for (const mem of ms.rows) {
          found.push(...(await storage.dropFolder(tx, 'screenshots', `${mem.organization_id}/${mem.id}/`)));
          found.push(...(await storage.dropFolder(tx, 'screenshots', `unknown/${mem.id}/`)));
          found.push(...(await storage.dropFolder(tx, 'avatars', `${mem.organization_id}/${mem.id}/`)));
          await tx.query(`delete from public.members where id = $1`, [mem.id]);
        }
        await tx.query(`delete from auth.users where id = $1`, [user.id]);
        return found;
      });
      await storage.removeFiles(files);
      realtime.flush();
      return send(res, 200, { success: true });
    }

    if (path.startsWith('/auth/v1/')) {
      apikeyClaims(headers['apikey'] ?? url.searchParams.get('apikey'));
      const sub = path.slice('/auth/v1/'.length);
      const json = () => jsonObject(body, () => new AuthError(400, 'bad_json', 'Could not parse request body as JSON'));
      const bearer = () => {
        const m = /^Bearer\s+(.+)$/i.exec(String(headers['authorization'] ?? ''));
        try {
          return m ? verifyClaims(m[1]) : null;
        } catch (e) {
          throw new AuthError(403, 'bad_jwt', `invalid JWT: unable to parse or verify signature, ${e.message}`);
        }
      };
      if (sub === 'token' && method === 'POST') {
        const grant = url.searchParams.get('grant_type');
        const b = json();
        if (grant === 'password') return send(res, 200, await auth.passwordGrant(b.email, b.password));
        if (grant === 'refresh_token') return send(res, 200, await auth.refreshGrant(b.refresh_token));
        throw new AuthError(400, 'unsupported_grant_type', 'unsupported_grant_type');
      }
      if (sub === 'user' && method === 'GET') return send(res, 200, userJson(await auth.userForClaims(bearer())));
      if (sub === 'user' && method === 'PUT') return send(res, 200, userJson(await auth.updateUser(bearer(), json())));
      if (sub === 'logout' && method === 'POST') {
        await auth.logout(bearer(), url.searchParams.get('scope') ?? 'global');
        return send(res, 204);
      }
      if (sub === 'recover' && method === 'POST') {
        await auth.recover(json().email, recoveryRedirect(url.searchParams.get('redirect_to')));
        return send(res, 200, {});
      }
      if (sub === 'settings' && method === 'GET') {
        return send(res, 200, { external: { email: true }, disable_signup: true, mailer_autoconfirm: true });
      }
      if (sub === 'health' && method === 'GET') return send(res, 200, { name: 'auth', description: 'stand-in' });
      if (sub === 'signup') throw new AuthError(403, 'signup_disabled', 'Signups not allowed for this instance');
      throw new AuthError(404, 'not_found', 'Not found');
    }

    if (path.startsWith('/storage/v1/object/')) {
      const rest = path.slice('/storage/v1/object/'.length);
      if (rest.startsWith('sign/') && method === 'GET') {
        const out = await storage.serveSigned(pg, rest.slice(5), url.searchParams.get('token'));
        return send(res, 200, out.bytes, { 'content-type': out.mimetype || 'application/octet-stream' });
      }
      const claims = requestClaims(headers);
      const asRole = (fn) => asClaims(claims, fn);
      if (rest.startsWith('sign/') && method === 'POST') {
        const b = jsonObject(body, () => new StorageError(400, 400, 'Invalid Request', 'body must be a JSON object'));
        return send(res, 200, await storage.sign(asRole, rest.slice(5), b.expiresIn));
      }
      if (method === 'GET') {
        const target = rest.startsWith('authenticated/') ? rest.slice('authenticated/'.length) : rest;
        const out = await storage.serveAuthenticated(asRole, target);
        return send(res, 200, out.bytes, { 'content-type': out.mimetype || 'application/octet-stream' });
      }
      if (method === 'POST' || method === 'PUT') {
        const headersForUpload = method === 'PUT' ? { ...headers, 'x-upsert': 'true' } : headers;
        return send(res, 200, await storage.upload(asRole, rest, headersForUpload, body, claims));
      }
      throw new StorageError(405, 405, 'Method not allowed', 'Method not allowed');
    }

    if (path.startsWith('/rest/v1/')) {
      const claims = requestClaims(headers);
      const out = await asClaims(claims, (tx) =>
        handleRest(tx, state.catalog, { method, path: path.slice('/rest/v1/'.length), query: url.searchParams, headers, body }),
      ).catch((e) => {
        throw fromPgError(e, claims.role);
      });
      if (method !== 'GET' && method !== 'HEAD') realtime.flush();
      const h = { 'content-type': 'application/json; charset=utf-8', ...out.headers };
      return send(res, out.status, out.body, h);
    }

    return send(res, 404, { message: 'no route matched with those values' });
  }

  // Where a password-reset mail may lead: an address of the site, which is
  // the stand-in itself (it also answers the portal's account service);
  // anything else leads to the site's own address.
  const recoveryRedirect = (wanted) => {
    let target = null;
    try {
      target = new URL(wanted ?? '');
    } catch {
      // not an address
    }
    return target && target.origin === new URL(state.url).origin ? target.href : state.url;
  };

  // The request is served at once (its changes are made), but its answer goes out only after
  // `delayMs`: an answer a client may give up waiting for.
  const holdAnswer = (res, delayMs) => {
    const end = res.end.bind(res);
    res.end = (...args) => {
      setTimeout(() => {
        if (!res.destroyed) end(...args);
      }, delayMs);
      return res;
    };
  };

  server.on('request', async (req, res) => {
    try {
      await answer(req, res);
    } catch (e) {
      log(`error on ${req.method} ${req.url}: ${e.stack || e.message}`);
      send(res, 500, { code: 'PGRST000', details: null, hint: null, message: 'internal error' });
    }
  });

  async function answer(req, res) {
    const url = targetUrl(req);
    if (!url) return send(res, 400, { code: 'PGRST000', details: null, hint: null, message: 'malformed request target' }, { connection: 'close' });
    const origin = req.headers['origin'];
    if (originAllowed(origin, pageOrigins)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
      res.setHeader('Access-Control-Expose-Headers', 'Content-Range, Content-Location, Content-Profile, X-Supabase-Api-Version');
    }
    let body;
    try {
      body = await readBody(req, bodyLimit(url.pathname));
    } catch (e) {
      res.once('finish', () => req.socket.destroy());
      return send(res, e.status ?? 400, { message: e.message }, { connection: 'close' });
    }
    const isControl = url.pathname.startsWith('/__control/');
    if (!isControl) control.record(req, url, body);
    if (!isControl) {
      const fault = control.faultFor(url.pathname);
      if (fault) {
        if (fault.mode === 'reset') return req.socket.destroy();
        if (fault.mode === 'slow') await new Promise((r) => setTimeout(r, fault.delayMs));
        if (fault.mode === 'late') holdAnswer(res, fault.delayMs);
        if (fault.mode === 'error') {
          return send(res, fault.status, fault.body ?? { code: 'FAULT', details: null, hint: null, message: 'Injected fault' });
        }
      }
    }
    if (req.method === 'OPTIONS') {
      if (originAllowed(origin, pageOrigins)) {
        res.setHeader('Access-Control-Allow-Methods', 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS');
        res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] ?? 'authorization, apikey, content-type');
        res.setHeader('Access-Control-Max-Age', '3600');
      }
      return send(res, 204);
    }
    try {
      await route(req, res, url, body);
    } catch (e) {
      if (e instanceof AuthError) return send(res, e.status, e.body());
      if (e instanceof StorageError) return send(res, e.status, e.body());
      const err = fromPgError(e, 'anon');
      if (err.status >= 500) log(`error on ${req.method} ${url.pathname}: ${e.stack || e.message}`);
      send(res, err.status, err.body());
    }
  }

  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => socket.destroy());
    const url = targetUrl(req);
    if (!url) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    if (url.pathname !== '/realtime/v1/websocket') return socket.destroy();
    const fault = control.faultFor(url.pathname);
    // A late answer to an upgrade is the upgrade delayed, as a slow one is.
    if (fault && fault.mode !== 'slow' && fault.mode !== 'late') return socket.destroy();
    const go = () => {
      try {
        realtime.handleUpgrade(req, socket, head, url);
      } catch (e) {
        log(`error on upgrade ${req.url}: ${e.stack || e.message}`);
        socket.destroy();
      }
    };
    if (fault) setTimeout(go, fault.delayMs);
    else go();
  });

  const listen = (p) =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(p, '127.0.0.1', () => {
        server.off('error', reject);
        resolve(server.address().port);
      });
    });
  state.port = await listen(port);
  state.url = `http://127.0.0.1:${state.port}`;
  auth.issuer = `${state.url}/auth/v1`;

  // Refusing connections: stop listening and drop open sockets; listening
  // resumes after the given time or when resume() is called.
  control.setRefuser({
    refuse: (keep) => {
      server.close();
      for (const s of sockets) if (s !== keep) s.destroy();
      realtime.dropAll();
    },
    resume: async () => {
      if (!server.listening) await listen(state.port);
    },
  });

  log(`stand-in ready on ${state.url} in ${Date.now() - t0} ms`);
  return {
    url: state.url,
    port: state.port,
    anonKey: settings.anonKey,
    serviceKey: settings.serviceKey,
    startMs: Date.now() - t0,
    resume: () => control.resume(),
    async close() {
      control.stopTimers();
      realtime.close();
      for (const s of sockets) s.destroy();
      await new Promise((r) => (server.listening ? server.close(() => r()) : r()));
      await pg.close();
    },
  };
}
