import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { createClient } from '@supabase/supabase-js';
import { backendReachable, limitedFetch, requestLimit, REQUEST_LIMIT_MS, UPLOAD_LIMIT_MS } from './backend';
import { errorText, isNetworkFailure } from './stats';

// A loopback server: /hang never answers, /slow-body sends its head and then stalls, /down/ answers 503, the rest answer at once.
let server: Server;
let base = '';
beforeAll(async () => {
  server = createServer((req, res) => {
    if (req.url?.startsWith('/hang') || req.url?.startsWith('/rest/v1/hang')) return;
    if (req.url?.startsWith('/down/')) {
      res.writeHead(503, { 'content-type': 'application/json' });
      return res.end('{}');
    }
    if (req.url?.startsWith('/slow-body')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.write('[');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end('[]');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => {
  server.closeAllConnections();
  server.close();
});

const refusedPort = async () => {
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address() as AddressInfo;
  await new Promise((r) => s.close(r));
  return port;
};

describe('backend requests with a time limit', () => {
  const limited = limitedFetch(() => 300);

  it('answers as fetch does within the limit', async () => {
    const res = await limited(`${base}/ok`);
    expect(await res.json()).toEqual([]);
  });

  it('no answer at all fails at the limit as a transport error', async () => {
    const started = Date.now();
    const err = await limited(`${base}/hang`).catch((e) => e);
    expect(Date.now() - started).toBeLessThan(3000);
    expect(errorText(err)).toMatch(/transport error: no answer within 0.3 s/);
    expect(isNetworkFailure(errorText(err))).toBe(true);
  });

  it('an answer that stalls in its body is cut off at the limit', async () => {
    const started = Date.now();
    const res = await limited(`${base}/slow-body`);
    await expect(res.text()).rejects.toBeTruthy();
    expect(Date.now() - started).toBeLessThan(3000);
  });

  it('a refused connection is a transport error', async () => {
    const err = await limited(`http://127.0.0.1:${await refusedPort()}/x`).catch((e) => e);
    expect(isNetworkFailure(errorText(err))).toBe(true);
  });

  it("the caller's own cancellation passes through unchanged", async () => {
    const ctl = new AbortController();
    const pending = limited(`${base}/hang`, { signal: ctl.signal });
    ctl.abort();
    const err = await pending.catch((e) => e);
    expect(err.name).toBe('AbortError');
    expect(isNetworkFailure(errorText(err))).toBe(false);
  });

  it('a hung table write through the backend client ends with an error the page counts as offline', async () => {
    const client = createClient(base, 'public-anon-key', {
      global: { fetch: limitedFetch(() => 200) },
      auth: { persistSession: false, autoRefreshToken: false },
      realtime: { transport: class {} as any }, // no socket is opened here
    });
    const started = Date.now();
    const { error } = await client.from('hang').insert({ a: 1 });
    expect(Date.now() - started).toBeLessThan(3000);
    expect(isNetworkFailure(errorText(error))).toBe(true);
  });

  it.each([
    ['GET', '/rest/v1/sessions?select=id', REQUEST_LIMIT_MS],
    ['POST', '/auth/v1/token?grant_type=refresh_token', REQUEST_LIMIT_MS],
    ['POST', '/storage/v1/object/avatars/o/m/1.png', UPLOAD_LIMIT_MS],
    ['PUT', '/storage/v1/object/avatars/o/m/1.png', UPLOAD_LIMIT_MS],
    ['POST', '/storage/v1/object/sign/avatars/o/m/1.png', REQUEST_LIMIT_MS],
  ])('%s %s may take %i ms', (method, path, want) => {
    expect(requestLimit(`http://backend${path}`, { method })).toBe(want);
  });
});

describe('the reachability check', () => {
  // where the backend is -> reachable
  it.each([
    ['answering', () => base, true],
    ['answering with an error status', () => `${base}/down`, true],
    ['refusing connections', async () => `http://127.0.0.1:${await refusedPort()}`, false],
    ['never answering', () => `${base}/hang`, false],
  ])('a backend %s', async (_name, where, reachable) => {
    expect(await backendReachable(await where(), limitedFetch(() => 300))).toBe(reachable);
  });
});
