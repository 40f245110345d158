import { ClipboardList, Clock, LogOut } from 'lucide-react';
import SignedImage, { imageSource } from '../components/SignedImage';
import { useDisplayed } from '../hooks/useDisplayed';
import { companyClock, companyClockLabel } from '../lib/format';

const MINUTE_MS = 60_000;
const currentMinute = () => Math.floor(Date.now() / MINUTE_MS);

/**
 * The organisation's wall clock. It shows minutes, so it renders once a
 * minute, on the display clock's first tick of the minute (and at once when
 * the page shows again after being hidden).
 */
export function CompanyClock({ orgTimezone }: { orgTimezone?: string }) {
  const minute = useDisplayed(currentMinute);
  const { time, date } = companyClock(new Date(minute * MINUTE_MS), orgTimezone || 'UTC');
  return (
    <div
      className="local-context"
      style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', lineHeight: 1.25, color: '#fff', minWidth: 0 }}
    >
      <div style={{ display: 'flex', alignItems: 'baseline', gap: 6, whiteSpace: 'nowrap' }}>
        <span className="clock-time" style={{ fontSize: '.875rem', fontWeight: 700, fontVariantNumeric: 'tabular-nums' }}>
          {time}
        </span>
        <span className="clock-date" style={{ fontSize: '.6875rem', fontWeight: 500, opacity: 0.6 }}>
          {date}
        </span>
      </div>
      <div
        className="clock-zone"
        style={{ display: 'flex', alignItems: 'center', gap: 4, fontSize: '.625rem', fontWeight: 500, opacity: 0.65, whiteSpace: 'nowrap' }}
      >
        <Clock size={10} />
        <span>{companyClockLabel(orgTimezone)}</span>
      </div>
    </div>
  );
}

/** Initials of a full name: first letters of at most two words, or "U". */
export function initials(fullName: string | null | undefined): string {
  const letters = (fullName ?? '')
    .split(' ')
    .filter((part) => part !== '')
    .slice(0, 2)
    .map((part) => part[0])
    .join('')
    .toUpperCase();
  return letters || 'U';
}

export function taskTooltip(count: number): string {
  return `${count} open task${count > 1 ? 's' : ''}`;
}

export const countText = (n: number) => (n > 9 ? '9+' : String(n));

interface Props {
  user: { full_name?: string | null; avatar_url?: string | null } | null;
  onLogout?: () => void;
  onSettings?: () => void;
  todoBadge?: number;
  disabled?: boolean;
  orgTimezone?: string;
}

export default function TopBar({ user, onLogout, onSettings, todoBadge = 0, disabled = false, orgTimezone }: Props) {
  return (
    <header className="app-topbar">
      <div className="topbar-brand">
        <img src="/header-white.svg" alt="Velgrove" className="topbar-logo" style={{ height: 24 }} />
      </div>
      {user && <CompanyClock orgTimezone={orgTimezone} />}
      {user && onLogout ? (
        <div className={`topbar-actions${disabled ? ' disabled-actions' : ''}`}>
          {todoBadge > 0 && (
            <span className="topbar-icon-btn topbar-tasks" title={taskTooltip(todoBadge)}>
              <ClipboardList size={18} color="#fff" />
              <span className="topbar-task-count">{countText(todoBadge)}</span>
            </span>
          )}
          <div
            className="user-avatar"
            role="button"
            aria-label="Settings"
            tabIndex={disabled ? -1 : 0}
            style={{ cursor: disabled ? 'default' : 'pointer' }}
            onClick={() => {
              if (!disabled) onSettings?.();
            }}
            onKeyDown={(e) => {
              if (!disabled && (e.key === 'Enter' || e.key === ' ')) {
                e.preventDefault();
                onSettings?.();
              }
            }}
          >
            <div className="user-avatar-wrap">
              {imageSource(user.avatar_url) ? (
                <SignedImage path={user.avatar_url} bucket="avatars" className="user-avatar-img" />
              ) : (
                initials(user.full_name)
              )}
            </div>
          </div>
          {/* The actions take no pointer while disabled; the wrapper does, so its tooltip still shows. */}
          <span className="topbar-signout-wrap" title={disabled ? 'Stop timer to sign out' : undefined}>
            <button
              type="button"
              className="topbar-icon-btn topbar-signout"
              title={disabled ? 'Stop timer to sign out' : 'Sign out'}
              aria-label="Sign out"
              disabled={disabled}
              onClick={() => {
                if (!disabled) onLogout();
              }}
            >
              <LogOut size={16} color="#fff" />
            </button>
          </span>
        </div>
      ) : (
        user && <div className="topbar-actions" />
      )}
    </header>
  );
}
