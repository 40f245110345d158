// Hands the backend session's access token to the native side, which needs
// it for every upload: at load, on every token change, every five minutes
// and whenever the page becomes visible. Runs for the page's whole life.
//
// The backend library refreshes its token only while the page is visible,
// and the web view counts a minimised window as hidden. The native side
// delivers whatever it holds (samples, kept stops, screenshot records) also
// while the window is minimised and nothing is tracked, for instance a
// backlog after an outage longer than a token lives; so the refresh (and with
// it the hand-over of each new token) goes on whatever the visibility. It
// costs one request per token lifetime.

import { useCallback, useEffect } from 'react';
import { getClient } from '../lib/backend';
import { SUPABASE_ANON_KEY, SUPABASE_URL } from '../lib/config';
import { TrackerApi } from '../lib/trackerApi';

const TOKEN_PUSH_INTERVAL_MS = 300_000;

/** The stored session's token (refreshed when there is none) to the native side. */
export async function pushAuthToken(): Promise<void> {
  try {
    const client = await getClient();
    const { data } = await client.auth.getSession();
    let token = data.session?.access_token;
    if (!token) {
      const refreshed = await client.auth.refreshSession();
      token = refreshed.data.session?.access_token;
    }
    if (token) await TrackerApi.setAuthToken(token, SUPABASE_URL, SUPABASE_ANON_KEY);
  } catch {
    // the next hand-over tries again
  }
}

/**
 * `remembered`: whether "Keep me signed in" was on in the last run. Without
 * it the stored backend session of the last run is ended first, so it is
 * neither restored nor handed to the native side.
 */
export function useTokenHandOver(remembered: boolean) {
  const push = useCallback(() => pushAuthToken(), []);

  useEffect(() => {
    let authSub: { unsubscribe: () => void } | null = null;
    let stopped = false;
    const start = async () => {
      if (!remembered) {
        try {
          const client = await getClient();
          const { data } = await client.auth.getSession();
          if (data.session) await client.auth.signOut({ scope: 'local' });
        } catch {
          // nothing stored, or the library could not be loaded
        }
      }
      if (stopped) return;
      await push();
      try {
        const client = await getClient();
        if (stopped) return;
        authSub = client.auth.onAuthStateChange((_event, session) => {
          const token = session?.access_token;
          if (token) TrackerApi.setAuthToken(token, SUPABASE_URL, SUPABASE_ANON_KEY).catch(() => undefined);
        }).data.subscription;
      } catch {
        // no client: nothing to hand over
      }
    };
    start();

    // Work timer: the hand-over every five minutes, shown or not.
    const timer = setInterval(push, TOKEN_PUSH_INTERVAL_MS);
    const onVisibility = () => {
      if (document.visibilityState === 'visible') push();
    };
    document.addEventListener('visibilitychange', onVisibility);

    return () => {
      stopped = true;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
      authSub?.unsubscribe();
    };
  }, [remembered, push]);

  // The library's refresh schedule, taken over from its own visibility
  // handling (which stops it while the page is hidden): always on.
  useEffect(() => {
    let current = true;
    const apply = async () => {
      try {
        const client = await getClient();
        await client.auth.initialize();
        if (current) await client.auth.startAutoRefresh();
      } catch {
        // no client: nothing to refresh
      }
    };
    apply();
    const onVisibility = () => void apply();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      current = false;
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);
}
