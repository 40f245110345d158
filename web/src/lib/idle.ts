// Live idle detection over the once-a-minute activity samples.

import type { ActivitySample } from './trackerApi';

export type IdleMode = 'prompt' | 'always' | 'never';

export interface IdleSettings {
  /** Samples in a row that count as away (the member's idle_limit, 10 when unset or 0). */
  limit: number;
  mode: IdleMode;
}

export interface IdleMember {
  idle_limit?: number | null;
  keep_idle_mode?: string | null;
  idle_enabled?: boolean | null;
  organization_settings?: Record<string, any> | null;
}

export function idleLimit(user: IdleMember | null | undefined): number {
  return Number(user?.idle_limit) || 10;
}

export function idleMode(user: IdleMember | null | undefined): IdleMode {
  const m = user?.keep_idle_mode;
  return m === 'always' || m === 'never' ? m : 'prompt';
}

export function idleSettings(user: IdleMember | null | undefined): IdleSettings {
  return { limit: idleLimit(user), mode: idleMode(user) };
}

/** Minutes of the organisation's auto-stop, or null when it is off. */
export function autoStopMinutes(user: IdleMember | null | undefined): number | null {
  const s = user?.organization_settings ?? {};
  if (s.autoStopOnIdle !== true) return null;
  const m = s.idleAutoStopMinutes;
  if (m === undefined || m === null || m === '') return 60;
  const n = Number(m);
  return Number.isFinite(n) ? n : 60;
}

export function isIdleSample(s: ActivitySample): boolean {
  if (s.idle === true) return true;
  const pct = s.activity_percent ?? 100;
  if (pct === 0) return true;
  return (s.mouse_clicks ?? 0) === 0 && (s.key_presses ?? 0) === 0;
}

/** Safety margin before the first idle minute: samples are a minute apart. */
export const CUTOFF_MARGIN_MS = 15_000;

/** ISO 8601 UTC with milliseconds and "Z". */
export function isoMs(ms: number): string {
  return new Date(ms).toISOString();
}

/**
 * Where the removal of an idle run starts: just before the first of its last
 * `minutes` samples. When the run's times are unknown, the last
 * `minutes` × 60 + 15 s before `now`.
 */
export function idleCutoff(runTimes: string[], minutes: number, now: number): string {
  const first = runTimes.length >= minutes ? runTimes[runTimes.length - minutes] : runTimes[0];
  const t = first === undefined ? NaN : Date.parse(first);
  if (!Number.isNaN(t)) return isoMs(t - CUTOFF_MARGIN_MS);
  return isoMs(now - (minutes * 60 + 15) * 1000);
}

export interface IdleState {
  /** Consecutive idle samples since the last active one or the last handling. */
  idleMinutes: number;
  /** An idle limit is being handled; samples are ignored meanwhile. */
  handling: boolean;
  isPaused: boolean;
  /** `recorded_at` of the idle samples of the current run, oldest first. */
  runTimes: string[];
}

export const initialIdleState: IdleState = { idleMinutes: 0, handling: false, isPaused: false, runTimes: [] };

export type IdleEffect =
  | { kind: 'addLiveIdle'; seconds: number }
  | { kind: 'mark'; minutes: number; sessionId?: string; cutoff: string }
  | { kind: 'focusWindow' }
  | { kind: 'notify'; body: string }
  | { kind: 'pause' }
  | { kind: 'showOverlay' }
  | { kind: 'discard'; minutes: number; sessionId?: string; cutoff: string }
  | { kind: 'startMonitoring'; limit: number };

/**
 * One sample through the idle rules. In mode "never" the handling flag stays
 * set until the discard effect settles; the caller clears it then.
 */
export function idleStep(
  state: IdleState,
  sample: ActivitySample,
  settings: IdleSettings,
  now: number,
): { state: IdleState; effects: IdleEffect[] } {
  if (state.handling || state.isPaused) return { state, effects: [] };
  if (!isIdleSample(sample)) return { state: { ...state, idleMinutes: 0, runTimes: [] }, effects: [] };

  const idleMinutes = state.idleMinutes + 1;
  const runTimes = [...state.runTimes, sample.recorded_at ?? ''];
  const L = settings.limit;
  if (idleMinutes < L) return { state: { ...state, idleMinutes, runTimes }, effects: [] };

  if (settings.mode === 'always') return { state: { ...state, idleMinutes: 0, runTimes: [] }, effects: [] };

  const cutoff = idleCutoff(runTimes, L, now);
  const sessionId = sample.session_id;
  const effects: IdleEffect[] = [
    { kind: 'addLiveIdle', seconds: idleMinutes === L ? L * 60 : 60 },
    { kind: 'mark', minutes: L, sessionId, cutoff },
    { kind: 'focusWindow' },
    { kind: 'notify', body: `You have been inactive for ${L} minutes. Tracking is paused.` },
  ];
  if (settings.mode === 'never') {
    effects.push(
      { kind: 'pause' },
      { kind: 'showOverlay' },
      { kind: 'discard', minutes: L, sessionId, cutoff },
      { kind: 'startMonitoring', limit: L },
    );
    return { state: { idleMinutes: 0, handling: true, isPaused: true, runTimes: [] }, effects };
  }
  effects.push({ kind: 'showOverlay' }, { kind: 'pause' }, { kind: 'startMonitoring', limit: L });
  return { state: { idleMinutes: 0, handling: false, isPaused: true, runTimes: [] }, effects };
}

/**
 * The tracker's two figures. `elapsed` is the project's time today including
 * this session; it already holds the idle minutes kept earlier today
 * (`keptIdle`, counted by the last refresh) and this session's detected ones
 * (`liveIdle`). Idle is both of those; productive is the rest, so the two add
 * up to the time tracked.
 */
export function trackerFigures(elapsed: number, keptIdle: number, liveIdle: number): { productive: number; idle: number } {
  const idle = Math.max(0, keptIdle) + Math.max(0, liveIdle);
  return { productive: Math.max(0, elapsed - idle), idle };
}

/**
 * The session's live idle seconds after `minutes` idle minutes were
 * discarded: they lose exactly those minutes (never below 0), as the time
 * tracked does, so idle minutes kept earlier in the session stay idle.
 */
export function idleLeftAfterDiscard(liveIdle: number, minutes: number): number {
  return Math.max(0, liveIdle - Math.max(0, minutes) * 60);
}
