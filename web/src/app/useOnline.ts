// The page's online flag: the web view's own status and its online and
// offline events; refreshes and starts set and clear it as they succeed or
// meet a network failure.

import { useEffect } from 'react';
import { useLatest } from '../hooks/useLatest';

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
