import { describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { clockZone } from './format';
import { gatherStats, MAX_SAMPLE_PAGES, SAMPLE_PAGE_SIZE } from './stats';

type Row = Record<string, any>;
interface Query {
  table: string;
  ops: [string, ...any[]][];
}

/**
 * A stand-in for the backend client's query builder: records every chain and
 * answers through `answer(query)`.
 */
function fakeClient(answer: (q: Query) => { data?: any; error?: any }) {
  const queries: Query[] = [];
  const client = {
    from(table: string) {
      const q: Query = { table, ops: [] };
      queries.push(q);
      const builder: any = new Proxy(
        {},
        {
          get(_t, prop: string) {
            if (prop === 'then') {
              return (resolve: (v: any) => void, reject: (e: any) => void) => {
                try {
                  resolve({ data: null, error: null, ...answer(q) });
                } catch (e) {
                  reject(e);
                }
              };
            }
            return (...args: any[]) => {
              q.ops.push([prop, ...args]);
              return builder;
            };
          },
        },
      );
      return builder;
    },
  };
  return { client: client as unknown as SupabaseClient, queries };
}

const op = (q: Query, name: string) => q.ops.find((o) => o[0] === name);
const NOW = Date.parse('2026-12-17T12:00:00Z'); // Thursday

function sampleRows(page: number, n: number): Row[] {
  return Array.from({ length: n }, (_, i) => {
    const minute = page * SAMPLE_PAGE_SIZE + i;
    return {
      session_id: 's1',
      recorded_at: new Date(Date.parse('2026-12-14T00:00:00Z') + minute * 60_000).toISOString().replace('.000Z', '+00:00'),
      idle: false,
      activity_percent: 50,
    };
  });
}

function run(pageSizes: number[], extra: Partial<{ orgRow: Row | null; sessions: Row[]; sessionError: any }> = {}) {
  const zones: string[] = [];
  const fake = fakeClient((q) => {
    if (q.table === 'members') return { data: { organization_id: 'org-1' } };
    if (q.table === 'organizations') return extra.orgRow === null ? { error: { message: 'nope' } } : { data: extra.orgRow ?? { settings: { orgTimezone: 'Europe/Berlin' } } };
    if (q.table === 'sessions') return extra.sessionError ? { error: extra.sessionError } : { data: extra.sessions ?? [{ id: 's1', project_id: 'p1' }] };
    if (q.table === 'activity_samples') {
      const from = op(q, 'range')![1] as number;
      const page = from / SAMPLE_PAGE_SIZE;
      return { data: sampleRows(page, pageSizes[page] ?? 0) };
    }
    throw new Error(`unexpected table ${q.table}`);
  });
  const result = gatherStats(fake.client, {
    memberId: 'm1',
    fallbackOrgId: 'org-fallback',
    projects: [{ id: 'p1' }],
    idleLimit: 10,
    override: null,
    now: () => NOW,
    onZone: (z) => zones.push(z),
  });
  return { result, queries: fake.queries, zones };
}

describe('reading the figures from the backend', () => {
  it('filters the member, the week and the sessions, and pages the samples by 1,000', async () => {
    const { result, queries, zones } = run([1000, 1000, 7]);
    const r = await result;
    expect(zones).toEqual(['Europe/Berlin']);
    const sessions = queries.find((q) => q.table === 'sessions')!;
    // Monday 14 December 00:00 in Berlin
    expect(sessions.ops).toEqual([
      ['select', 'id, project_id, started_at, ended_at'],
      ['eq', 'user_id', 'm1'],
      ['gte', 'started_at', '2026-12-13T23:00:00.000Z'],
    ]);
    const pages = queries.filter((q) => q.table === 'activity_samples');
    expect(pages.map((q) => op(q, 'range'))).toEqual([
      ['range', 0, 999],
      ['range', 1000, 1999],
      ['range', 2000, 2999],
    ]);
    expect(pages[0].ops).toEqual([
      ['select', 'recorded_at, idle, activity_percent, session_id'],
      ['in', 'session_id', ['s1']],
      ['gte', 'recorded_at', '2026-12-13T23:00:00.000Z'],
      ['order', 'recorded_at', { ascending: true }],
      ['range', 0, 999],
    ]);
    expect(r.projects[0].stats.weeklySeconds).toBe(2007 * 60);
    expect(r.refreshedAt).toBe(NOW);
  });

  it('stops after 50 full pages', async () => {
    const { result, queries } = run(Array(60).fill(1000));
    const r = await result;
    expect(queries.filter((q) => q.table === 'activity_samples')).toHaveLength(MAX_SAMPLE_PAGES);
    expect(r.projects[0].stats.weeklySeconds).toBe(50_000 * 60);
  });

  it('makes no sample read without sessions and still succeeds with zeros', async () => {
    const { result, queries } = run([], { sessions: [] });
    const r = await result;
    expect(queries.some((q) => q.table === 'activity_samples')).toBe(false);
    expect(r.projects[0].stats).toEqual({ todaySeconds: 0, weeklySeconds: 0, keptIdleSeconds: 0, activityPercent: 0 });
  });

  it('falls back to UTC for an unreadable organisation and fails on a sessions error', async () => {
    const a = run([0], { orgRow: null });
    await a.result;
    expect(a.zones).toEqual(['UTC']);
    const b = run([0], { sessionError: { message: 'Supabase transport error: refused' } });
    await expect(b.result).rejects.toEqual({ message: 'Supabase transport error: refused' });
  });

  // Mended: an unknown zone used to fail every refresh, so today's total stayed 0s and the daily limit off.
  it.each([
    // the organisation's zone, the zone the figures and the clock use, the week start
    ['Mars/Olympus_Mons', 'UTC', '2026-12-14T00:00:00.000Z'],
    ['', 'UTC', '2026-12-14T00:00:00.000Z'],
    ['Asia/Kolkata', 'Asia/Kolkata', '2026-12-13T18:30:00.000Z'],
  ])('counts the organisation zone %j in the zone the company clock shows', async (orgTimezone, used, weekStart) => {
    const c = run([3], { orgRow: { settings: { orgTimezone } } });
    const r = await c.result;
    expect(c.zones).toEqual([used]);
    expect(clockZone(orgTimezone)).toBe(used);
    expect(op(c.queries.find((q) => q.table === 'sessions')!, 'gte')).toEqual(['gte', 'started_at', weekStart]);
    expect(r.projects[0].stats.weeklySeconds).toBe(3 * 60);
  });
});
