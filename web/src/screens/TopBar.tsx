import { useEffect, useState } from 'react';
import { companyClock, zoneCity } from '../lib/format';

export function CompanyClock({ orgTimezone }: { orgTimezone?: string }) {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(t);
  }, []);
  const { time, date } = companyClock(now, orgTimezone);
  return (
    <div className="local-context">
      <div>
        {time} <small>{date}</small>
      </div>
      <div>Company Time{orgTimezone ? ` — ${zoneCity(orgTimezone)}` : ''}</div>
    </div>
  );
}

interface Props {
  user: { full_name?: string } | null;
  onLogout?: () => void;
  onSettings?: () => void;
  disabled?: boolean;
  orgTimezone?: string;
}

export default function TopBar({ user, onLogout, onSettings, disabled = false, orgTimezone }: Props) {
  return (
    <header className="app-topbar">
      <span className="topbar-brand">Velgrove</span>
      {user && <CompanyClock orgTimezone={orgTimezone} />}
      {user && onLogout && (
        <div className={`topbar-actions${disabled ? ' disabled-actions' : ''}`}>
          <button className="user-avatar" onClick={() => !disabled && onSettings?.()}>
            {user.full_name ?? 'U'}
          </button>
          <button title={disabled ? 'Stop timer to sign out' : 'Sign out'} disabled={disabled} onClick={onLogout}>
            Sign out
          </button>
        </div>
      )}
    </header>
  );
}
