// Idle handling: counting idle samples, the three idle modes, the away
// overlay with its keys, discarding idle minutes and the organisation's
// auto-stop.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { getClient } from '../lib/backend';
import { autoStopMinutes, idleCutoff, idleLeftAfterDiscard, idleLimit, idleMode, idleSettings, idleStep } from '../lib/idle';
import { TrackerApi, unsubscribeLater, type ActivitySample } from '../lib/trackerApi';
import { useResetOnLeave, type MemberState } from './useMember';
import type { Tracking } from './useTracking';

const AUTO_STOP_CHECK_MS = 10_000;

declare global {
  interface Window {
    discardIdleTime?: (minutes: number, shouldResume?: boolean, sessionId?: string) => Promise<void>;
  }
}

/**
 * The idle bookkeeping of one session: counted at every sample, reset at
 * every start and stop, and when the member leaves. `book` is stable across
 * renders.
 */
export function useIdleBook(member: Pick<MemberState, 'onLeave'>) {
  const [idlePaused, setIdlePaused] = useState(false);
  const [liveIdleSeconds, setLiveIdleSeconds] = useState(0);
  const idleMinutesRef = useRef(0);
  const handlingRef = useRef(false);
  const runRef = useRef<string[]>([]);
  /** Where the handled idle run begins, for a discard chosen later. */
  const cutoffRef = useRef<{ sessionId: string | undefined; cutoff: string } | null>(null);
  /** The latest discard; a stop waits for it. */
  const pendingRef = useRef<Promise<void> | null>(null);
  /** The discard running now and its session: a second one for the same session is ignored. */
  const runningDiscardRef = useRef<{ sessionId: string; done: Promise<void> } | null>(null);

  const book = useMemo(
    () => ({
      idleMinutesRef,
      handlingRef,
      runRef,
      cutoffRef,
      pendingRef,
      runningDiscardRef,
      setIdlePaused,
      setLiveIdleSeconds,
      reset() {
        setIdlePaused(false);
        setLiveIdleSeconds(0);
        idleMinutesRef.current = 0;
        handlingRef.current = false;
        runRef.current = [];
        cutoffRef.current = null;
        pendingRef.current = null;
        runningDiscardRef.current = null;
      },
      /** Waits for a pending discard (its failure is ignored) and forgets it. */
      async settlePendingDiscard() {
        if (!pendingRef.current) return;
        console.log('[App] Awaiting pending idle discard before stop...');
        try {
          await pendingRef.current;
        } catch {
          // a failed discard does not hold up the stop
        }
        pendingRef.current = null;
      },
    }),
    [],
  );
  useResetOnLeave(member, book.reset);
  return { book, idlePaused, liveIdleSeconds };
}

export type IdleBook = ReturnType<typeof useIdleBook>['book'];

interface Deps {
  member: MemberState;
  tracking: Tracking;
  book: IdleBook;
  idlePaused: boolean;
  /** The update overlay lies over everything: its own buttons take the keys then. */
  updateShown: boolean;
}

export function useIdle({ member, tracking, book, idlePaused, updateShown }: Deps) {
  const { user, userRef } = member;
  const { isTracking, isPaused, isPausedRef, sessionIdRef, pause, resume, lowerElapsed, handleStop } = tracking;

  const markIdle = useCallback(
    async (cutoff: string, sid?: string) => {
      const session = sid ?? sessionIdRef.current;
      if (!session) return;
      try {
        const client = await getClient();
        await client.from('activity_samples').update({ idle: true, activity_percent: 0 }).eq('session_id', session).gte('recorded_at', cutoff);
      } catch {
        // the mark is best effort
      }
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
      // A double click, or the auto-stop while the discard of mode "never" runs:
      // the minutes go once.
      const running = book.runningDiscardRef.current;
      if (running && running.sessionId === activeSessionId) {
        console.log('[App] discardIdleTime ignored: a discard for this session is running');
        return running.done;
      }
      const remembered = book.cutoffRef.current;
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
        lowerElapsed(minutes * 60);
        book.setLiveIdleSeconds((live) => idleLeftAfterDiscard(live, minutes));
        if (book.cutoffRef.current?.sessionId === activeSessionId) book.cutoffRef.current = null;
        if (shouldResume) {
          TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
          book.setIdlePaused(false);
          TrackerApi.stopIdleMonitoring().catch(() => undefined);
          resume();
        }
      })();
      const entry = { sessionId: activeSessionId, done: run };
      book.runningDiscardRef.current = entry;
      run
        .finally(() => {
          if (book.runningDiscardRef.current === entry) book.runningDiscardRef.current = null;
        })
        .catch(() => undefined);
      book.pendingRef.current = run;
      return run;
    },
    [sessionIdRef, userRef, book, lowerElapsed, resume],
  );

  const discardIdleTime = useCallback(
    (minutes: number, shouldResume = true, sid?: string) => runDiscard(minutes, shouldResume, sid, undefined),
    [runDiscard],
  );

  // Published on the page's global object as well.
  useEffect(() => {
    window.discardIdleTime = discardIdleTime;
  }, [discardIdleTime]);

  const onDiscardIdle = useCallback((minutes: number) => void discardIdleTime(minutes, true).catch(() => undefined), [discardIdleTime]);

  const onResumeFromIdle = useCallback(() => {
    TrackerApi.setAlwaysOnTop(false).catch(() => undefined);
    book.setIdlePaused(false);
    book.cutoffRef.current = null;
    TrackerApi.stopIdleMonitoring().catch(() => undefined);
    resume();
  }, [book, resume]);

  const onSample = useCallback(
    (sample: ActivitySample) => {
      const before = {
        idleMinutes: book.idleMinutesRef.current,
        handling: book.handlingRef.current,
        isPaused: isPausedRef.current,
        runTimes: book.runRef.current,
      };
      const { state, effects } = idleStep(before, sample ?? {}, idleSettings(userRef.current), Date.now());
      book.idleMinutesRef.current = state.idleMinutes;
      book.handlingRef.current = state.handling;
      book.runRef.current = state.runTimes;
      for (const e of effects) {
        switch (e.kind) {
          case 'addLiveIdle':
            book.setLiveIdleSeconds((s) => s + e.seconds);
            break;
          case 'mark':
            book.cutoffRef.current = { sessionId: e.sessionId ?? sessionIdRef.current ?? undefined, cutoff: e.cutoff };
            markIdle(e.cutoff, e.sessionId);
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
            book.setIdlePaused(true);
            break;
          case 'discard':
            runDiscard(e.minutes, false, e.sessionId, e.cutoff)
              .catch(() => undefined)
              .finally(() => {
                book.handlingRef.current = false;
              });
            break;
          case 'startMonitoring':
            TrackerApi.startIdleMonitoring(e.limit).catch(() => undefined);
            break;
        }
      }
    },
    [userRef, isPausedRef, sessionIdRef, book, markIdle, pause, runDiscard],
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

  // The away overlay: window on top while it shows, Enter or Space resumes
  // (unless the update overlay lies over it).
  const updateShownRef = useRef(updateShown);
  updateShownRef.current = updateShown;
  useEffect(() => {
    if (!idlePaused) return;
    TrackerApi.focusWindow(true).catch(() => undefined);
    const onKey = (ev: KeyboardEvent) => {
      if (updateShownRef.current) return;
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

  // Work timer: the organisation may end a session left on the away overlay too long.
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

  return { onResumeFromIdle, onDiscardIdle, discardIdleTime };
}
