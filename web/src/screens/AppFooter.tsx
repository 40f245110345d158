import { useEffect, useState } from 'react';
import { MapPin, RefreshCw, Smartphone } from 'lucide-react';
import { TrackerApi } from '../lib/trackerApi';
import { APP_VERSION } from '../lib/config';

// Asked once per page: the footer lives as long as the page does.
let knownLocation = '';

interface Props {
  lastSyncTime: Date | null;
  isSyncing: boolean;
  onSync: () => void;
  isOnline: boolean;
  /** Signed out there is no sync state to show, only whether the backend is out of reach. */
  signedIn: boolean;
}

export function syncStatusText(isOnline: boolean, lastSyncTime: Date | null): string {
  if (!isOnline) return 'Offline - Waiting for connection';
  if (!lastSyncTime) return 'Syncing...';
  return `Synced at ${lastSyncTime.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', hour12: true })}`;
}

export default function AppFooter({ lastSyncTime, isSyncing, onSync, isOnline, signedIn }: Props) {
  const [version, setVersion] = useState('...');
  const [location, setLocation] = useState(knownLocation);

  useEffect(() => {
    setVersion(APP_VERSION);
    if (knownLocation) return;
    let current = true;
    TrackerApi.getLocation().then((where) => {
      if (!where) return;
      knownLocation = where;
      if (current) setLocation(where);
    });
    return () => {
      current = false;
    };
  }, []);

  const offline = !isOnline;
  return (
    <footer className="app-footer">
      <div className={`footer-left footer-sync-wrap${offline ? ' is-offline' : ''}`}>
        {(signedIn || offline) && (
          <>
            <button
              type="button"
              className={`footer-sync-btn${isSyncing ? ' syncing' : ''}${offline ? ' disconnected' : ''}`}
              disabled={isSyncing}
              onClick={onSync}
              title={offline ? 'Offline - Click to try reconnecting' : 'Force refresh data from server'}
            >
              <RefreshCw size={14} className={isSyncing ? 'animate-spin' : undefined} />
            </button>
            <span className="footer-sync-text">
              <span className={`sync-status-indicator${offline ? ' offline' : ''}`} />
              <span className="footer-sync-label">{syncStatusText(isOnline, lastSyncTime)}</span>
            </span>
          </>
        )}
      </div>
      <div className="footer-right">
        <span className="footer-meta-item">
          <Smartphone size={12} />
          <span className="footer-version">v{version}</span>
        </span>
        {location && (
          <span className="footer-meta-item">
            <MapPin size={12} />
            <span className="footer-location">{location}</span>
          </span>
        )}
      </div>
    </footer>
  );
}
