// The page's online flag: the web view's own status and its online and
// offline events; refreshes and starts set and clear it as they succeed or
// meet a network failure. While the page is shown the backend itself is
// checked too, so an outage and its end show in the footer within a minute.

import { useEffect, useRef } from 'react';
import { useLatest } from '../hooks/useLatest';
import { backendReachable } from '../lib/backend';

/** While online and shown: how often the backend is checked. */
export const WATCH_ONLINE_MS = 30_000;
/** While offline and shown or tracking: how often the refresh is tried again. */
export const RETRY_OFFLINE_MS = 10_000;

export function useOnline() {
  const [isOnline, setIsOnline, isOnlineRef] = useLatest<boolean>(typeof navigator === 'undefined' ? true : navigator.onLine);
  useEffect(() => {
    const goOnline = () => setIsOnline(true);
    const goOffline = () => setIsOnline(false);
    window.addEventListener('online', goOnline);
    window.addEventListener('offline', goOffline);
    return () => {
      window.removeEventListener('online', goOnline);
      window.removeEventListener('offline', goOffline);
    };
  }, [setIsOnline]);
  return { isOnline, setIsOnline, isOnlineRef };
}

export type Online = ReturnType<typeof useOnline>;

interface WatchDeps {
  online: Online;
  signedIn: boolean;
  isTracking: boolean;
  /** The signed-in member's refresh; it marks the page online when it succeeds. */
  refresh: () => void;
}

/**
 * Work timer that keeps the online flag true to the backend. Online, signed
 * in and shown: a light check every WATCH_ONLINE_MS, and an unreachable
 * backend turns the page offline. Offline: the check is tried again every
 * RETRY_OFFLINE_MS while the page is shown or a session is tracked; when the
 * backend answers, the page is online again and the member's figures are
 * refreshed. Nothing runs while the page is hidden and not tracking.
 */
export function useBackendWatch({ online, signedIn, isTracking, refresh }: WatchDeps) {
  const { isOnline, setIsOnline } = online;
  const [visible, setVisible] = useLatest(typeof document === 'undefined' || document.visibilityState === 'visible');
  const checking = useRef(false);

  useEffect(() => {
    const onVisibility = () => setVisible(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, [setVisible]);

  useEffect(() => {
    const watching = isOnline ? signedIn && visible : visible || isTracking;
    if (!watching) return;
    let current = true;
    const check = async () => {
      if (checking.current) return;
      checking.current = true;
      try {
        const reachable = await backendReachable();
        if (!current) return;
        setIsOnline(reachable);
        // Back: the figures and the sync time catch up at once.
        if (reachable && !isOnline && signedIn) refresh();
      } finally {
        checking.current = false;
      }
    };
    const timer = setInterval(check, isOnline ? WATCH_ONLINE_MS : RETRY_OFFLINE_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [isOnline, signedIn, visible, isTracking, refresh, setIsOnline]);
}
