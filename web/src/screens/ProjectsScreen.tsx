import { formatDuration } from '../lib/format';
import { precheck, totals } from '../lib/tracking';
import TopBar from './TopBar';
import type { Project } from '../App';
import type { Member } from '../lib/session';

interface Props {
  user: Member;
  projects: Project[];
  onSelect: (p: Project) => void;
  onLogout: () => void;
  onSettings: () => void;
  trackingError: string | null;
  setTrackingError: (t: string | null) => void;
  todos: unknown[];
  onTodoDone: (id: string) => void;
  orgTimezone: string;
  sessionId?: string | null;
}

export default function ProjectsScreen({ user, projects, onSelect, onLogout, onSettings, trackingError, setTrackingError, orgTimezone }: Props) {
  const t = totals(projects);
  const pick = (p: Project) => {
    const check = precheck(user, projects);
    if (check === 'ignore') return;
    if (check) setTrackingError(check);
    else onSelect(p);
  };
  return (
    <div className="projects-layout">
      <TopBar user={user} onLogout={onLogout} onSettings={onSettings} orgTimezone={orgTimezone} />
      <div className="stats-container">
        <span className="stats-hero-value">{formatDuration(t.today)}</span>
        <span className="stats-secondary-val">{formatDuration(t.week)}</span>
      </div>
      {trackingError && <div className="alert alert-warning">{trackingError}</div>}
      {user.tracking_enabled === false && <div className="alert">Tracking is currently disabled for your account.</div>}
      <div className="project-list">
        {projects.map((p) => (
          <div key={p.id} className="project-card" data-project-id={p.id} onClick={() => pick(p)}>
            <div className="project-card-title">{p.name}</div>
            {p.stats && (
              <>
                <div className="project-card-meta">
                  <b>{formatDuration(p.stats.weeklySeconds)}</b> this week, <b>{p.stats.activityPercent}%</b> activity
                </div>
                <div className="project-card-time">{formatDuration(p.stats.todaySeconds)}</div>
              </>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
