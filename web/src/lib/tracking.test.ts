import { describe, expect, it } from 'vitest';
import {
  NETWORK_TEXT,
  OFFLINE_TEXT,
  DISABLED_TEXT,
  START_FALLBACK,
  exceptionText,
  limitStopValue,
  notificationSettings,
  reminderMinutes,
  precheck,
  startErrorText,
  startRefusal,
} from './tracking';

const H = 3600;
const proj = (id: string, todaySeconds: number, weeklySeconds: number) => ({
  id,
  stats: { todaySeconds, weeklySeconds, keptIdleSeconds: 0, activityPercent: 0 },
});

describe('start failure message', () => {
  const x99 = 'x'.repeat(99);
  const x100 = 'x'.repeat(100);
  it.each([
    ['short native text is shown', 'Project not found', 'Project not found', false],
    ['99 characters are shown', x99, x99, false],
    ['100 characters give the fallback', x100, START_FALLBACK, false],
    ['"violates" gives the fallback', 'new row violates row-level security policy', START_FALLBACK, false],
    ['empty gives the fallback', '', START_FALLBACK, false],
    ['embedded JSON contributes its message', 'Supabase error: {"code":"P0001","message":"Session limit"}', 'Session limit', false],
    ['JSON without message keeps the text', 'Supabase error: {"code":"P0001"}', 'Supabase error: {"code":"P0001"}', false],
    ['broken JSON keeps the text', 'bad {json', 'bad {json', false],
    ['JSON message that violates gives the fallback', 'Supabase error: {"message":"insert violates foreign key"}', START_FALLBACK, false],
    ['transport error is a network failure', 'Supabase transport error: connection refused', NETWORK_TEXT, true],
    ['Dns Failed is a network failure', 'Dns Failed: resolve', NETWORK_TEXT, true],
    ['long transport error is still a network failure', 'Supabase transport error: ' + x100, NETWORK_TEXT, true],
  ])('%s', (_name, text, message, offline) => {
    expect(startErrorText(text, START_FALLBACK)).toEqual({ message, offline });
  });

  it('writes an error object as kind and message, a rejection text unchanged', () => {
    expect(exceptionText(new TypeError('boom'))).toBe('TypeError: boom');
    expect(exceptionText('invalid args `token` for command `start_tracking`: x')).toBe(
      'invalid args `token` for command `start_tracking`: x',
    );
  });
});

describe('limit checks before a start', () => {
  it.each([
    { name: 'below both', user: {}, projects: [proj('a', 8 * H - 1, 10 * H)], pre: null, start: null },
    { name: 'today equal to the limit counts as reached', user: {}, projects: [proj('a', 4 * H, 4 * H), proj('b', 4 * H, 4 * H)], pre: 'Daily limit (8h) reached. Please contact your manager.', start: 'Daily limit (8h) reached. Please contact your manager.' },
    { name: 'limits of 0 mean 8 and 40 hours', user: { daily_limit: 0, weekly_limit: 0 }, projects: [proj('a', 7 * H, 39 * H)], pre: null, start: null },
    { name: 'custom weekly limit', user: { weekly_limit: 10 }, projects: [proj('a', 0, 10 * H)], pre: 'Weekly limit (10h) reached. Please contact your manager.', start: 'Weekly limit (10h) reached. Please contact your manager.' },
    { name: 'both reached: screen says weekly, start says daily', user: { daily_limit: 2, weekly_limit: 2 }, projects: [proj('a', 2 * H, 2 * H)], pre: 'Weekly limit (2h) reached. Please contact your manager.', start: 'Daily limit (2h) reached. Please contact your manager.' },
    { name: 'disabled: the card does nothing, the start refuses', user: { tracking_enabled: false }, projects: [], pre: 'ignore', start: DISABLED_TEXT },
    { name: 'projects without figures count 0', user: {}, projects: [{ id: 'a' }], pre: null, start: null },
  ])('$name', ({ user, projects, pre, start }) => {
    expect(precheck(user, projects)).toBe(pre);
    expect(startRefusal(true, user, projects)).toBe(start);
  });

  it('offline refuses before anything else', () => {
    expect(startRefusal(false, { tracking_enabled: false }, [proj('a', 9 * H, 9 * H)])).toBe(OFFLINE_TEXT);
  });
});

describe('the once-a-second limit stop', () => {
  // chosen: the active project's figures when it was picked
  it.each([
    { name: 'below the limits', others: [proj('b', 2 * H, 5 * H)], chosen: proj('a', H, 3 * H), elapsed: 5 * H, user: {}, stop: null },
    { name: 'daily: others plus elapsed reach 8 h', others: [proj('b', 2 * H, 5 * H)], chosen: proj('a', H, 3 * H), elapsed: 6 * H, user: {}, stop: 6 * H },
    { name: 'daily with a custom limit', others: [], chosen: proj('a', 0, 0), elapsed: 2 * H, user: { daily_limit: 2 }, stop: 2 * H },
    { name: 'weekly: others, earlier days and elapsed reach 40 h', others: [proj('b', 0, 20 * H)], chosen: proj('a', H, 16 * H), elapsed: 5 * H, user: {}, stop: 5 * H },
    { name: 'weekly one second short', others: [proj('b', 0, 20 * H)], chosen: proj('a', H, 16 * H), elapsed: 5 * H - 1, user: {}, stop: null },
  ])('$name', ({ others, chosen, elapsed, user, stop }) => {
    // the list holds the chosen project with newer figures; they must not count
    const list = [...others, proj(chosen.id, 99 * H, 99 * H)];
    expect(limitStopValue(user, list, chosen, elapsed)).toBe(stop);
  });

  it('the stop value makes the reached total equal the limit', () => {
    const others = [proj('b', 3 * H + 17, 10 * H)];
    const chosen = proj('a', 100, 200);
    const stop = limitStopValue({}, [...others, chosen], chosen, 5 * H)!;
    expect(3 * H + 17 + stop).toBe(8 * H);
  });
});

describe('notification switches', () => {
  it.each([
    [{}, { trackingAlerts: true, screenshotAlerts: true, trackingReminders: true, reminderMinutes: 30 }],
    [{ custom_fields: { notification_settings: { tracking_alerts: false, screenshot_alerts: null, tracking_reminders: 0, reminder_interval: 0 } } },
      { trackingAlerts: false, screenshotAlerts: true, trackingReminders: true, reminderMinutes: 30 }],
    [{ custom_fields: { notification_settings: { reminder_interval: 5 } } },
      { trackingAlerts: true, screenshotAlerts: true, trackingReminders: true, reminderMinutes: 5 }],
  ])('%j', (user, expected) => {
    expect(notificationSettings(user)).toEqual(expected);
  });

  it.each([
    [undefined, 30],
    [null, 30],
    [0, 30],
    [-5, 30],
    [0.01, 30],
    [0.999, 30],
    [1, 1],
    [2.5, 2.5],
    [45, 45],
    ['15', 15],
    ['', 30],
    ['soon', 30],
    [Infinity, 30],
    [NaN, 30],
    [true, 30],
  ])('a reminder interval of %j gives %j minutes', (value, minutes) => {
    expect(reminderMinutes(value)).toBe(minutes);
  });
});
