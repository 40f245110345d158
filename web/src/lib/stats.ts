import type { SupabaseClient } from '@supabase/supabase-js';

// Today / this-week figures per project, computed from the backend's sessions
// and one-minute activity samples. Day and week boundaries follow the
// organisation's time zone; the computer's own zone plays no part.

export interface ProjectStats {
  todaySeconds: number;
  weeklySeconds: number;
  keptIdleSeconds: number;
  activityPercent: number;
}

export interface SessionRow {
  id: string;
  project_id: string | null;
  started_at?: string;
  ended_at?: string | null;
}

export interface SampleRow {
  recorded_at?: string | null;
  idle?: boolean | null;
  activity_percent?: number | null;
  session_id?: string | null;
  project_id?: string | null;
}

export interface LimitStopOverride {
  projectId: string;
  minTodaySecs: number;
  expiresAt: number;
}

export const SAMPLE_PAGE_SIZE = 1000;
export const MAX_SAMPLE_PAGES = 50;
/** Two idle samples further apart than this belong to different runs. */
export const IDLE_RUN_GAP_MS = 125_000;

const dateFormatters = new Map<string, Intl.DateTimeFormat>();

function dateFormatter(zone: string): Intl.DateTimeFormat {
  let f = dateFormatters.get(zone);
  if (!f) {
    // Throws RangeError for a zone the time-zone database does not know.
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hourCycle: 'h23',
    });
    dateFormatters.set(zone, f);
  }
  return f;
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, '0');
}

/** Calendar date ("YYYY-MM-DD") of an instant in the given zone. */
export function localDate(ms: number, zone: string): string {
  const parts = dateFormatter(zone).formatToParts(new Date(ms));
  let y = 0;
  let m = 0;
  let d = 0;
  for (const p of parts) {
    if (p.type === 'year') y = Number(p.value);
    else if (p.type === 'month') m = Number(p.value);
    else if (p.type === 'day') d = Number(p.value);
  }
  return `${pad(y, 4)}-${pad(m, 2)}-${pad(d, 2)}`;
}

export function isKnownTimeZone(zone: string | null | undefined): boolean {
  if (!zone) return false;
  try {
    dateFormatter(zone);
    return true;
  } catch {
    return false;
  }
}

/**
 * The zone of the figures and of the company clock: the organisation's when the time-zone database knows
 * it, else UTC (an unknown name must not stop the figures, nor the daily limit that reads them).
 */
export function orgZone(zone: string | null | undefined): string {
  return zone && isKnownTimeZone(zone) ? zone : 'UTC';
}

function splitDate(date: string): [number, number, number] {
  const [y, m, d] = date.split('-').map(Number);
  return [y, m, d];
}

/** UTC calendar arithmetic on a "YYYY-MM-DD" text. */
export function addDays(date: string, days: number): string {
  const [y, m, d] = splitDate(date);
  const t = new Date(Date.UTC(y, m - 1, d + days));
  return `${pad(t.getUTCFullYear(), 4)}-${pad(t.getUTCMonth() + 1, 2)}-${pad(t.getUTCDate(), 2)}`;
}

/** Monday 0 … Sunday 6, a property of the calendar date alone. */
export function daysSinceMonday(date: string): number {
  const [y, m, d] = splitDate(date);
  return (new Date(Date.UTC(y, m - 1, d)).getUTCDay() + 6) % 7;
}

/**
 * The first instant (Unix ms) whose local date in `zone` is `date` or later.
 * Binary search over the 72 hours around the date, so days that begin after
 * a skipped midnight start at their first existing instant.
 */
export function zonedDayStart(date: string, zone: string): number {
  const [y, m, d] = splitDate(date);
  let lo = Date.UTC(y, m - 1, d - 1);
  let hi = Date.UTC(y, m - 1, d + 2);
  while (lo < hi) {
    const mid = Math.floor((lo + hi) / 2);
    if (localDate(mid, zone) >= date) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export interface WeekBounds {
  today: string;
  weekStartMs: number;
  weekStartIso: string;
}

export function weekBounds(nowMs: number, zone: string): WeekBounds {
  const today = localDate(nowMs, zone);
  const monday = addDays(today, -daysSinceMonday(today));
  const weekStartMs = zonedDayStart(monday, zone);
  return { today, weekStartMs, weekStartIso: new Date(weekStartMs).toISOString() };
}

function percentOf(s: SampleRow): number {
  const v = Number(s.activity_percent);
  return Number.isFinite(v) ? v : 0;
}

/**
 * One sample per session and minute, in the order the minutes first appear.
 * A later sample of the same minute is merged over the kept one: idle wins,
 * and an idle minute has no activity.
 */
export function dedupeSamples<T extends SampleRow>(samples: T[]): T[] {
  const byKey = new Map<string, T>();
  for (const s of samples) {
    if (!s.recorded_at) continue;
    const key = `${s.session_id}_${s.recorded_at.slice(0, 16)}`;
    const kept = byKey.get(key);
    if (!kept) {
      byKey.set(key, s);
      continue;
    }
    const idle = kept.idle === true || s.idle === true;
    byKey.set(key, {
      ...kept,
      ...s,
      idle,
      activity_percent: idle ? 0 : Math.max(percentOf(kept), percentOf(s)),
    });
  }
  return [...byKey.values()];
}

function instant(s: SampleRow): number {
  return Date.parse(s.recorded_at ?? '');
}

/**
 * The `recorded_at` texts of idle samples that lie in a run of at least
 * `limit` idle samples, each at most IDLE_RUN_GAP_MS after the previous
 * sample. `sorted` is one project's samples in time order.
 */
export function keptIdleTimes(sorted: SampleRow[], limit: number, instants: number[] = sorted.map(instant)): Set<string> {
  const kept = new Set<string>();
  let run: SampleRow[] = [];
  const close = () => {
    if (run.length >= limit) for (const s of run) kept.add(s.recorded_at ?? '');
    run = [];
  };
  for (let i = 0; i < sorted.length; i++) {
    const s = sorted[i];
    if (s.idle === true) {
      if (i > 0 && instants[i] - instants[i - 1] <= IDLE_RUN_GAP_MS) {
        run.push(s);
      } else {
        close();
        run = [s];
      }
    } else {
      close();
    }
  }
  close();
  return kept;
}

export interface ComputeInput<P extends { id: string }> {
  projects: P[];
  sessions: SessionRow[];
  samples: SampleRow[];
  today: string;
  zone: string;
  /** The member's idle_limit; null/undefined means 10, 0 stays 0. */
  idleLimit: number | null | undefined;
  override: LimitStopOverride | null;
  now: number;
}

export interface ComputeResult<P> {
  projects: (P & { stats: ProjectStats })[];
  override: LimitStopOverride | null;
}

export function computeStats<P extends { id: string }>(input: ComputeInput<P>): ComputeResult<P> {
  const projectOfSession = new Map<string, string | null>();
  for (const s of input.sessions) projectOfSession.set(String(s.id), s.project_id == null ? null : String(s.project_id));

  const limitRaw = input.idleLimit;
  const limit = limitRaw === null || limitRaw === undefined || Number.isNaN(Number(limitRaw)) ? 10 : Number(limitRaw);

  const byProject = new Map<string, SampleRow[]>();
  for (const p of input.projects) byProject.set(String(p.id), []);
  for (const s of dedupeSamples(input.samples)) {
    const pid = s.session_id == null ? undefined : projectOfSession.get(String(s.session_id));
    if (pid == null) continue;
    byProject.get(pid)?.push(s);
  }

  let override = input.override;
  if (override && input.now >= override.expiresAt) override = null;

  // Every offset in use is a multiple of 15 minutes, so local midnight always
  // falls on a 15-minute boundary in UTC and one date lookup serves a whole
  // quarter hour (the lookup is the costly part of a refresh).
  const QUARTER_MS = 15 * 60_000;
  const dateByQuarter = new Map<number, string>();
  const dateOf = (t: number) => {
    const q = Math.floor(t / QUARTER_MS);
    let d = dateByQuarter.get(q);
    if (d === undefined) {
      d = localDate(q * QUARTER_MS, input.zone);
      dateByQuarter.set(q, d);
    }
    return d;
  };

  const projects = input.projects.map((p) => {
    const timed = (byProject.get(String(p.id)) ?? [])
      .map((s, i) => ({ s, i, t: instant(s) }))
      .sort((a, b) => {
        const ka = Number.isNaN(a.t) ? Infinity : a.t;
        const kb = Number.isNaN(b.t) ? Infinity : b.t;
        return ka === kb ? a.i - b.i : ka < kb ? -1 : 1;
      });
    const sorted = timed.map((x) => x.s);
    const instants = timed.map((x) => x.t);
    const kept = keptIdleTimes(sorted, limit, instants);
    let todaySeconds = 0;
    let weeklySeconds = 0;
    let keptIdleSeconds = 0;
    let totalActivity = 0;
    let sampleCount = 0;
    for (let k = 0; k < sorted.length; k++) {
      const s = sorted[k];
      weeklySeconds += 60;
      const t = instants[k];
      if (!Number.isNaN(t) && dateOf(t) === input.today) {
        todaySeconds += 60;
        if (kept.has(s.recorded_at ?? '')) keptIdleSeconds += 60;
      }
      totalActivity += percentOf(s);
      sampleCount += 1;
    }
    if (override && String(override.projectId) === String(p.id)) {
      todaySeconds = Math.max(todaySeconds, override.minTodaySecs);
    }
    const activityPercent = sampleCount > 0 ? Math.floor(totalActivity / sampleCount + 0.5) : 0;
    return { ...p, stats: { todaySeconds, weeklySeconds, keptIdleSeconds, activityPercent } };
  });
  return { projects, override };
}

/** Text of a failure as the page classifies it. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && 'message' in err && typeof (err as { message: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}

export function isNetworkFailure(text: string): boolean {
  return text.includes('transport error') || text.includes('Dns Failed');
}

// ---- reading the figures from the backend ----


export interface GatherInput<P extends { id: string }> {
  memberId: string;
  /** The signed-in member record's organisation, used when the member row cannot be read. */
  fallbackOrgId: string | null | undefined;
  projects: P[];
  idleLimit: number | null | undefined;
  override: LimitStopOverride | null;
  now: () => number;
  /** Called as soon as the organisation's zone is known. */
  onZone: (zone: string) => void;
}

export interface GatherResult<P> extends ComputeResult<P> {
  zone: string;
  refreshedAt: number;
}

export async function gatherStats<P extends { id: string }>(
  client: SupabaseClient,
  input: GatherInput<P>,
): Promise<GatherResult<P>> {
  let orgId = input.fallbackOrgId ?? null;
  try {
    const { data } = await client.from('members').select('organization_id').eq('id', input.memberId).single();
    if (data?.organization_id) orgId = data.organization_id;
  } catch {
    // fall back to the member record's organisation
  }

  let zone = 'UTC';
  if (orgId) {
    try {
      const { data } = await client.from('organizations').select('settings').eq('id', orgId).single();
      const z = data?.settings?.orgTimezone;
      if (typeof z === 'string') zone = orgZone(z);
    } catch {
      // an unreadable organisation counts as UTC
    }
  }
  input.onZone(zone);

  const now = input.now();
  const { today, weekStartIso } = weekBounds(now, zone);

  const sessionsRes = await client
    .from('sessions')
    .select('id, project_id, started_at, ended_at')
    .eq('user_id', input.memberId)
    .gte('started_at', weekStartIso);
  if (sessionsRes.error) throw sessionsRes.error;
  const sessions = (sessionsRes.data ?? []) as SessionRow[];

  const samples: SampleRow[] = [];
  if (sessions.length > 0) {
    const projectOf = new Map(sessions.map((s) => [String(s.id), s.project_id]));
    const ids = sessions.map((s) => s.id);
    for (let page = 0; page < MAX_SAMPLE_PAGES; page++) {
      const from = page * SAMPLE_PAGE_SIZE;
      const res = await client
        .from('activity_samples')
        .select('recorded_at, idle, activity_percent, session_id')
        .in('session_id', ids)
        .gte('recorded_at', weekStartIso)
        .order('recorded_at', { ascending: true })
        .range(from, from + SAMPLE_PAGE_SIZE - 1);
      if (res.error) throw res.error;
      const rows = (res.data ?? []) as SampleRow[];
      for (const r of rows) samples.push({ ...r, project_id: projectOf.get(String(r.session_id)) ?? null });
      if (rows.length < SAMPLE_PAGE_SIZE) break;
    }
  }

  const computed = computeStats({
    projects: input.projects,
    sessions,
    samples,
    today,
    zone,
    idleLimit: input.idleLimit,
    override: input.override,
    now: input.now(),
  });
  return { ...computed, zone, refreshedAt: now };
}
