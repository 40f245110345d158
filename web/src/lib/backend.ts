// The page's one backend client. The client library is a separate script
// file, fetched the first time the client is needed.

import type { SupabaseClient } from '@supabase/supabase-js';
import { SUPABASE_ANON_KEY, SUPABASE_URL } from './config';

/** Longest a backend request may take, answer included. */
export const REQUEST_LIMIT_MS = 20_000;
/** The same for an upload into storage (an avatar picture over a slow line). */
export const UPLOAD_LIMIT_MS = 120_000;

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/**
 * `fetch` with a time limit on the whole request. A request that does not
 * complete (no connection, or no full answer within the limit) fails with a
 * text containing "transport error", which the page counts as being offline;
 * a cancellation by the caller passes through unchanged.
 */
export function limitedFetch(limitMs: (url: string, init?: RequestInit) => number, base: typeof fetch = fetch): typeof fetch {
  return async (input, init) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    const ms = limitMs(url, init);
    const own = new AbortController();
    const outer = init?.signal ?? null;
    const cancel = () => own.abort(outer?.reason);
    if (outer?.aborted) cancel();
    else outer?.addEventListener('abort', cancel, { once: true });
    let timedOut = false;
    // Left running after the answer's head: it also bounds reading the body.
    const timer = setTimeout(() => {
      timedOut = true;
      own.abort();
    }, ms);
    try {
      return await base(input, { ...init, signal: own.signal });
    } catch (err) {
      clearTimeout(timer);
      if (outer?.aborted) throw err;
      throw new TypeError(`Backend transport error: ${timedOut ? `no answer within ${ms / 1000} s` : messageOf(err)}`);
    } finally {
      outer?.removeEventListener('abort', cancel);
    }
  };
}

/** The limit of one backend request: uploads into storage get longer. */
export function requestLimit(url: string, init?: RequestInit): number {
  const method = (init?.method ?? 'GET').toUpperCase();
  return (method === 'POST' || method === 'PUT') && url.includes('/storage/v1/object/') && !url.includes('/object/sign/')
    ? UPLOAD_LIMIT_MS
    : REQUEST_LIMIT_MS;
}

const backendFetch = limitedFetch(requestLimit);

/** Longest the reachability check may wait for an answer. */
export const PROBE_LIMIT_MS = 10_000;

/**
 * Whether the backend can be reached: any answer of its authentication
 * service's health address counts (an error status too, the server is
 * there); only a request that does not complete counts as unreachable.
 */
export async function backendReachable(
  base = SUPABASE_URL,
  request: typeof fetch = limitedFetch(() => PROBE_LIMIT_MS),
): Promise<boolean> {
  try {
    const res = await request(`${base}/auth/v1/health`, { headers: { apikey: SUPABASE_ANON_KEY }, cache: 'no-store' });
    await res.body?.cancel().catch(() => undefined);
    return true;
  } catch {
    return false;
  }
}

let client: Promise<SupabaseClient> | null = null;

export function getClient(): Promise<SupabaseClient> {
  if (!client) {
    client = import('@supabase/supabase-js').then(({ createClient }) =>
      createClient(SUPABASE_URL, SUPABASE_ANON_KEY, { global: { fetch: backendFetch } }),
    );
    client.catch(() => {
      client = null; // let a later call try the download again
    });
  }
  return client;
}

/**
 * A throw-away client for requests that need no member session (the
 * password-reset mail). It neither reads, stores nor refreshes the stored
 * session, so it cannot race the page's client over the refresh token.
 */
export async function getDetachedClient(): Promise<SupabaseClient> {
  const { createClient } = await import('@supabase/supabase-js');
  return createClient(SUPABASE_URL, SUPABASE_ANON_KEY, {
    global: { fetch: backendFetch },
    auth: {
      persistSession: false,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      storageKey: 'velgrove-detached',
    },
  });
}

export async function currentAccessToken(): Promise<string | undefined> {
  const c = await getClient();
  const { data } = await c.auth.getSession();
  return data.session?.access_token ?? undefined;
}
