import TopBar from './TopBar';
import { idleLimit, idleMode } from '../lib/idle';
import type { Project } from '../App';
import type { Member } from '../lib/session';

interface Props {
  user: Member | null;
  project: Project;
  idlePaused: boolean;
  onResumeFromIdle: () => void;
  liveIdleSeconds: number;
  onStop: () => void;
  onSettings: () => void;
  todos: unknown[];
  onTodoDone: (id: string) => void;
  localElapsed: number;
  orgTimezone: string;
  isPaused: boolean;
  onPauseResume: () => void;
}

function clock(total: number): string {
  const s = Math.max(0, Math.floor(total));
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(Math.floor(s / 3600))}:${p(Math.floor((s % 3600) / 60))}:${p(s % 60)}`;
}

export default function TrackerScreen(props: Props) {
  const { user, project, idlePaused, liveIdleSeconds, localElapsed, isPaused } = props;
  const productive = Math.max(0, localElapsed - liveIdleSeconds);
  const L = idleLimit(user);
  return (
    <div className="tracker-layout">
      <TopBar user={user} onLogout={() => undefined} onSettings={props.onSettings} disabled orgTimezone={props.orgTimezone} />
      <div className="tw-header">
        <span className="status-pill">{isPaused ? 'Paused' : 'Live'}</span>
        <span className="tracker-project-name">{project.name}</span>
      </div>
      <div className="timer-display">{clock(productive)}</div>
      <div className="stats-dashboard">
        <div className="stat-item">
          <span className="stat-label">Productive</span>
          <span className="stat-value">{clock(productive)}</span>
        </div>
        <div className="stat-item">
          <span className="stat-label">Idle</span>
          <span className="stat-value">{clock(liveIdleSeconds)}</span>
        </div>
      </div>
      <div className="tracker-controls">
        {isPaused && (
          <button className="control-btn" onClick={props.onPauseResume}>
            Resume Tracking
          </button>
        )}
        <button className="control-btn action-stop" onClick={props.onStop}>
          Stop Session
        </button>
      </div>
      {idlePaused && (
        <div className="idle-overlay">
          <div className="idle-title">Away Detected</div>
          <div className="idle-subtitle">No activity for {L} min</div>
          <div className="idle-actions">
            <button className="idle-action-resume" onClick={props.onResumeFromIdle}>
              Resume
            </button>
            {idleMode(user) !== 'never' && (
              <button className="idle-action-discard" onClick={() => window.discardIdleTime?.(L, true)}>
                Discard idle
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
