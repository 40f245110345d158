// The update: an announced release is installed at once; a failure offers a
// retry, or going on without the update, and so does a download that takes
// its time (the download then ends, and the session being tracked goes on). A
// release put aside is not shown again while the page lives; the next start of
// the program offers it again.

import { useCallback, useEffect, useRef, useState } from 'react';
import { TrackerApi, unsubscribeLater, type UpdateInfo } from '../lib/trackerApi';

export function useUpdate() {
  /** Set once an update has been announced; the overlay shows while it is. */
  const [version, setVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  /** Releases the member went on without, by the version shown. */
  const putAside = useRef(new Set<string>());

  useEffect(() => {
    const available = TrackerApi.onUpdateAvailable((info: UpdateInfo) => {
      const v = info?.version;
      const shown = v || 'new version';
      if (putAside.current.has(shown)) return;
      setVersion(shown);
      if (info?.available === true && v) {
        setInstalling(true);
        TrackerApi.installUpdate().catch((err) => {
          console.error('Auto update failed:', err);
          setInstalling(false);
        });
      }
    });
    const progressSub = TrackerApi.onUpdateProgress((percent) => {
      const n = Number(percent);
      if (Number.isFinite(n)) setProgress(Math.round(n));
    });
    return () => {
      unsubscribeLater(available);
      unsubscribeLater(progressSub);
    };
  }, []);

  const retry = useCallback(() => {
    setInstalling(true);
    TrackerApi.installUpdate().catch((err) => {
      console.error('Update retry failed:', err);
      setInstalling(false);
    });
  }, []);

  /** After a failure, or while the download runs: the native side drops the install in progress. */
  const goOn = useCallback(() => {
    if (installing) TrackerApi.cancelUpdate().catch((err) => console.error('Cancelling the update failed:', err));
    setVersion((shown) => {
      if (shown !== null) putAside.current.add(shown);
      return null;
    });
    setInstalling(false);
    setProgress(0);
  }, [installing]);

  return { version, installing, progress, retry, goOn };
}
