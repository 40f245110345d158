import { useEffect, useState } from 'react';
import { TrackerApi } from '../lib/trackerApi';
import { APP_VERSION } from '../lib/config';

interface Props {
  lastSyncTime: Date | null;
  isSyncing: boolean;
  onSync: () => void;
  isOnline: boolean;
}

export default function AppFooter({ lastSyncTime, isSyncing, onSync, isOnline }: Props) {
  const [location, setLocation] = useState('');
  useEffect(() => {
    TrackerApi.getLocation().then((where) => where && setLocation(where));
  }, []);
  const status = !isOnline
    ? 'Offline - Waiting for connection'
    : lastSyncTime
      ? `Synced at ${lastSyncTime.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit', hour12: true })}`
      : 'Syncing...';
  return (
    <footer className="app-footer">
      <div className={`footer-left footer-sync-wrap${isOnline ? '' : ' is-offline'}`}>
        <button className="footer-sync-btn" disabled={isSyncing} onClick={onSync}>
          Sync
        </button>
        <span className="footer-sync-text">{status}</span>
      </div>
      <div className="footer-right">
        <span className="footer-version">v{APP_VERSION}</span>
        {location && <span className="footer-location">{location}</span>}
      </div>
    </footer>
  );
}
