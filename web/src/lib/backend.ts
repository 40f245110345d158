// The page's one backend client. The client library is a separate script
// file, fetched the first time the client is needed.

import type { SupabaseClient } from '@supabase/supabase-js';
import { SUPABASE_ANON_KEY, SUPABASE_URL } from './config';

let client: Promise<SupabaseClient> | null = null;

export function getClient(): Promise<SupabaseClient> {
  if (!client) {
    client = import('@supabase/supabase-js').then(({ createClient }) => createClient(SUPABASE_URL, SUPABASE_ANON_KEY));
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
