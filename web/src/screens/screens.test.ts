import { describe, expect, it } from 'vitest';
import { countText, initials, taskTooltip } from './TopBar';
import { clockText } from './TrackerScreen';
import { projectFigures } from './ProjectsScreen';
import { AVATAR_NEEDS_ORGANISATION, avatarObjectPath, uploadAvatar } from './profile';
import { dueDateText, newTaskBody } from './tasks';
import { syncStatusText } from './AppFooter';
import { imageSource } from '../components/SignedImage';
import { SUPABASE_URL } from '../lib/config';

const member = (extra: Record<string, unknown> = {}) =>
  ({ id: 'm', custom_fields: {}, plan_type: 'Basic', organization_settings: {}, ...extra }) as any;
const project = (id: string, todaySeconds: number, weeklySeconds: number, activityPercent: number) => ({
  id,
  stats: { todaySeconds, weeklySeconds, keptIdleSeconds: 0, activityPercent },
});

describe('top bar texts', () => {
  it.each([
    ['Grace', 'G'],
    ['ada king lovelace', 'AK'],
    ['  ada   lovelace ', 'AL'],
    ['', 'U'],
    [undefined, 'U'],
    [null, 'U'],
  ])('initials of %j are %s', (name, want) => {
    expect(initials(name as any)).toBe(want);
  });

  it('counts tasks', () => {
    expect([1, 3, 9, 10, 12].map(countText)).toEqual(['1', '3', '9', '9+', '9+']);
    expect(taskTooltip(1)).toBe('1 open task');
    expect(taskTooltip(3)).toBe('3 open tasks');
  });
});

describe('clock form', () => {
  it.each([
    [0, '00:00:00', '00:00'],
    [59, '00:00:59', '00:00'],
    [3_661, '01:01:01', '01:01'],
    [360_000, '100:00:00', '100:00'],
    [-5, '00:00:00', '00:00'],
  ])('%i s', (secs, long, short) => {
    expect(clockText(secs)).toBe(long);
    expect(clockText(secs, false)).toBe(short);
  });
});

describe('projects figures', () => {
  it('before the first refresh everything is zero', () => {
    const f = projectFigures(member(), [{ id: 'a' }, { id: 'b' }] as any);
    expect(f).toMatchObject({ today: 0, week: 0, goalPercent: 0, fillPercent: 0, avgActivity: 0, dailyLimitHours: 8 });
  });

  it('caps the goal at 100 and keeps a sliver for a little time', () => {
    expect(projectFigures(member(), [project('a', 9 * 3600, 9 * 3600, 70)] as any)).toMatchObject({ goalPercent: 100, fillPercent: 100 });
    expect(projectFigures(member(), [project('a', 30, 30, 70)] as any)).toMatchObject({ goalPercent: 0, fillPercent: 3 });
    expect(projectFigures(member({ daily_limit: 4 }), [project('a', 3600, 3600, 70)] as any)).toMatchObject({
      goalPercent: 25,
      dailyLimitHours: 4,
    });
    // 1.5 % rounds half up to 2
    expect(projectFigures(member({ daily_limit: 8 }), [project('a', 432, 432, 70)] as any).goalPercent).toBe(2);
  });

  it('averages activity over projects with time this week', () => {
    const list = [project('a', 0, 600, 80), project('b', 0, 0, 0)];
    expect(projectFigures(member(), list as any).avgActivity).toBe(80);
    expect(projectFigures(member(), [project('a', 0, 60, 50), project('b', 0, 60, 45)] as any).avgActivity).toBe(48);
  });
});

describe('avatar object path', () => {
  it.each([
    ['me.png', 'o/m/1700000000000.png'],
    ['photo', 'o/m/1700000000000.photo'],
    ['archive.tar.gz', 'o/m/1700000000000.gz'],
  ])('%s', (name, want) => {
    expect(avatarObjectPath('o', 'm', name, 1_700_000_000_000)).toBe(want);
  });

  it.each([[null], [undefined], ['']])('an organisation of %j refuses the upload before anything is sent', async (org) => {
    expect(() => avatarObjectPath(org, 'm', 'me.png', 1)).toThrow(AVATAR_NEEDS_ORGANISATION);
    await expect(uploadAvatar(org, 'm', { name: 'me.png', type: 'image/png' } as File)).rejects.toThrow(AVATAR_NEEDS_ORGANISATION);
  });
});

describe('tasks', () => {
  it('shows a date-only due date as that calendar day in every zone', () => {
    expect(dueDateText('2026-01-05')).toBe('Jan 5');
    expect(dueDateText('2026-12-31T00:00:00+00:00')).toBe('Dec 31');
  });

  it('adds the project name to the notification when there is one', () => {
    expect(newTaskBody({ id: '1', title: 'Write', projectName: 'Alpha' })).toBe('Write — Alpha');
    expect(newTaskBody({ id: '1', title: 'Write', projectName: null })).toBe('Write');
  });
});

describe('footer status', () => {
  it('reads offline first, then the last sync', () => {
    expect(syncStatusText(true, null)).toBe('Syncing...');
    expect(syncStatusText(false, new Date())).toBe('Offline - Waiting for connection');
    expect(syncStatusText(false, null)).toBe('Offline - Waiting for connection');
    expect(syncStatusText(true, new Date(2026, 0, 5, 21, 7))).toBe('Synced at 9:07 PM');
  });
});

describe('signed images', () => {
  it.each([
    ['', null],
    [null, null],
    ['org/m/1.png', { object: 'org/m/1.png' }],
    [`${SUPABASE_URL}/storage/v1/object/public/avatars/org/m/1.png`, { object: 'org/m/1.png' }],
    ['data:image/png;base64,iVBORw0KGgo=', { direct: 'data:image/png;base64,iVBORw0KGgo=' }],
    // Mended: an address of any other host was loaded as it was, telling that host who uses the program.
    ['https://cdn.example.com/a.png', null],
    ['http://127.0.0.1:9/a.png', null],
    ['//cdn.example.com/a.png', null],
    [`https://cdn.example.com/?${SUPABASE_URL}/storage/v1/object/public/avatars/a.png`, null],
    ['data:text/html,<b>x</b>', null],
    ['blob:https://cdn.example.com/1', null],
  ])('%j: %j', (path, source) => {
    expect(imageSource(path)).toEqual(source);
  });
});
