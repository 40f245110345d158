import { Fragment, useCallback } from 'react';
import { createPortal } from 'react-dom';
import { AnimatePresence, motion } from 'framer-motion';
import { Play, Shield, Square, Trash2 } from 'lucide-react';
import TopBar from './TopBar';
import TasksPanel from './TasksPanel';
import type { Task } from './tasks';
import { useDisplayed } from '../hooks/useDisplayed';
import { projectColor } from '../lib/colors';
import { idleLimit, idleMode, trackerFigures } from '../lib/idle';
import type { Stopwatch } from '../lib/stopwatch';
import { TrackerApi } from '../lib/trackerApi';
import type { Project } from '../types';
import type { Member } from '../lib/session';

const ACCENT = '#D4AF37';

interface Props {
  user: Member | null;
  project: Project;
  idlePaused: boolean;
  onResumeFromIdle: () => void;
  /** Discards the idle minutes and resumes. */
  onDiscardIdle: (minutes: number) => void;
  liveIdleSeconds: number;
  onStop: () => void;
  onSettings: () => void;
  todos: Task[];
  onTodoDone: (id: string) => void;
  /** The session's seconds today, read by the components that show them. */
  localElapsed: Stopwatch;
  orgTimezone: string;
  isPaused: boolean;
  onPauseResume: () => void;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Idle seconds kept earlier today, as the project's figures had them when it was chosen. */
const keptIdleOf = (project: Project) => project.stats?.keptIdleSeconds ?? 0;

/** "HH:MM:SS" (long) or "HH:MM" (short); hours grow past two digits. */
export function clockText(total: number, long = true): string {
  const s = Math.max(0, Math.floor(total));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return long ? `${pad(h)}:${pad(m)}:${pad(s % 60)}` : `${pad(h)}:${pad(m)}`;
}

/**
 * The productive seconds (the time tracked less the idle seconds) in clock
 * form. The one part of the tracker that changes every second, so the
 * one part that renders every second; the short form renders once a minute.
 */
function Productive({ elapsed, keptIdle, liveIdle, long }: { elapsed: Stopwatch; keptIdle: number; liveIdle: number; long: boolean }) {
  const read = useCallback(
    () => clockText(trackerFigures(elapsed.seconds(), keptIdle, liveIdle).productive, long),
    [elapsed, keptIdle, liveIdle, long],
  );
  const text = useDisplayed(read, elapsed);
  // A new text node each time rather than new text in the old one: WebKit keeps
  // drawing for longer after a text node's data changes than after a node is
  // replaced (about twice the cost of the counter on a computer without a GPU).
  return <Fragment key={text}>{text}</Fragment>;
}

interface OverlayProps {
  user: Member | null;
  project: Project;
  elapsed: Stopwatch;
  liveIdleSeconds: number;
  onResumeFromIdle: () => void;
  onDiscardIdle: (minutes: number) => void;
}

function IdleOverlay({ user, project, elapsed, liveIdleSeconds, onResumeFromIdle, onDiscardIdle }: OverlayProps) {
  const limit = idleLimit(user);
  const resume = () => {
    TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
    onResumeFromIdle();
  };
  const discard = () => {
    TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
    onDiscardIdle(limit);
  };
  return (
    <motion.div
      className="idle-fullscreen-overlay"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      transition={{ duration: 0.2 }}
    >
      <motion.div
        className="idle-popup-card"
        role="dialog"
        aria-modal="true"
        initial={{ opacity: 0, scale: 0.94, y: 12 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        exit={{ opacity: 0, scale: 0.94, y: 8 }}
        transition={{ type: 'spring', damping: 28, stiffness: 340 }}
      >
        <div className="idle-icon-wrap">
          <span className="idle-icon-ring" />
          <span className="idle-icon-ring idle-icon-ring-2" />
          <div className="idle-icon-core">
            <Shield size={20} />
          </div>
        </div>
        <div className="idle-title">Away Detected</div>
        <div className="idle-subtitle">
          No activity for <b>{limit} min</b> ·{' '}
          <span className="idle-project-inline">
            <span className="idle-project-inline-dot" style={{ background: projectColor(project.color, ACCENT) }} />
            {project.name}
          </span>
        </div>
        <div className="idle-stat-row">
          <div className="idle-stat">
            <span className="idle-stat-label">Productive</span>
            <span className="idle-stat-val">
              <Productive elapsed={elapsed} keptIdle={keptIdleOf(project)} liveIdle={liveIdleSeconds} long />
            </span>
          </div>
          <div className="idle-stat-sep" />
          <div className="idle-stat">
            <span className="idle-stat-label">Away</span>
            <span className="idle-stat-val idle-stat-val-away">{limit}m</span>
          </div>
        </div>
        <div className="idle-actions">
          <button type="button" className="idle-action-resume" onClick={resume}>
            <Play size={15} fill="currentColor" />
            Resume
            <span className="idle-kbd">↵</span>
          </button>
          {idleMode(user) !== 'never' && (
            <button type="button" className="idle-action-discard" onClick={discard}>
              <Trash2 size={14} />
              Discard idle
            </button>
          )}
        </div>
      </motion.div>
    </motion.div>
  );
}

export default function TrackerScreen(props: Props) {
  const { user, project, idlePaused, liveIdleSeconds, localElapsed, isPaused } = props;
  const keptIdle = keptIdleOf(project);
  const idleSeconds = trackerFigures(0, keptIdle, liveIdleSeconds).idle;
  const color = projectColor(project.color, ACCENT);

  return (
    <div className="tracker-layout">
      {createPortal(
        <AnimatePresence>
          {idlePaused && (
            <IdleOverlay
              key="idle"
              user={user}
              project={project}
              elapsed={localElapsed}
              liveIdleSeconds={liveIdleSeconds}
              onResumeFromIdle={props.onResumeFromIdle}
              onDiscardIdle={props.onDiscardIdle}
            />
          )}
        </AnimatePresence>,
        document.body,
      )}
      <TopBar
        user={user}
        onLogout={props.onStop}
        onSettings={props.onSettings}
        todoBadge={props.todos.length}
        disabled
        orgTimezone={props.orgTimezone}
      />
      <div className="tracker-body">
        <motion.div
          className="tracker-widget"
          initial={{ opacity: 0, y: 16 }}
          animate={{ opacity: 1, y: 0 }}
          transition={{ duration: 0.35 }}
        >
          <div className="tw-header">
            {isPaused ? (
              <span
                className="status-pill status-paused"
                style={{ color: '#f59e0b', background: 'rgba(245, 158, 11, 0.15)', borderColor: 'rgba(245, 158, 11, 0.3)' }}
              >
                <span className="status-dot" style={{ background: '#f59e0b' }} />
                Paused
              </span>
            ) : (
              <span className="status-pill status-live">
                <span className="status-dot" />
                Live
              </span>
            )}
            <span className="tracker-project-pill">
              <span className="tracker-project-dot" style={{ background: color }} />
              <span className="tracker-project-name">{project.name}</span>
            </span>
          </div>
          <div className="timer-section" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center' }}>
            <span
              className="timer-caption"
              style={{ fontSize: '.625rem', fontWeight: 600, letterSpacing: '.08em', textTransform: 'uppercase', color: '#888', marginBottom: '.75rem' }}
            >
              Active Time
            </span>
            <div className="timer-display">
              <Productive elapsed={localElapsed} keptIdle={keptIdle} liveIdle={liveIdleSeconds} long />
            </div>
          </div>
          <div className="stats-dashboard">
            <div className="stat-item">
              <span className="stat-label">Productive</span>
              <span className="stat-value">
                <Productive elapsed={localElapsed} keptIdle={keptIdle} liveIdle={liveIdleSeconds} long={false} />
              </span>
            </div>
            <div className="stat-item">
              <span className="stat-label">Idle</span>
              <span className="stat-value">{clockText(idleSeconds, false)}</span>
            </div>
          </div>
          <div className="tracker-controls">
            {isPaused && (
              <button
                type="button"
                className="control-btn"
                style={{ background: 'var(--accent)', borderColor: 'var(--accent)', color: '#000' }}
                onClick={props.onPauseResume}
              >
                <Play size={15} fill="currentColor" />
                Resume Tracking
              </button>
            )}
            <button type="button" className="control-btn action-stop" onClick={props.onStop}>
              <Square size={14} fill="currentColor" />
              Stop Session
            </button>
          </div>
          <div className="timer-subtext">Velgrove</div>
        </motion.div>
      </div>
      <TasksPanel todos={props.todos} onDone={props.onTodoDone} />
    </div>
  );
}
