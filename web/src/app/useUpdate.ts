// The update: an announced release is installed at once; a failure offers a
// retry. Followed for the page's whole life.

import { useCallback, useEffect, useState } from 'react';
import { TrackerApi, unsubscribeLater, type UpdateInfo } from '../lib/trackerApi';

export function useUpdate() {
  /** Set once an update has been announced; the overlay shows while it is. */
  const [version, setVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);

  useEffect(() => {
    const available = TrackerApi.onUpdateAvailable((info: UpdateInfo) => {
      const v = info?.version;
      setVersion(v || 'new version');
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

  return { version, installing, progress, retry };
}
