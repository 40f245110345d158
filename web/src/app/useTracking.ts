// Tracking control: choosing a project, consent, start and its refusals,
// pause and resume, the one stop sequence `handleStop`, the per-second
// counters and the daily and weekly limits.

import { useCallback, useEffect, useState } from 'react';
import { useLatest } from '../hooks/useLatest';
import { currentAccessToken, getClient } from '../lib/backend';
import { idleMode } from '../lib/idle';
import { CONSENT_KEY } from '../lib/session';
import { Stopwatch } from '../lib/stopwatch';
import { TrackerApi } from '../lib/trackerApi';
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
} from '../lib/tracking';
import type { Project, View } from '../types';
import type { IdleBook } from './useIdle';
import { useMemberValue, type MemberState } from './useMember';
import type { Online } from './useOnline';
import type { Stats } from './useStats';

const STATS_AFTER_STOP_MS = 3_000;

interface Deps {
  member: MemberState;
  online: Online;
  stats: Stats;
  idleBook: IdleBook;
  setView: (v: View) => void;
}

export function useTracking({ member, online, stats, idleBook, setView }: Deps) {
  const { userRef, projectsRef } = member;
  const { isOnline, isOnlineRef, setIsOnline } = online;
  const { refresh, holdLimitStop } = stats;

  const [activeProject, setActiveProject, activeProjectRef] = useLatest<Project | null>(null);
  const [isTracking, setIsTracking, isTrackingRef] = useLatest(false);
  const [isPaused, setIsPaused, isPausedRef] = useLatest(false);
  const [sessionId, setSessionId, sessionIdRef] = useLatest<string | null>(null);
  const [trackingError, setTrackingError] = useMemberValue<string | null>(member, null);
  /**
   * The session's seconds today: the limit check reads them every second and
   * the tracker screen shows them (only the component showing them renders).
   */
  const [localElapsed] = useState(() => new Stopwatch());

  const pause = useCallback(() => {
    setIsPaused(true);
    TrackerApi.pauseTracking().catch(() => undefined);
  }, [setIsPaused]);

  const resume = useCallback(() => {
    setIsPaused(false);
    TrackerApi.resumeTracking().catch(() => undefined);
  }, [setIsPaused]);

  /** Idle minutes were discarded: the count goes down, never below 0. */
  const lowerElapsed = useCallback((seconds: number) => localElapsed.lower(seconds), [localElapsed]);

  const handleStop = useCallback(async () => {
    const sid = sessionIdRef.current;
    console.log('[App] handleStop called. SessionId:', sid, 'idleMinutes:', idleBook.idleMinutesRef.current);

    await idleBook.settlePendingDiscard();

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
    idleBook.reset();
    setIsTracking(false);
    setIsPaused(false);
    setSessionId(null);
    setActiveProject(null);
    localElapsed.stop();
    localElapsed.reset(0);
    setView('projects');

    if (notificationSettings(userRef.current).trackingAlerts) {
      TrackerApi.showNotification('Tracking Stopped', 'Your session has ended.').catch(() => undefined);
    }

    setTimeout(refresh, STATS_AFTER_STOP_MS);
  }, [sessionIdRef, userRef, idleBook, localElapsed, setIsTracking, setIsPaused, setSessionId, setActiveProject, setView, refresh]);

  const startProject = useCallback(
    async (project: Project) => {
      const listed = projectsRef.current.find((p) => p.id === project.id);
      const today = listed?.stats?.todaySeconds ?? project.stats?.todaySeconds ?? 0;
      localElapsed.reset(today);
      idleBook.reset();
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
    [projectsRef, userRef, isOnlineRef, idleBook, localElapsed, setIsPaused, setIsTracking, setIsOnline, setActiveProject, setSessionId, setView],
  );

  const onSelect = useCallback(
    (project: Project) => {
      setActiveProject(project);
      if (localStorage.getItem(CONSENT_KEY) === 'true') startProject(project);
      else setView('consent');
    },
    [setActiveProject, startProject, setView],
  );

  const onAccept = useCallback(() => {
    localStorage.setItem(CONSENT_KEY, 'true');
    const p = activeProjectRef.current;
    if (p) startProject(p);
  }, [activeProjectRef, startProject]);

  const onDecline = useCallback(() => {
    setActiveProject(null);
    setView('projects');
  }, [setActiveProject, setView]);

  const onPauseResume = useCallback(() => {
    if (isPausedRef.current) resume();
    else pause();
  }, [isPausedRef, pause, resume]);

  const running = isTracking && !isPaused;

  // The count grows while running. What shows it on screen reads it at the
  // display clock's ticks, which stop while the page is hidden.
  useEffect(() => {
    if (!running) return;
    localElapsed.start();
    return () => localElapsed.stop();
  }, [running, localElapsed]);

  // Work timer: the limit check, once a second while running, shown or not. It
  // ends itself before it stops the session, so one crossing stops once.
  useEffect(() => {
    if (!running) return;
    const limit = setInterval(() => {
      const u = userRef.current;
      const chosen = activeProjectRef.current;
      if (!u || !chosen) return;
      const stopAt = limitStopValue(u, projectsRef.current, chosen, localElapsed.seconds());
      if (stopAt === null) return;
      clearInterval(limit);
      localElapsed.stop();
      localElapsed.reset(stopAt);
      holdLimitStop(chosen.id, stopAt);
      TrackerApi.showNotification(
        'Tracking Limit Reached',
        'Your session has been automatically stopped because you reached your daily or weekly time limit.',
      ).catch(() => undefined);
      handleStop().then(() => setTrackingError(LIMIT_STOP_TEXT));
    }, 1000);
    return () => clearInterval(limit);
  }, [running, localElapsed, userRef, activeProjectRef, projectsRef, holdLimitStop, handleStop]);

  // A message about being offline goes once the page is online again.
  useEffect(() => {
    if (isOnline && clearsWhenOnline(trackingError)) setTrackingError(null);
  }, [isOnline, trackingError]);

  // At page unload a running session gets the bare native stop.
  useEffect(() => {
    const onUnload = () => {
      if (isTrackingRef.current) TrackerApi.stopTracking().catch(() => undefined);
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, [isTrackingRef]);

  return {
    activeProject,
    isTracking,
    isTrackingRef,
    isPaused,
    isPausedRef,
    sessionId,
    sessionIdRef,
    localElapsed,
    trackingError,
    setTrackingError,
    pause,
    resume,
    lowerElapsed,
    handleStop,
    onSelect,
    onAccept,
    onDecline,
    onPauseResume,
  };
}

export type Tracking = ReturnType<typeof useTracking>;
