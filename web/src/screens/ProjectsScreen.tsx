import type { CSSProperties } from 'react';
import { motion } from 'framer-motion';
import { ChevronRight, CircleCheckBig, Lock, ShieldAlert } from 'lucide-react';
import { projectColor } from '../lib/colors';
import { formatDuration } from '../lib/format';
import { dailyHours, precheck, totals } from '../lib/tracking';
import TopBar from './TopBar';
import TasksPanel from './TasksPanel';
import type { Task } from './tasks';
import type { Project } from '../types';
import type { Member } from '../lib/session';

export const DEFAULT_PROJECT_COLOR = '#D4AF37';

interface Props {
  user: Member;
  projects: Project[];
  onSelect: (p: Project) => void;
  onLogout: () => void;
  onSettings: () => void;
  trackingError: string | null;
  setTrackingError: (t: string | null) => void;
  todos: Task[];
  onTodoDone: (id: string) => void;
  orgTimezone: string;
  /** The running session, if any (the screen is not shown while one runs). */
  sessionId?: string | null;
}

/** Rounds halves up, as the figures are shown. */
const roundHalfUp = (n: number) => Math.floor(n + 0.5);

/** The figures at the top of the projects screen. */
export function projectFigures(user: Member | null, projects: Project[]) {
  const { today, week } = totals(projects);
  const dailyLimitHours = dailyHours(user);
  const goalPercent = Math.min(100, roundHalfUp((today / (dailyLimitHours * 3600)) * 100));
  const fillPercent = today > 0 ? Math.max(3, goalPercent) : goalPercent;
  const active = projects.filter((p) => (p.stats?.weeklySeconds ?? 0) > 0);
  const avgActivity = active.length
    ? roundHalfUp(active.reduce((sum, p) => sum + (p.stats?.activityPercent ?? 0), 0) / active.length)
    : 0;
  return { today, week, dailyLimitHours, goalPercent, fillPercent, avgActivity };
}

function Breakdown({ user, projects, week }: { user: Member; projects: Project[]; week: number }) {
  const shown = projects.filter((p) => (p.stats?.weeklySeconds ?? 0) > 0);
  const weeklyLimit = Number(user.weekly_limit) || 0;
  return (
    <div className="breakdown-card">
      <div className="breakdown-header">
        <span className="breakdown-title">This Week's Breakdown</span>
        <span className="breakdown-metric">
          {formatDuration(week)} {weeklyLimit ? `/ ${weeklyLimit}h goal` : ''}
        </span>
      </div>
      <div className="breakdown-progress-track">
        {shown.map((p) => {
          const secs = p.stats?.weeklySeconds ?? 0;
          return (
            <div
              key={p.id}
              className="breakdown-progress-segment"
              title={`${p.name}: ${formatDuration(secs)}`}
              style={{ width: `${Math.max(2, (secs / week) * 100)}%`, background: projectColor(p.color, DEFAULT_PROJECT_COLOR) }}
            />
          );
        })}
      </div>
      <div className="breakdown-legend">
        {shown.map((p) => (
          <span key={p.id} className="breakdown-legend-item">
            <span className="breakdown-legend-dot" style={{ background: projectColor(p.color, DEFAULT_PROJECT_COLOR) }} />
            {p.name} <b>({formatDuration(p.stats?.weeklySeconds ?? 0)})</b>
          </span>
        ))}
      </div>
    </div>
  );
}

export default function ProjectsScreen({
  user,
  projects,
  onSelect,
  onLogout,
  onSettings,
  trackingError,
  setTrackingError,
  todos,
  onTodoDone,
  orgTimezone,
}: Props) {
  const f = projectFigures(user, projects);

  const pick = (p: Project) => {
    const check = precheck(user, projects);
    if (check === 'ignore') return;
    if (check) setTrackingError(check);
    else onSelect(p);
  };

  return (
    <div className="projects-layout">
      <TopBar user={user} onLogout={onLogout} onSettings={onSettings} todoBadge={todos.length} orgTimezone={orgTimezone} />
      <div className="projects-scroll">
        <div className="stats-container">
          <div className="stats-hero-card">
            <div className="stats-hero-header">
              <span className="stats-hero-pill">Today</span>
              <span className="stats-hero-target-pill">
                {f.goalPercent}% of {f.dailyLimitHours}h goal
              </span>
            </div>
            <div className="stats-hero-body">
              <div className="stats-hero-value">{formatDuration(f.today)}</div>
            </div>
            <div className="stats-progress-track" title={`${f.goalPercent}% of daily limit`}>
              <div className="stats-progress-fill" style={{ width: `${f.fillPercent}%` }} />
            </div>
          </div>
          <div className="stats-secondary-grid">
            <div className="stats-secondary-card">
              <span className="stats-secondary-lbl">This Week</span>
              <span className="stats-secondary-val">{formatDuration(f.week)}</span>
            </div>
            <div className="stats-secondary-card">
              <span className="stats-secondary-lbl">Avg Activity</span>
              <span className="stats-secondary-val">{f.avgActivity}%</span>
            </div>
          </div>
        </div>

        {trackingError && (
          <div className="alert alert-warning" role="alert">
            <ShieldAlert size={16} />
            <span>{trackingError}</span>
          </div>
        )}
        {user.tracking_enabled === false && (
          <div className="alert alert-warning tracking-disabled" role="status">
            <Lock size={16} />
            <span>Tracking is currently disabled for your account.</span>
          </div>
        )}

        <div className="section-header">
          <span className="section-title">Projects</span>
          <span className="section-count-badge">{projects.length} available</span>
        </div>

        {projects.length === 0 ? (
          <div className="projects-empty">
            <div className="projects-empty-icon">
              <CircleCheckBig size={22} />
            </div>
            <h3>All caught up!</h3>
            <p>No active projects assigned. Contact your manager if this seems wrong.</p>
          </div>
        ) : (
          <div className="project-list">
            {projects.map((p, i) => {
              const color = projectColor(p.color, DEFAULT_PROJECT_COLOR);
              const s = p.stats;
              return (
                // The entrance moves a wrapper: motion leaves an inline transform on what it
                // moves, which would override the card's own hover lift.
                <motion.div
                  key={p.id}
                  className="project-card-rise"
                  initial={{ opacity: 0, y: 10 }}
                  animate={{ opacity: 1, y: 0 }}
                  transition={{ delay: i * 0.06 }}
                >
                  <div
                    className="project-card"
                    data-project-id={p.id}
                    style={{ '--project-color': color } as CSSProperties}
                    role="button"
                    tabIndex={0}
                    onClick={() => pick(p)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter' || e.key === ' ') {
                        e.preventDefault();
                        pick(p);
                      }
                    }}
                  >
                    <div className="project-card-accent" />
                    <div className="project-card-body">
                      <div className="project-card-title">{p.name}</div>
                      {p.description && <div className="project-card-desc">{p.description}</div>}
                      {s && (
                        <div className="project-card-meta">
                          <span>
                            <b>{formatDuration(s.weeklySeconds)}</b> this week
                          </span>
                          <span className={s.activityPercent < 50 ? 'low-activity' : undefined}>
                            <b>{s.activityPercent}%</b> activity
                          </span>
                        </div>
                      )}
                    </div>
                    {s && (
                      <div className="project-card-stats">
                        <span className="project-card-time">{formatDuration(s.todaySeconds)}</span>
                        <span className="project-card-time-label">Today</span>
                      </div>
                    )}
                    <div className="project-card-footer">
                      <ChevronRight size={18} className="project-arrow" />
                    </div>
                  </div>
                </motion.div>
              );
            })}
          </div>
        )}

        {projects.length >= 1 && projects.length <= 3 && f.week > 0 && <Breakdown user={user} projects={projects} week={f.week} />}
      </div>
      <TasksPanel todos={todos} onDone={onTodoDone} />
    </div>
  );
}
