// Rules the page enforces around a tracking session: limits, refusals and
// the one-line message for a failed start.

import type { ProjectStats } from './stats';

export interface MemberSettings {
  id?: string;
  daily_limit?: number | null;
  weekly_limit?: number | null;
  tracking_enabled?: boolean | null;
  custom_fields?: Record<string, any> | null;
}

export interface ProjectLike {
  id: string;
  name?: string;
  stats?: ProjectStats;
}

export function dailyHours(user: MemberSettings | null | undefined): number {
  return Number(user?.daily_limit) || 8;
}

export function weeklyHours(user: MemberSettings | null | undefined): number {
  return Number(user?.weekly_limit) || 40;
}

/** Switches count as on unless they are exactly false. */
export function isOn(value: unknown): boolean {
  return value !== false;
}

export interface NotificationSettings {
  trackingAlerts: boolean;
  screenshotAlerts: boolean;
  trackingReminders: boolean;
  reminderMinutes: number;
}

export function notificationSettings(user: MemberSettings | null | undefined): NotificationSettings {
  const ns = user?.custom_fields?.notification_settings ?? {};
  return {
    trackingAlerts: isOn(ns.tracking_alerts),
    screenshotAlerts: isOn(ns.screenshot_alerts),
    trackingReminders: isOn(ns.tracking_reminders),
    reminderMinutes: reminderMinutes(ns.reminder_interval),
  };
}

export const DEFAULT_REMINDER_MINUTES = 30;

/**
 * Minutes between reminders. Members write the value themselves, so anything
 * that is not a number of at least one minute gets the default.
 */
export function reminderMinutes(value: unknown): number {
  const n = typeof value === 'number' || (typeof value === 'string' && value.trim() !== '') ? Number(value) : NaN;
  return Number.isFinite(n) && n >= 1 ? n : DEFAULT_REMINDER_MINUTES;
}

export function totals(projects: ProjectLike[]): { today: number; week: number } {
  let today = 0;
  let week = 0;
  for (const p of projects) {
    today += p.stats?.todaySeconds ?? 0;
    week += p.stats?.weeklySeconds ?? 0;
  }
  return { today, week };
}

export const dailyLimitText = (user: MemberSettings | null | undefined) =>
  `Daily limit (${dailyHours(user)}h) reached. Please contact your manager.`;
export const weeklyLimitText = (user: MemberSettings | null | undefined) =>
  `Weekly limit (${weeklyHours(user)}h) reached. Please contact your manager.`;

export const OFFLINE_TEXT = 'You are currently offline. Please check your internet connection to start tracking.';
export const DISABLED_TEXT = 'Tracking has been disabled for your account by an administrator.';
export const NETWORK_TEXT = 'Network error: Unable to reach the server. Please check your internet connection.';
export const START_FALLBACK = 'Unable to start tracking. Please try again or contact support.';
export const START_SYSTEM_FALLBACK = 'Unable to start tracking due to a system error. Please try again or contact support.';
export const LIMIT_STOP_TEXT = 'Session stopped due to reaching tracking limit.';

/**
 * The projects screen's check when a card is clicked: 'ignore' when tracking
 * is disabled, a message when a limit is reached (weekly first), else null.
 */
export function precheck(user: MemberSettings | null | undefined, projects: ProjectLike[]): 'ignore' | string | null {
  if (user?.tracking_enabled === false) return 'ignore';
  const t = totals(projects);
  if (t.week >= weeklyHours(user) * 3600) return weeklyLimitText(user);
  if (t.today >= dailyHours(user) * 3600) return dailyLimitText(user);
  return null;
}

/** The start's own refusals, in their order (daily before weekly). */
export function startRefusal(isOnline: boolean, user: MemberSettings | null | undefined, projects: ProjectLike[]): string | null {
  if (!isOnline) return OFFLINE_TEXT;
  if (user?.tracking_enabled === false) return DISABLED_TEXT;
  const t = totals(projects);
  if (t.today >= dailyHours(user) * 3600) return dailyLimitText(user);
  if (t.week >= weeklyHours(user) * 3600) return weeklyLimitText(user);
  return null;
}

/**
 * Turns a start failure into the message line. A JSON object embedded in the
 * text contributes its `message`; network failures also mark the page offline.
 */
export function startErrorText(text: string, fallback: string): { message: string; offline: boolean } {
  let t = text;
  const brace = t.indexOf('{');
  if (brace >= 0) {
    try {
      const parsed = JSON.parse(t.slice(brace));
      if (parsed && typeof parsed === 'object' && typeof parsed.message === 'string' && parsed.message !== '') {
        t = parsed.message;
      }
    } catch {
      // not JSON: keep the text as it is
    }
  }
  if (t.includes('transport error') || t.includes('Dns Failed')) return { message: NETWORK_TEXT, offline: true };
  if (t !== '' && t.length < 100 && !t.includes('violates')) return { message: t, offline: false };
  return { message: fallback, offline: false };
}

/** Text form of a thrown value: a rejected command's text unchanged, an error as "Kind: message". */
export function exceptionText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return `${err.name}: ${err.message}`;
  return String(err);
}

/** Whether the message line should go away now that the page is online. */
export function clearsWhenOnline(trackingError: string | null): boolean {
  return !!trackingError && (trackingError.includes('offline') || trackingError.includes('Network error'));
}

/**
 * The once-a-second limit check. `chosen` is the active project as it was
 * when it was picked; the others come from the current list. Returns the
 * value the counter stops at when a limit is reached, else null.
 */
export function limitStopValue(
  user: MemberSettings | null | undefined,
  projects: ProjectLike[],
  chosen: ProjectLike,
  elapsed: number,
): number | null {
  let othersToday = 0;
  let othersWeek = 0;
  for (const p of projects) {
    if (p.id === chosen.id) continue;
    othersToday += p.stats?.todaySeconds ?? 0;
    othersWeek += p.stats?.weeklySeconds ?? 0;
  }
  const earlierDays = (chosen.stats?.weeklySeconds ?? 0) - (chosen.stats?.todaySeconds ?? 0);
  const daily = dailyHours(user) * 3600;
  const weekly = weeklyHours(user) * 3600;
  const dayTotal = othersToday + elapsed;
  const weekTotal = othersWeek + earlierDays + elapsed;
  if (dayTotal >= daily) return daily - othersToday;
  if (weekTotal >= weekly) return weekly - othersWeek - earlierDays;
  return null;
}
