import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { SUPABASE_ANON_KEY, SUPABASE_URL } from './lib/config';
import { currentAccessToken, getClient } from './lib/backend';
import { watchChanges } from './lib/realtime';
import { TrackerApi, shellInvoke, unsubscribeLater, type ActivitySample } from './lib/trackerApi';
import {
  CONSENT_KEY,
  LAST_SYNC_KEY,
  REMEMBER_MARK,
  TOKEN_KEY,
  USER_KEY,
  buildUser,
  deleteAccountRequest,
  loadProjects,
  planOf,
  restoreMember,
  signInMember,
  syncTimezone,
  writeLocation,
  type Member,
} from './lib/session';
import { errorText, gatherStats, isNetworkFailure, type LimitStopOverride } from './lib/stats';
import {
  LIMIT_STOP_TEXT,
  START_FALLBACK,
  START_SYSTEM_FALLBACK,
  clearsWhenOnline,
  exceptionText,
  limitStopValue,
  notificationSettings,
  startErrorText,
  startRefusal,
} from './lib/tracking';
import { autoStopMinutes, idleCutoff, idleLimit, idleMode, idleSettings, idleStep } from './lib/idle';
import LoginScreen from './screens/LoginScreen';
import ConsentScreen from './screens/ConsentScreen';
import ProjectsScreen from './screens/ProjectsScreen';
import TrackerScreen from './screens/TrackerScreen';
import SettingsScreen from './screens/SettingsScreen';
import AppFooter from './screens/AppFooter';
import UpdateOverlay, { useUpdateState } from './screens/UpdateOverlay';
import { useTaskFeed } from './screens/tasks';
import { PROFILE_SAVE_FAILED, saveProfile, type ProfileFields } from './screens/profile';
import type { Project, View } from './types';
import './styles/index.css';

declare global {
  interface Window {
    discardIdleTime?: (minutes: number, shouldResume?: boolean, sessionId?: string) => Promise<void>;
  }
}

const TOKEN_PUSH_INTERVAL_MS = 300_000;
const STATS_INTERVAL_MS = 300_000;
const STATS_AFTER_STOP_MS = 3_000;
const AUTO_STOP_CHECK_MS = 10_000;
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

function forgetRemembered() {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(USER_KEY);
}

/** A state value whose latest value async flows can read at any time. */
function useLatest<T>(initial: T): [T, (v: T | ((prev: T) => T)) => void, { current: T }] {
  const [value, setValue] = useState<T>(initial);
  const ref = useRef<T>(initial);
  const set = useCallback((v: T | ((prev: T) => T)) => {
    const next = typeof v === 'function' ? (v as (prev: T) => T)(ref.current) : v;
    ref.current = next;
    setValue(next);
  }, []);
  return [value, set, ref];
}

export default function App() {
  const [view, setView] = useState<View>('login');
  const [user, setUser, userRef] = useLatest<Member | null>(null);
  const [projects, setProjects, projectsRef] = useLatest<Project[]>([]);
  const [todos, setTodos] = useState<any[]>([]);
  const onTodoDone = useTaskFeed(user?.id ?? null, setTodos);
  const update = useUpdateState();
  const [orgTimezone, setOrgTimezone] = useState('UTC');
  const [lastSyncTime, setLastSyncTime] = useState<Date | null>(readLastSync);
  const [isOnline, setIsOnline, isOnlineRef] = useLatest<boolean>(typeof navigator === 'undefined' ? true : navigator.onLine);
  const [isSyncing, setIsSyncing, isSyncingRef] = useLatest(false);
  const [rememberMe, setRememberMe, rememberMeRef] = useLatest(true);

  const [activeProject, setActiveProject, activeProjectRef] = useLatest<Project | null>(null);
  const [isTracking, setIsTracking, isTrackingRef] = useLatest(false);
  const [isPaused, setIsPaused, isPausedRef] = useLatest(false);
  const [idlePaused, setIdlePaused] = useState(false);
  const [sessionId, setSessionId, sessionIdRef] = useLatest<string | null>(null);
  const [localElapsed, setLocalElapsed] = useState(0);
  const [liveIdleSeconds, setLiveIdleSeconds] = useState(0);
  const [trackingError, setTrackingError] = useState<string | null>(null);

  const elapsedRef = useRef(0);
  const idleMinutesRef = useRef(0);
  const idleHandlingRef = useRef(false);
  const idleRunRef = useRef<string[]>([]);
  /** Where the handled idle run begins, for a discard chosen later. */
  const idleCutoffRef = useRef<{ sessionId: string | undefined; cutoff: string } | null>(null);
  const pendingDiscardRef = useRef<Promise<void> | null>(null);
  const limitOverrideRef = useRef<LimitStopOverride | null>(null);
  const statsRunningRef = useRef(false);
  /** Bumped at every sign-in and sign-out, so late results of a former member are dropped. */
  const memberGenRef = useRef(0);

  // ---------------------------------------------------------------- statistics

  /** The backend answered: online again, and `at` is the last sync. */
  const markSynced = useCallback(
    (at: Date) => {
      setIsOnline(true);
      setLastSyncTime(at);
      localStorage.setItem(LAST_SYNC_KEY, at.toISOString());
    },
    [setIsOnline],
  );

  const fetchStats = useCallback(async (memberId: string, list: Project[]) => {
    if (statsRunningRef.current) return;
    statsRunningRef.current = true;
    const gen = memberGenRef.current;
    try {
      const client = await getClient();
      const res = await gatherStats(client, {
        memberId,
        fallbackOrgId: userRef.current?.organization_id,
        projects: list,
        idleLimit: userRef.current?.idle_limit,
        override: limitOverrideRef.current,
        now: () => Date.now(),
        onZone: (zone) => {
          if (gen === memberGenRef.current) setOrgTimezone(zone);
        },
      });
      if (gen !== memberGenRef.current) return;
      limitOverrideRef.current = res.override;
      setProjects(res.projects);
      markSynced(new Date(res.refreshedAt));
    } catch (err) {
      console.error('fetchStats error:', err);
      if (isNetworkFailure(errorText(err))) setIsOnline(false);
    } finally {
      statsRunningRef.current = false;
    }
  }, [userRef, setProjects, setIsOnline, markSynced]);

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

  // Refresh every five minutes on the projects view while the page is visible.
  useEffect(() => {
    if (view !== 'projects' || !user) return;
    const timer = setInterval(() => {
      if (document.visibilityState !== 'visible') return;
      const u = userRef.current;
      if (u) fetchStats(u.id, projectsRef.current);
    }, STATS_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [view, user?.id, projects, fetchStats, userRef, projectsRef]);

  // ---------------------------------------------------------------- tracking

  const pause = useCallback(() => {
    setIsPaused(true);
    TrackerApi.pauseTracking().catch(() => undefined);
  }, [setIsPaused]);

  const resume = useCallback(() => {
    setIsPaused(false);
    TrackerApi.resumeTracking().catch(() => undefined);
  }, [setIsPaused]);

  const handleStop = useCallback(async () => {
    const sid = sessionIdRef.current;
    console.log('[App] handleStop called. SessionId:', sid, 'idleMinutes:', idleMinutesRef.current);

    if (pendingDiscardRef.current) {
      console.log('[App] Awaiting pending idle discard before stop...');
      try {
        await pendingDiscardRef.current;
      } catch {
        // a failed discard does not hold up the stop
      }
      pendingDiscardRef.current = null;
    }

    if (idleMode(userRef.current) === 'never' && sid) {
      console.log('[App] Purging all idle samples on session stop for mode "never"...');
      try {
        const client = await getClient();
        const { error } = await client.from('activity_samples').delete().eq('session_id', sid).eq('idle', true);
        if (error) console.error('[App] Error purging idle samples on stop:', error);
      } catch (err) {
        console.error('[App] Error purging idle samples on stop:', err);
      }
    }

    try {
      const res = await TrackerApi.stopTracking();
      console.log('[App] stopTracking response:', res);
    } catch (err) {
      console.error('[App] stopTracking FAILED:', err);
    }

    TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
    setIdlePaused(false);
    setLiveIdleSeconds(0);
    setIsTracking(false);
    setIsPaused(false);
    setSessionId(null);
    setActiveProject(null);
    elapsedRef.current = 0;
    setLocalElapsed(0);
    idleMinutesRef.current = 0;
    idleHandlingRef.current = false;
    idleRunRef.current = [];
    idleCutoffRef.current = null;
    pendingDiscardRef.current = null;
    setView('projects');

    if (notificationSettings(userRef.current).trackingAlerts) {
      TrackerApi.showNotification('Tracking Stopped', 'Your session has ended.').catch(() => undefined);
    }

    setTimeout(() => {
      const u = userRef.current;
      if (u) fetchStats(u.id, projectsRef.current);
    }, STATS_AFTER_STOP_MS);
  }, [sessionIdRef, userRef, projectsRef, setIsTracking, setIsPaused, setSessionId, setActiveProject, fetchStats]);

  const startProject = useCallback(
    async (project: Project) => {
      const listed = projectsRef.current.find((p) => p.id === project.id);
      const today = listed?.stats?.todaySeconds ?? project.stats?.todaySeconds ?? 0;
      elapsedRef.current = today;
      setLocalElapsed(today);
      setLiveIdleSeconds(0);
      idleMinutesRef.current = 0;
      idleHandlingRef.current = false;
      idleRunRef.current = [];
      idleCutoffRef.current = null;
      setIsPaused(false);
      setTrackingError(null);
      setIsTracking(true);
      setView('tracker');

      const fail = (message: string | null, offline: boolean) => {
        if (message !== null) setTrackingError(message);
        if (offline) setIsOnline(false);
        setIsTracking(false);
        setActiveProject(null);
        setView('projects');
      };

      try {
        const u = userRef.current;
        if (u?.tracking_enabled === false && isOnlineRef.current) {
          console.log('TRACKING BLOCKED: tracking_enabled is false');
        }
        const refusal = startRefusal(isOnlineRef.current, u, projectsRef.current);
        if (refusal) {
          fail(refusal, false);
          return;
        }
        console.log('TRACKING ALLOWED: tracking_enabled is', u?.tracking_enabled);

        const token = await currentAccessToken();
        const res = await TrackerApi.startTracking(project.id, u?.id ?? '', token);
        if (res?.status === 'error') {
          const { message, offline } = startErrorText(res.error ?? '', START_FALLBACK);
          fail(message, offline);
          return;
        }
        setSessionId(res?.session_id ?? null);
        if (notificationSettings(userRef.current).trackingAlerts) {
          TrackerApi.showNotification('Tracking Started', `Now tracking for ${project.name}`).catch(() => undefined);
        }
      } catch (err) {
        const { message, offline } = startErrorText(exceptionText(err), START_SYSTEM_FALLBACK);
        fail(message, offline);
      }
    },
    [projectsRef, userRef, isOnlineRef, setIsPaused, setIsTracking, setIsOnline, setActiveProject, setSessionId],
  );

  const onSelect = useCallback(
    (project: Project) => {
      setActiveProject(project);
      if (localStorage.getItem(CONSENT_KEY) === 'true') startProject(project);
      else setView('consent');
    },
    [setActiveProject, startProject],
  );

  const onAccept = useCallback(() => {
    localStorage.setItem(CONSENT_KEY, 'true');
    const p = activeProjectRef.current;
    if (p) startProject(p);
  }, [activeProjectRef, startProject]);

  const onDecline = useCallback(() => {
    setActiveProject(null);
    setView('projects');
  }, [setActiveProject]);

  const onPauseResume = useCallback(() => {
    if (isPausedRef.current) resume();
    else pause();
  }, [isPausedRef, pause, resume]);

  // The live counters and the limit check, once a second while running.
  useEffect(() => {
    if (!isTracking || isPaused) return;
    const display = setInterval(() => setLocalElapsed((s) => s + 1), 1000);
    const limit = setInterval(() => {
      elapsedRef.current += 1;
      const u = userRef.current;
      const chosen = activeProjectRef.current;
      if (!u || !chosen) return;
      const stopAt = limitStopValue(u, projectsRef.current, chosen, elapsedRef.current);
      if (stopAt === null) return;
      clearInterval(limit);
      elapsedRef.current = stopAt;
      setLocalElapsed(stopAt);
      limitOverrideRef.current = { projectId: chosen.id, minTodaySecs: stopAt, expiresAt: Date.now() + LIMIT_OVERRIDE_MS };
      TrackerApi.showNotification(
        'Tracking Limit Reached',
        'Your session has been automatically stopped because you reached your daily or weekly time limit.',
      ).catch(() => undefined);
      handleStop().then(() => setTrackingError(LIMIT_STOP_TEXT));
    }, 1000);
    return () => {
      clearInterval(display);
      clearInterval(limit);
    };
  }, [isTracking, isPaused, userRef, activeProjectRef, projectsRef, handleStop]);

  // A message about being offline goes once the page is online again.
  useEffect(() => {
    if (isOnline && clearsWhenOnline(trackingError)) setTrackingError(null);
  }, [isOnline, trackingError]);

  // Reminders while signed in and not tracking.
  const alerts = notificationSettings(user);
  useEffect(() => {
    if (!user || isTracking || !alerts.trackingReminders) return;
    const timer = setInterval(() => {
      if (isTrackingRef.current || !notificationSettings(userRef.current).trackingReminders) return;
      TrackerApi.showNotification('⏰ Time to Track?', "You haven't started tracking time yet. Don't forget to clock in!").catch(
        () => undefined,
      );
    }, alerts.reminderMinutes * 60_000);
    return () => clearInterval(timer);
  }, [user?.id, isTracking, alerts.trackingReminders, alerts.reminderMinutes, isTrackingRef, userRef]);

  // ---------------------------------------------------------------- idle handling

  const markIdle = useCallback(
    async (minutes: number, cutoff: string, sid?: string) => {
      const session = sid ?? sessionIdRef.current;
      if (!session) return;
      try {
        const client = await getClient();
        await client.from('activity_samples').update({ idle: true, activity_percent: 0 }).eq('session_id', session).gte('recorded_at', cutoff);
      } catch {
        // the mark is best effort
      }
      void minutes;
    },
    [sessionIdRef],
  );

  const runDiscard = useCallback(
    (minutes: number, shouldResume: boolean, sid: string | undefined, cutoffHint: string | undefined): Promise<void> => {
      const activeSessionId = sid ?? sessionIdRef.current ?? undefined;
      console.log('[App] discardIdleTime called:', { minutes, shouldResume, activeSessionId, userId: userRef.current?.id });
      if (!userRef.current || !activeSessionId) {
        console.warn('[App] discardIdleTime ABORTED: Missing user or activeSessionId', {
          hasUser: !!userRef.current,
          activeSessionId,
        });
        return Promise.resolve();
      }
      const remembered = idleCutoffRef.current;
      const cutoff =
        cutoffHint ??
        (remembered && remembered.sessionId === activeSessionId ? remembered.cutoff : idleCutoff([], minutes, Date.now()));
      const run = (async () => {
        console.log('[App] Executing idle sample discard from cutoff:', cutoff, 'for session:', activeSessionId);
        const client = await getClient();
        await Promise.allSettled([
          Promise.resolve(client.rpc('rpc_discard_idle_samples', { p_session_id: activeSessionId, p_start_time: cutoff })).then(
            (res) => {
              if (res.error) console.error('[App] rpc_discard_idle_samples error:', res.error);
              else console.log('[App] rpc_discard_idle_samples response:', res.data);
            },
            (err) => console.error('[App] rpc_discard_idle_samples error:', err),
          ),
          Promise.resolve(client.from('activity_samples').delete().eq('session_id', activeSessionId).gte('recorded_at', cutoff)),
          TrackerApi.discardIdleCache(activeSessionId, cutoff),
        ]);
        elapsedRef.current = Math.max(0, elapsedRef.current - minutes * 60);
        setLocalElapsed((s) => Math.max(0, s - minutes * 60));
        setLiveIdleSeconds(0);
        if (idleCutoffRef.current?.sessionId === activeSessionId) idleCutoffRef.current = null;
        if (shouldResume) {
          TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
          setIdlePaused(false);
          TrackerApi.stopIdleMonitoring().catch(() => undefined);
          resume();
        }
      })();
      pendingDiscardRef.current = run;
      return run;
    },
    [sessionIdRef, userRef, resume],
  );

  const discardIdleTime = useCallback(
    (minutes: number, shouldResume = true, sid?: string) => runDiscard(minutes, shouldResume, sid, undefined),
    [runDiscard],
  );

  useEffect(() => {
    window.discardIdleTime = discardIdleTime;
  }, [discardIdleTime]);

  const onResumeFromIdle = useCallback(() => {
    TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
    setIdlePaused(false);
    idleCutoffRef.current = null;
    TrackerApi.stopIdleMonitoring().catch(() => undefined);
    resume();
  }, [resume]);

  const onSample = useCallback(
    (sample: ActivitySample) => {
      const u = userRef.current;
      const before = {
        idleMinutes: idleMinutesRef.current,
        handling: idleHandlingRef.current,
        isPaused: isPausedRef.current,
        runTimes: idleRunRef.current,
      };
      const { state, effects } = idleStep(before, sample ?? {}, idleSettings(u), Date.now());
      idleMinutesRef.current = state.idleMinutes;
      idleHandlingRef.current = state.handling;
      idleRunRef.current = state.runTimes;
      for (const e of effects) {
        switch (e.kind) {
          case 'addLiveIdle':
            setLiveIdleSeconds((s) => s + e.seconds);
            break;
          case 'mark':
            idleCutoffRef.current = { sessionId: e.sessionId ?? sessionIdRef.current ?? undefined, cutoff: e.cutoff };
            markIdle(e.minutes, e.cutoff, e.sessionId);
            break;
          case 'focusWindow':
            TrackerApi.focusWindow(true).catch(() => undefined);
            break;
          case 'notify':
            TrackerApi.showNotification(e.body).catch(() => undefined);
            break;
          case 'pause':
            pause();
            break;
          case 'showOverlay':
            setIdlePaused(true);
            break;
          case 'discard':
            runDiscard(e.minutes, false, e.sessionId, e.cutoff)
              .catch(() => undefined)
              .finally(() => {
                idleHandlingRef.current = false;
              });
            break;
          case 'startMonitoring':
            TrackerApi.startIdleMonitoring(e.limit).catch(() => undefined);
            break;
        }
      }
    },
    [userRef, isPausedRef, sessionIdRef, markIdle, pause, runDiscard],
  );

  // Listen for samples while tracking with idle detection on.
  const idleEnabled = user?.idle_enabled !== false;
  const limitNow = idleLimit(user);
  const modeNow = idleMode(user);
  useEffect(() => {
    if (!isTracking || !idleEnabled) return;
    console.log('Tracking listener active:', { isPaused: isPausedRef.current, idlePaused });
    const sub = TrackerApi.onTrackingSample(onSample);
    return () => unsubscribeLater(sub);
    // idlePaused is only logged
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isTracking, idleEnabled, isPaused, limitNow, modeNow, onSample]);

  // The away overlay: window on top while it shows, Enter or Space resumes.
  useEffect(() => {
    if (!idlePaused) return;
    TrackerApi.focusWindow(true).catch(() => undefined);
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Enter' || ev.key === ' ' || ev.code === 'Space') {
        ev.preventDefault();
        TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
        onResumeFromIdle();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
    };
  }, [idlePaused, onResumeFromIdle]);

  // The organisation may end a session left on the away overlay too long.
  const autoStopM = autoStopMinutes(user);
  useEffect(() => {
    if (!isTracking || !idlePaused || autoStopM === null) return;
    console.log('[idle-autostop] Auto-stop timer started. Limit:', autoStopM, 'minutes');
    const startedAt = Date.now();
    let fired = false;
    const timer = setInterval(() => {
      const minutes = (Date.now() - startedAt) / 60_000;
      if (fired || minutes < autoStopM) return;
      fired = true;
      clearInterval(timer);
      console.log('[idle-autostop] Inactivity limit reached. Automatically stopping session...');
      runDiscard(idleLimit(userRef.current), false, undefined, undefined).catch(() => undefined);
      handleStop().then(() => {
        TrackerApi.showNotification(
          'Tracking Auto-Stopped',
          `Your tracking session was ended automatically after ${Math.round(minutes)} minutes of inactivity.`,
        ).catch(() => undefined);
      });
    }, AUTO_STOP_CHECK_MS);
    return () => clearInterval(timer);
  }, [isTracking, idlePaused, user, autoStopM, runDiscard, handleStop, userRef]);

  // ---------------------------------------------------------------- session

  const publishMember = useCallback(
    async (u: Member, list: Project[]) => {
      memberGenRef.current += 1;
      setUser(u);
      setProjects(list);
      setView('projects');
      // The task list (load and channel) hangs off the member as well.
      fetchStats(u.id, list);
    },
    [setUser, setProjects, fetchStats],
  );

  const onLogin = useCallback(
    async (email: string, password: string): Promise<string | null> => {
      try {
        const client = await getClient();
        const r = await signInMember(client, email, password);
        if (!r.ok) return r.message;
        const tz = await syncTimezone(client, r.member.id, r.member.timezone);
        const u = buildUser(r.member, tz);
        const list = await loadProjects<Project>(client, u.id);
        const token = (await currentAccessToken()) ?? r.accessToken;
        await TrackerApi.setAuthToken(token, SUPABASE_URL, SUPABASE_ANON_KEY);
        if (rememberMeRef.current) localStorage.setItem(TOKEN_KEY, REMEMBER_MARK);
        await publishMember(u, list);
        return null;
      } catch (err) {
        return (err as Error)?.message || 'Login encountered an unexpected error.';
      }
    },
    [rememberMeRef, publishMember],
  );

  const restoreSession = useCallback(async () => {
    try {
      const client = await getClient();
      const { data } = await client.auth.getSession();
      const session = data.session;
      if (!session) {
        forgetRemembered();
        return;
      }
      const row = await restoreMember(client, session.user);
      if (!row) {
        forgetRemembered();
        return;
      }
      if (row.role === 'Client') {
        await client.auth.signOut();
        forgetRemembered();
        return;
      }
      const tz = await syncTimezone(client, row.id, row.timezone);
      const u = buildUser(row, tz);
      console.log('USER LOADED (Session)');
      setUser(u);
      const list = await loadProjects<Project>(client, u.id);
      await publishMember(u, list);
    } catch (err) {
      console.log('[App] Session restore failed:', err);
    }
  }, [setUser, publishMember]);

  const pushAuthToken = useCallback(async () => {
    try {
      const client = await getClient();
      const { data } = await client.auth.getSession();
      let token = data.session?.access_token;
      if (!token) {
        const refreshed = await client.auth.refreshSession();
        token = refreshed.data.session?.access_token;
      }
      if (token) await TrackerApi.setAuthToken(token, SUPABASE_URL, SUPABASE_ANON_KEY);
    } catch {
      // the next hand-over tries again
    }
  }, []);

  const endMemberSession = useCallback(async () => {
    forgetRemembered();
    memberGenRef.current += 1;
    setUser(null);
    setProjects([]);
    setTodos([]);
    try {
      const client = await getClient();
      await client.auth.signOut();
    } catch (err) {
      console.error('[App] Sign-out failed:', err);
    }
    setView('login');
  }, [setUser, setProjects]);

  const onLogout = useCallback(async () => {
    await handleStop();
    await endMemberSession();
  }, [handleStop, endMemberSession]);

  const onSave = useCallback(
    async (fields: ProfileFields) => {
      const u = userRef.current;
      if (!u) return;
      try {
        await saveProfile(u.id, fields);
      } catch (err) {
        console.error('[App] Profile update failed:', err);
        window.alert(PROFILE_SAVE_FAILED);
        return;
      }
      const next: Member = { ...(userRef.current ?? u), ...fields };
      setUser(next);
      localStorage.setItem(USER_KEY, JSON.stringify(next));
      setView('projects');
    },
    [userRef, setUser],
  );

  const onDeleteAccount = useCallback(async () => {
    const client = await getClient();
    const { data } = await client.auth.getSession();
    if (!data.session) throw new Error('No active session. Please log in again.');
    await deleteAccountRequest(data.session.access_token);
    await handleStop();
    await endMemberSession();
  }, [handleStop, endMemberSession]);

  // Organisation plan: follow changes of plan_type and tell the native side.
  const orgId = user?.organization_id ?? null;
  useEffect(() => {
    if (!orgId) return;
    return watchChanges(
      `org-plan-${orgId}`,
      { event: 'UPDATE', schema: 'public', table: 'organizations', filter: `id=eq.${orgId}` },
      (payload: any) => {
        const next = planOf(payload?.new?.plan_type);
        const prev = planOf(userRef.current?.plan_type);
        if (next === prev) return;
        console.log('[App] 🔄 Org plan changed: ' + prev + ' → ' + next);
        setUser((u) => (u ? { ...u, plan_type: next } : u));
        const invoke = shellInvoke();
        if (invoke) {
          Promise.resolve()
            .then(() => invoke('update_plan', { plan: next }))
            .then(
              () => console.log('[App] ✅ Native plan updated to', next),
              (err) => console.error('[App] ❌ Failed to update native plan:', err),
            );
        }
      },
    );
  }, [orgId, userRef, setUser]);

  // Member row: merge changes; an administrator may switch tracking off.
  const memberId = user?.id ?? null;
  useEffect(() => {
    if (!memberId) return;
    return watchChanges(
      `member-${memberId}`,
      { event: 'UPDATE', schema: 'public', table: 'members', filter: `id=eq.${memberId}` },
      async (payload: any) => {
        const row = payload?.new ?? {};
        console.log('Member profile updated (real-time)');
        setUser((u) => (u ? { ...u, ...row } : u));
        if (row.tracking_enabled === false && isTrackingRef.current) {
          const text = 'Your tracking permission has been removed by an administrator.';
          await handleStop();
          TrackerApi.showNotification('Tracking Disabled', text).catch(() => undefined);
          setTrackingError(text);
        } else if (row.tracking_enabled === true) {
          setTrackingError(null);
        }
      },
    );
  }, [memberId, setUser, isTrackingRef, handleStop]);

  // Rough location of the member, once per sign-in or restore.
  useEffect(() => {
    if (!memberId) return;
    getClient()
      .then((client) => writeLocation(client, memberId))
      .catch(() => undefined);
  }, [memberId]);

  // ---------------------------------------------------------------- page load

  const loaded = useRef(false);
  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;

    TrackerApi.setCloseBehavior('quit').catch(() => undefined);

    const screenshotSub = TrackerApi.onScreenshotCaptured(() => {
      if (notificationSettings(userRef.current).screenshotAlerts) {
        TrackerApi.showNotification('📸 Screenshot Captured', 'Your screen activity has been recorded.').catch(() => undefined);
      }
    });

    const goOnline = () => setIsOnline(true);
    const goOffline = () => setIsOnline(false);
    window.addEventListener('online', goOnline);
    window.addEventListener('offline', goOffline);

    const onUnload = () => {
      if (isTrackingRef.current) TrackerApi.stopTracking().catch(() => undefined);
    };
    window.addEventListener('beforeunload', onUnload);

    const remembered = localStorage.getItem(TOKEN_KEY) !== null;
    // Earlier versions kept the access token itself here; keep only the mark.
    if (remembered && localStorage.getItem(TOKEN_KEY) !== REMEMBER_MARK) localStorage.setItem(TOKEN_KEY, REMEMBER_MARK);
    if (remembered) restoreSession();

    // Token hand-over for the page's whole life. Without "Keep me signed in"
    // the stored backend session of the last run is ended first, so it is
    // neither restored nor handed to the native side.
    let authSub: { unsubscribe: () => void } | null = null;
    let stopped = false;
    const startHandOver = async () => {
      if (!remembered) {
        try {
          const client = await getClient();
          const { data } = await client.auth.getSession();
          if (data.session) await client.auth.signOut({ scope: 'local' });
        } catch {
          // nothing stored, or the library could not be loaded
        }
      }
      if (stopped) return;
      await pushAuthToken();
      try {
        const client = await getClient();
        if (stopped) return;
        authSub = client.auth.onAuthStateChange((_event, session) => {
          const token = session?.access_token;
          if (token) TrackerApi.setAuthToken(token, SUPABASE_URL, SUPABASE_ANON_KEY).catch(() => undefined);
        }).data.subscription;
      } catch {
        // no client: nothing to hand over
      }
    };
    startHandOver();
    const pushTimer = setInterval(() => {
      if (document.visibilityState === 'visible') pushAuthToken();
    }, TOKEN_PUSH_INTERVAL_MS);
    const onVisibility = () => {
      if (document.visibilityState === 'visible') pushAuthToken();
    };
    document.addEventListener('visibilitychange', onVisibility);

    return () => {
      stopped = true;
      unsubscribeLater(screenshotSub);
      window.removeEventListener('online', goOnline);
      window.removeEventListener('offline', goOffline);
      window.removeEventListener('beforeunload', onUnload);
      clearInterval(pushTimer);
      document.removeEventListener('visibilitychange', onVisibility);
      authSub?.unsubscribe();
      loaded.current = false;
    };
  }, [pushAuthToken, restoreSession, userRef, isTrackingRef, setIsOnline]);

  // ---------------------------------------------------------------- frame

  let screen: ReactNode = null;
  if (view === 'login') {
    screen = (
      <LoginScreen
        onLogin={onLogin}
        rememberMe={rememberMe}
        setRememberMe={setRememberMe}
      />
    );
  } else if (view === 'consent') {
    screen = <ConsentScreen project={activeProject} user={user} onAccept={onAccept} onDecline={onDecline} />;
  } else if (view === 'tracker' && activeProject) {
    screen = (
      <TrackerScreen
        user={user}
        project={activeProject}
        idlePaused={idlePaused}
        onResumeFromIdle={onResumeFromIdle}
        liveIdleSeconds={liveIdleSeconds}
        onStop={handleStop}
        onSettings={() => undefined}
        todos={todos}
        onTodoDone={onTodoDone}
        localElapsed={localElapsed}
        orgTimezone={orgTimezone}
        isPaused={isPaused}
        onPauseResume={onPauseResume}
      />
    );
  } else if (view === 'settings' && user) {
    screen = (
      <SettingsScreen
        user={user}
        onSave={onSave}
        onBack={() => setView('projects')}
        onLogout={onLogout}
        onDeleteAccount={onDeleteAccount}
      />
    );
  } else if (user) {
    screen = (
      <ProjectsScreen
        user={user}
        projects={projects}
        onSelect={onSelect}
        onLogout={onLogout}
        onSettings={() => setView('settings')}
        trackingError={trackingError}
        setTrackingError={setTrackingError}
        todos={todos}
        onTodoDone={onTodoDone}
        orgTimezone={orgTimezone}
        sessionId={sessionId}
      />
    );
  }

  return (
    <div className="app-container">
      <UpdateOverlay {...update} />
      <AnimatePresence mode="wait">
        <motion.div
          key={view}
          className="app-view"
          initial={{ opacity: 0, y: 8 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -8 }}
          transition={{ duration: 0.2, ease: 'easeInOut' }}
        >
          {screen}
        </motion.div>
      </AnimatePresence>
      <AppFooter lastSyncTime={lastSyncTime} isSyncing={isSyncing} onSync={handleSync} isOnline={isOnline} />
    </div>
  );
}

