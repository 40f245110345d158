// The member's figures: the refresh `fetchStats`, the footer's sync, the
// organisation's zone, the time of the last successful refresh and the
// limit-stop override that keeps a stopped project's today figure up.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useLatest } from '../hooks/useLatest';
import { backendReachable, getClient } from '../lib/backend';
import { LAST_SYNC_KEY } from '../lib/session';
import { errorText, gatherStats, isNetworkFailure, type LimitStopOverride } from '../lib/stats';
import { TrackerApi } from '../lib/trackerApi';
import type { Project, View } from '../types';
import { useResetOnLeave, type MemberState } from './useMember';
import type { Online } from './useOnline';

const STATS_INTERVAL_MS = 300_000;

/** How a refresh ended; "stale" when its member left meanwhile. */
export type RefreshOutcome = { status: 'ok' } | { status: 'failed'; error: unknown } | { status: 'stale' };
const LIMIT_OVERRIDE_MS = 30_000;

function readLastSync(): Date | null {
  try {
    const v = localStorage.getItem(LAST_SYNC_KEY);
    const d = v ? new Date(v) : null;
    return d && !Number.isNaN(d.getTime()) ? d : null;
  } catch {
    return null;
  }
}

export function useStats(member: MemberState, online: Online, view: View) {
  const { userRef, projectsRef, setProjects, generation } = member;
  const { setIsOnline } = online;
  const [orgTimezone, setOrgTimezone] = useState('UTC');
  const [lastSyncTime, setLastSyncTime] = useState<Date | null>(readLastSync);
  const [isSyncing, setIsSyncing, isSyncingRef] = useLatest(false);
  const overrideRef = useRef<LimitStopOverride | null>(null);
  /** The refresh in progress and the member it is for: one at a time per member. */
  const runningRef = useRef<{ gen: number; done: Promise<RefreshOutcome> } | null>(null);

  // These belong to the member: a refresh of a former member holds up nobody,
  // and the next member starts from UTC until their organisation's zone is read.
  // The sync time is the member's too: a signed-out page shows no sync state,
  // and the next member's shows none until their own first refresh.
  useResetOnLeave(member, () => {
    overrideRef.current = null;
    runningRef.current = null;
    setOrgTimezone('UTC');
    setLastSyncTime(null);
    localStorage.removeItem(LAST_SYNC_KEY);
  });

  /** The backend answered: online again, and `at` is the last sync. */
  const markSynced = useCallback(
    (at: Date) => {
      setIsOnline(true);
      setLastSyncTime(at);
      localStorage.setItem(LAST_SYNC_KEY, at.toISOString());
    },
    [setIsOnline],
  );

  /**
   * Refreshes the figures of `list` for the member. While a refresh for the
   * same member runs, a call starts nothing and answers that refresh's outcome.
   */
  const fetchStats = useCallback(
    (memberId: string, list: Project[]): Promise<RefreshOutcome> => {
      const gen = generation();
      const running = runningRef.current;
      if (running && running.gen === gen) return running.done;
      const entry = { gen, done: Promise.resolve<RefreshOutcome>({ status: 'stale' }) };
      runningRef.current = entry;
      entry.done = (async (): Promise<RefreshOutcome> => {
        const readOverride = overrideRef.current;
        try {
          const client = await getClient();
          const res = await gatherStats(client, {
            memberId,
            fallbackOrgId: userRef.current?.organization_id,
            projects: list,
            idleLimit: userRef.current?.idle_limit,
            override: readOverride,
            now: () => Date.now(),
            onZone: (zone) => {
              if (gen === generation()) setOrgTimezone(zone);
            },
          });
          if (gen !== generation()) return { status: 'stale' };
          // A limit stop during the refresh set a newer override: it stays.
          if (overrideRef.current === readOverride) overrideRef.current = res.override;
          setProjects(res.projects);
          markSynced(new Date(res.refreshedAt));
          return { status: 'ok' };
        } catch (err) {
          console.error('fetchStats error:', err);
          if (isNetworkFailure(errorText(err))) setIsOnline(false);
          return { status: 'failed', error: err };
        } finally {
          if (runningRef.current === entry) runningRef.current = null;
        }
      })();
      return entry.done;
    },
    [generation, userRef, setProjects, setIsOnline, markSynced],
  );

  /** Refreshes the signed-in member's figures, if one is signed in. */
  const refresh = useCallback(() => {
    const u = userRef.current;
    if (u) fetchStats(u.id, projectsRef.current);
  }, [userRef, projectsRef, fetchStats]);

  /**
   * The footer's sync: the native side's sync, then a refresh; only a refresh
   * that succeeded counts as synced. Signed out there is nothing to refresh:
   * it only finds out whether the backend can be reached.
   */
  const handleSync = useCallback(async () => {
    if (isSyncingRef.current) return;
    setIsSyncing(true);
    try {
      await TrackerApi.syncNow();
      const u = userRef.current;
      if (!u) {
        setIsOnline(await backendReachable());
        return;
      }
      const outcome = await fetchStats(u.id, projectsRef.current);
      if (outcome.status === 'ok') markSynced(new Date());
      else if (outcome.status === 'failed') console.error('[App] Sync failed:', outcome.error);
    } catch (err) {
      console.error('[App] Sync failed:', err);
      if (isNetworkFailure(errorText(err))) setIsOnline(false);
    } finally {
      setIsSyncing(false);
    }
  }, [fetchStats, isSyncingRef, setIsSyncing, userRef, projectsRef, setIsOnline, markSynced]);

  /** A session stopped at a limit: later refreshes show at least `seconds` today for the project, for a while. */
  const holdLimitStop = useCallback((projectId: string, seconds: number) => {
    overrideRef.current = { projectId, minTodaySecs: seconds, expiresAt: Date.now() + LIMIT_OVERRIDE_MS };
  }, []);

  // Work timer: a refresh every five minutes on the projects view while the page is visible.
  const memberId = member.user?.id;
  const projects = member.projects;
  useEffect(() => {
    if (view !== 'projects' || !memberId) return;
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') refresh();
    }, STATS_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [view, memberId, projects, refresh]);

  return { orgTimezone, lastSyncTime, isSyncing, fetchStats, refresh, handleSync, holdLimitStop };
}

export type Stats = ReturnType<typeof useStats>;
