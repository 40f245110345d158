// Realtime change feeds from the backend: one channel per feed, one
// postgres_changes filter on it.

import type { SupabaseClient } from '@supabase/supabase-js';
import { getClient } from './backend';

export interface ChangeFilter {
  event: 'INSERT' | 'UPDATE' | 'DELETE' | '*';
  schema: string;
  table: string;
  filter: string;
}

/** Opens channel `name` on `client` with one change filter; returns what removes it again. */
export function subscribeChanges(
  client: SupabaseClient,
  name: string,
  filter: ChangeFilter,
  handler: (payload: any) => unknown,
): () => void {
  const channel = client
    .channel(name)
    .on('postgres_changes' as any, filter, handler as any)
    .subscribe();
  return () => void client.removeChannel(channel);
}

/**
 * Like subscribeChanges, once the client is there. The returned cleanup may run
 * before that: then no channel is opened at all. Suits a React effect's return.
 */
export function watchChanges(name: string, filter: ChangeFilter, handler: (payload: any) => unknown): () => void {
  let closed = false;
  let remove: (() => void) | null = null;
  getClient()
    .then((client) => {
      if (closed) return;
      remove = subscribeChanges(client, name, filter, handler);
    })
    .catch(() => undefined);
  return () => {
    closed = true;
    remove?.();
  };
}
