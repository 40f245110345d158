// The member's figures: the refresh `fetchStats`, the footer's sync, the
// organisation's zone, the time of the last successful refresh and the
// limit-stop override that keeps a stopped project's today figure up.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useLatest } from '../hooks/useLatest';
import { getClient } from '../lib/backend';
import { LAST_SYNC_KEY } from '../lib/session';
import { errorText, gatherStats, isNetworkFailure, type LimitStopOverride } from '../lib/stats';
import { TrackerApi } from '../lib/trackerApi';
import type { Project, View } from '../types';
import type { MemberState } from './useMember';
import type { Online } from './useOnline';

const STATS_INTERVAL_MS = 300_000;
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
  const runningRef = useRef(false);

  /** The backend answered: online again, and `at` is the last sync. */
  const markSynced = useCallback(
    (at: Date) => {
      setIsOnline(true);
      setLastSyncTime(at);
      localStorage.setItem(LAST_SYNC_KEY, at.toISOString());
    },
    [setIsOnline],
  );

  const fetchStats = useCallback(
    async (memberId: string, list: Project[]) => {
      if (runningRef.current) return;
      runningRef.current = true;
      const gen = generation();
      try {
        const client = await getClient();
        const res = await gatherStats(client, {
          memberId,
          fallbackOrgId: userRef.current?.organization_id,
          projects: list,
          idleLimit: userRef.current?.idle_limit,
          override: overrideRef.current,
          now: () => Date.now(),
          onZone: (zone) => {
            if (gen === generation()) setOrgTimezone(zone);
          },
        });
        if (gen !== generation()) return;
        overrideRef.current = res.override;
        setProjects(res.projects);
        markSynced(new Date(res.refreshedAt));
      } catch (err) {
        console.error('fetchStats error:', err);
        if (isNetworkFailure(errorText(err))) setIsOnline(false);
      } finally {
        runningRef.current = false;
      }
    },
    [generation, userRef, setProjects, setIsOnline, markSynced],
  );

  /** Refreshes the signed-in member's figures, if one is signed in. */
  const refresh = useCallback(() => {
    const u = userRef.current;
    if (u) fetchStats(u.id, projectsRef.current);
  }, [userRef, projectsRef, fetchStats]);

  const handleSync = useCallback(async () => {
    if (isSyncingRef.current) return;
    setIsSyncing(true);
    try {
      await TrackerApi.syncNow();
      const u = userRef.current;
      if (u) await fetchStats(u.id, projectsRef.current);
      markSynced(new Date());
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
