import { describe, expect, it } from 'vitest';
import {
  computeStats,
  dedupeSamples,
  keptIdleTimes,
  localDate,
  weekBounds,
  zonedDayStart,
  type SampleRow,
} from './stats';

const iso = (ms: number) => new Date(ms).toISOString();

describe('day and week boundaries in the organisation zone', () => {
  it.each([
    // date, zone, first instant of the day
    ['2026-12-17', 'UTC', '2026-12-17T00:00:00.000Z'],
    ['2026-12-17', 'America/New_York', '2026-12-17T05:00:00.000Z'],
    ['2026-07-01', 'America/New_York', '2026-07-01T04:00:00.000Z'],
    ['2026-12-17', 'Pacific/Tongatapu', '2026-12-16T11:00:00.000Z'],
    ['2026-12-17', 'Asia/Kolkata', '2026-12-16T18:30:00.000Z'],
    // clocks skip local midnight: the day begins at 01:00
    ['2018-11-04', 'America/Sao_Paulo', '2018-11-04T03:00:00.000Z'],
    ['2021-03-22', 'Asia/Tehran', '2021-03-21T20:30:00.000Z'],
    // the days of Los Angeles' clock changes keep their midnight
    ['2026-03-08', 'America/Los_Angeles', '2026-03-08T08:00:00.000Z'],
    ['2026-11-01', 'America/Los_Angeles', '2026-11-01T07:00:00.000Z'],
    // month and year roll-over of the search window
    ['2027-01-01', 'Europe/Berlin', '2026-12-31T23:00:00.000Z'],
    ['2024-03-01', 'UTC', '2024-03-01T00:00:00.000Z'],
  ])('%s in %s starts at %s', (date, zone, start) => {
    expect(iso(zonedDayStart(date, zone))).toBe(start);
  });

  it.each([
    // now, zone, today, week start
    ['2026-12-21T10:00:00Z', 'UTC', '2026-12-21', '2026-12-21T00:00:00.000Z'], // Monday: today
    ['2026-12-20T23:59:59Z', 'UTC', '2026-12-20', '2026-12-14T00:00:00.000Z'], // Sunday: six days back
    // 12:00 UTC Sunday is 01:00 Monday in +13: the week is the new one
    ['2026-12-20T12:00:00Z', 'Pacific/Tongatapu', '2026-12-21', '2026-12-20T11:00:00.000Z'],
    // 10:00 UTC Sunday is still Sunday 23:00 in +13
    ['2026-12-20T10:00:00Z', 'Pacific/Tongatapu', '2026-12-20', '2026-12-13T11:00:00.000Z'],
    // the same instant is Saturday evening in New York
    ['2026-12-20T02:00:00Z', 'America/New_York', '2026-12-19', '2026-12-14T05:00:00.000Z'],
    // a week whose Monday began at 01:00 after a skipped midnight
    ['2021-03-24T12:00:00Z', 'Asia/Tehran', '2021-03-24', '2021-03-21T20:30:00.000Z'],
    // week across the spring-forward Sunday: Monday before was still standard time
    ['2026-03-08T20:00:00Z', 'America/Los_Angeles', '2026-03-08', '2026-03-02T08:00:00.000Z'],
  ])('at %s in %s today is %s and the week starts %s', (now, zone, today, weekStart) => {
    const b = weekBounds(Date.parse(now), zone);
    expect(b.today).toBe(today);
    expect(b.weekStartIso).toBe(weekStart);
  });

  it('rejects a zone the database does not know', () => {
    expect(() => localDate(0, 'Mars/Olympus_Mons')).toThrow(RangeError);
  });
});

describe('per-minute de-duplication', () => {
  const s = (session_id: string, recorded_at: string, idle: boolean | null, activity_percent: number | null): SampleRow => ({
    session_id,
    recorded_at,
    idle,
    activity_percent,
  });

  it.each([
    {
      name: 'same minute merges, the higher activity wins',
      input: [s('a', '2026-12-17T10:00:05+00:00', false, 40), s('a', '2026-12-17T10:00:50+00:00', false, 70)],
      out: [{ recorded_at: '2026-12-17T10:00:50+00:00', idle: false, activity_percent: 70 }],
    },
    {
      name: 'an idle half makes the minute idle with no activity',
      input: [s('a', '2026-12-17T10:00:05+00:00', true, 40), s('a', '2026-12-17T10:00:50+00:00', false, 90)],
      out: [{ recorded_at: '2026-12-17T10:00:50+00:00', idle: true, activity_percent: 0 }],
    },
    {
      name: 'missing activity counts 0',
      input: [s('a', '2026-12-17T10:00:05+00:00', null, null), s('a', '2026-12-17T10:00:06+00:00', null, 30)],
      out: [{ recorded_at: '2026-12-17T10:00:06+00:00', idle: false, activity_percent: 30 }],
    },
    {
      name: 'different sessions in one minute stay apart; empty times are skipped',
      input: [s('a', '2026-12-17T10:00:05+00:00', false, 10), s('b', '2026-12-17T10:00:06+00:00', false, 20), s('a', '', true, 0)],
      out: [
        { recorded_at: '2026-12-17T10:00:05+00:00', idle: false, activity_percent: 10 },
        { recorded_at: '2026-12-17T10:00:06+00:00', idle: false, activity_percent: 20 },
      ],
    },
    {
      name: 'order is that of first appearance',
      input: [s('a', '2026-12-17T10:01:00+00:00', false, 1), s('a', '2026-12-17T10:02:00+00:00', false, 2), s('a', '2026-12-17T10:01:30+00:00', false, 3)],
      out: [
        { recorded_at: '2026-12-17T10:01:30+00:00', idle: false, activity_percent: 3 },
        { recorded_at: '2026-12-17T10:02:00+00:00', idle: false, activity_percent: 2 },
      ],
    },
  ])('$name', ({ input, out }) => {
    expect(dedupeSamples(input).map(({ recorded_at, idle, activity_percent }) => ({ recorded_at, idle, activity_percent }))).toEqual(out);
  });
});

describe('kept idle runs', () => {
  const base = Date.parse('2026-12-17T10:00:00Z');
  // pattern: 'i' idle, 'a' active; gaps in ms between consecutive samples
  const series = (pattern: string, gap = 60_000, gaps: Record<number, number> = {}) => {
    let t = base;
    return [...pattern].map((c, i) => {
      if (i > 0) t += gaps[i] ?? gap;
      return { recorded_at: iso(t), idle: c === 'i' };
    });
  };

  it.each([
    { name: '9 idle with limit 10 keep nothing', samples: series('a' + 'i'.repeat(9) + 'a'), limit: 10, kept: 0 },
    { name: '10 idle with limit 10 are kept', samples: series('a' + 'i'.repeat(10) + 'a'), limit: 10, kept: 10 },
    { name: 'limit 0 keeps every idle sample', samples: series('iaiai'), limit: 0, kept: 3 },
    { name: 'a gap of 125,000 ms keeps one run', samples: series('iiii', 60_000, { 2: 125_000 }), limit: 4, kept: 4 },
    { name: 'a gap of 125,001 ms splits the run', samples: series('iiii', 60_000, { 2: 125_001 }), limit: 3, kept: 0 },
    { name: 'an active sample splits the run', samples: series('iiaii'), limit: 3, kept: 0 },
    { name: 'a run at the very start counts', samples: series('iiia'), limit: 3, kept: 3 },
  ])('$name', ({ samples, limit, kept }) => {
    expect(keptIdleTimes(samples, limit).size).toBe(kept);
  });
});

describe('project figures', () => {
  const projects = [{ id: 'p1', name: 'One' }, { id: 'p2', name: 'Two' }, { id: 'p3', name: 'Idle' }];
  const sessions = [
    { id: 's1', project_id: 'p1' },
    { id: 's2', project_id: 'p1' },
    { id: 's3', project_id: 'p2' },
    { id: 's4', project_id: 'px' }, // project no longer listed
  ];
  const minute = (session_id: string, at: string, idle = false, activity_percent: number | null = 50): SampleRow => ({
    session_id,
    recorded_at: at,
    idle,
    activity_percent,
  });
  const now = Date.parse('2026-12-17T12:00:00Z'); // Thursday

  function run(samples: SampleRow[], opts: { zone?: string; idleLimit?: number | null; override?: any; now?: number } = {}) {
    const zone = opts.zone ?? 'UTC';
    const at = opts.now ?? now;
    const { today } = weekBounds(at, zone);
    return computeStats({
      projects,
      sessions,
      samples,
      today,
      zone,
      idleLimit: opts.idleLimit,
      override: opts.override ?? null,
      now: at,
    });
  }
  const stats = (r: ReturnType<typeof run>, id: string) => r.projects.find((p) => p.id === id)!.stats;

  it('counts minutes, merges duplicates and keeps the list order', () => {
    const r = run([
      minute('s1', '2026-12-17T09:00:10+00:00', false, 40),
      minute('s1', '2026-12-17T09:00:40+00:00', false, 80), // same minute: counted once
      minute('s2', '2026-12-17T09:00:20+00:00', false, 20), // other session, same minute: counted again
      minute('s1', '2026-12-15T09:00:00+00:00', false, 61), // earlier this week
      minute('s3', '2026-12-17T09:05:00+00:00', true, null),
      minute('s4', '2026-12-17T09:06:00+00:00'), // unknown project: dropped
    ]);
    expect(r.projects.map((p) => p.id)).toEqual(['p1', 'p2', 'p3']);
    // p1: 80 + 20 + 61 over 3 samples = 53.67 -> 54
    expect(stats(r, 'p1')).toEqual({ todaySeconds: 120, weeklySeconds: 180, keptIdleSeconds: 0, activityPercent: 54 });
    expect(stats(r, 'p2')).toEqual({ todaySeconds: 60, weeklySeconds: 60, keptIdleSeconds: 0, activityPercent: 0 });
    expect(stats(r, 'p3')).toEqual({ todaySeconds: 0, weeklySeconds: 0, keptIdleSeconds: 0, activityPercent: 0 });
  });

  it('rounds a half up', () => {
    const r = run([minute('s1', '2026-12-17T09:00:00+00:00', false, 50), minute('s1', '2026-12-17T09:01:00+00:00', false, 51)]);
    expect(stats(r, 'p1').activityPercent).toBe(51);
  });

  const idleRun = (start: string, n: number, session = 's1') =>
    Array.from({ length: n }, (_, i) => minute(session, iso(Date.parse(start) + i * 60_000).replace('.000Z', '+00:00'), true, 0));

  it.each([
    { name: 'no idle_limit means 10', limit: undefined, n: 10, kept: 600 },
    { name: 'no idle_limit, 9 idle', limit: null, n: 9, kept: 0 },
    { name: 'idle_limit 0 keeps all', limit: 0, n: 2, kept: 120 },
    { name: 'idle_limit 3', limit: 3, n: 3, kept: 180 },
  ])('kept idle: $name', ({ limit, n, kept }) => {
    const r = run(idleRun('2026-12-17T08:00:00Z', n), { idleLimit: limit });
    expect(stats(r, 'p1').keptIdleSeconds).toBe(kept);
    expect(stats(r, 'p1').todaySeconds).toBe(n * 60);
  });

  it('a kept run across local midnight counts only its minutes of today', () => {
    // 10 idle minutes from 23:55 New York on the 16th to 00:04 on the 17th
    const r = run(idleRun('2026-12-17T04:55:00Z', 10), { zone: 'America/New_York', now: Date.parse('2026-12-17T15:00:00Z') });
    expect(stats(r, 'p1')).toMatchObject({ todaySeconds: 300, weeklySeconds: 600, keptIdleSeconds: 300 });
  });

  it('today follows the organisation zone, not the computer', () => {
    const samples = [minute('s1', '2026-12-17T02:00:00+00:00')];
    expect(stats(run(samples, { zone: 'UTC' }), 'p1').todaySeconds).toBe(60);
    // 02:00 UTC is the evening of the 16th in New York
    expect(stats(run(samples, { zone: 'America/New_York' }), 'p1').todaySeconds).toBe(0);
    expect(stats(run(samples, { zone: 'America/New_York' }), 'p1').weeklySeconds).toBe(60);
  });

  it.each([
    { name: 'lifts today within its time', override: { projectId: 'p2', minTodaySecs: 3600, expiresAt: now + 1 }, p2: 3600, kept: true },
    { name: 'never lowers the figure', override: { projectId: 'p2', minTodaySecs: 10, expiresAt: now + 1 }, p2: 60, kept: true },
    { name: 'is dropped once expired', override: { projectId: 'p2', minTodaySecs: 3600, expiresAt: now }, p2: 60, kept: false },
  ])('limit-stop override $name', ({ override, p2, kept }) => {
    const r = run([minute('s3', '2026-12-17T09:00:00+00:00')], { override });
    expect(stats(r, 'p2').todaySeconds).toBe(p2);
    expect(stats(r, 'p2').weeklySeconds).toBe(60);
    expect(r.override).toEqual(kept ? override : null);
  });
});
