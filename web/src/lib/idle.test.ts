import { describe, expect, it } from 'vitest';
import { idleLeftAfterDiscard, autoStopMinutes, idleCutoff, idleSettings, idleStep, initialIdleState, isIdleSample, trackerFigures, type IdleEffect, type IdleSettings, type IdleState } from './idle';
import type { ActivitySample } from './trackerApi';

describe('which samples are idle', () => {
  it.each([
    [{ idle: true, activity_percent: 80, mouse_clicks: 5, key_presses: 5 }, true],
    [{ idle: false, activity_percent: 0, mouse_clicks: 3, key_presses: 0 }, true],
    [{ idle: false, mouse_clicks: 0, key_presses: 0 }, true], // no percent, no input
    [{ idle: false, mouse_clicks: 1 }, false], // no percent counts 100
    [{ idle: false, activity_percent: null, key_presses: 2 }, false],
    [{ idle: false, activity_percent: 5, mouse_clicks: 0, key_presses: 0 }, true],
    [{ idle: false, activity_percent: 5, mouse_clicks: 0, key_presses: 1 }, false],
    [{}, true],
  ])('%j -> %s', (sample, idle) => {
    expect(isIdleSample(sample as ActivitySample)).toBe(idle);
  });
});

describe('idle settings', () => {
  it.each([
    [{}, { limit: 10, mode: 'prompt' }],
    [{ idle_limit: 0, keep_idle_mode: 'weird' }, { limit: 10, mode: 'prompt' }],
    [{ idle_limit: 3, keep_idle_mode: 'never' }, { limit: 3, mode: 'never' }],
    [{ idle_limit: 5, keep_idle_mode: 'always' }, { limit: 5, mode: 'always' }],
  ])('%j', (user, expected) => {
    expect(idleSettings(user)).toEqual(expected);
  });

  it.each([
    [{}, null],
    [{ organization_settings: { autoStopOnIdle: 'yes' } }, null],
    [{ organization_settings: { autoStopOnIdle: true } }, 60],
    [{ organization_settings: { autoStopOnIdle: true, idleAutoStopMinutes: 0 } }, 0],
    [{ organization_settings: { autoStopOnIdle: true, idleAutoStopMinutes: 15 } }, 15],
  ])('auto-stop %j -> %s', (user, minutes) => {
    expect(autoStopMinutes(user)).toBe(minutes);
  });
});

const T0 = Date.parse('2026-12-17T10:00:00Z');
const at = (i: number) => new Date(T0 + i * 60_000).toISOString().replace('.000Z', '+00:00');
const idle = (i: number): ActivitySample => ({ session_id: 'S', recorded_at: at(i), idle: true, activity_percent: 0, mouse_clicks: 0, key_presses: 0 });
const active = (i: number): ActivitySample => ({ session_id: 'S', recorded_at: at(i), idle: false, activity_percent: 70, mouse_clicks: 4, key_presses: 9 });

/** Feeds samples one by one; returns the state and every effect with the index of its sample. */
function feed(samples: ActivitySample[], settings: IdleSettings, start: IdleState = initialIdleState) {
  let state = start;
  const effects: { at: number; e: IdleEffect }[] = [];
  samples.forEach((s, i) => {
    const r = idleStep(state, s, settings, T0 + i * 60_000 + 500);
    state = r.state;
    for (const e of r.effects) effects.push({ at: i, e });
  });
  return { state, effects };
}

describe('the idle state machine', () => {
  it('prompt: at L idle samples pauses with the overlay, in order', () => {
    const samples = [active(0), idle(1), idle(2), idle(3)];
    const { state, effects } = feed(samples, { limit: 3, mode: 'prompt' });
    expect(effects.map((x) => x.e.kind)).toEqual(['addLiveIdle', 'mark', 'focusWindow', 'notify', 'showOverlay', 'pause', 'startMonitoring']);
    expect(effects.every((x) => x.at === 3)).toBe(true);
    expect(effects[0].e).toEqual({ kind: 'addLiveIdle', seconds: 180 });
    expect(effects[3].e).toEqual({ kind: 'notify', body: 'You have been inactive for 3 minutes. Tracking is paused.' });
    expect(effects[6].e).toEqual({ kind: 'startMonitoring', limit: 3 });
    // the removal starts just before the first idle minute, not at the active one
    const mark = effects[1].e as Extract<IdleEffect, { kind: 'mark' }>;
    expect(mark.cutoff).toBe('2026-12-17T10:00:45.000Z');
    expect(Date.parse(mark.cutoff)).toBeGreaterThan(Date.parse(at(0)));
    expect(Date.parse(mark.cutoff)).toBeLessThan(Date.parse(at(1)));
    expect(state).toEqual({ idleMinutes: 0, handling: false, isPaused: true, runTimes: [] });
  });

  it('never: pauses, discards the same minutes and stays busy until the discard settles', () => {
    const { state, effects } = feed([idle(0), idle(1)], { limit: 2, mode: 'never' });
    expect(effects.map((x) => x.e.kind)).toEqual(['addLiveIdle', 'mark', 'focusWindow', 'notify', 'pause', 'showOverlay', 'discard', 'startMonitoring']);
    const mark = effects[1].e as Extract<IdleEffect, { kind: 'mark' }>;
    const discard = effects[6].e as Extract<IdleEffect, { kind: 'discard' }>;
    expect(discard).toEqual({ kind: 'discard', minutes: 2, sessionId: 'S', cutoff: mark.cutoff });
    expect(state.handling).toBe(true);
    // while handling, samples change nothing
    expect(idleStep({ ...state, isPaused: false }, idle(5), { limit: 2, mode: 'never' }, T0)).toEqual({ state: { ...state, isPaused: false }, effects: [] });
  });

  it('always: 25 idle samples with limit 10 change nothing, the count restarts at 10 and 20', () => {
    const samples = Array.from({ length: 25 }, (_, i) => idle(i));
    const { state, effects } = feed(samples, { limit: 10, mode: 'always' });
    expect(effects).toEqual([]);
    expect(state.idleMinutes).toBe(5);
  });

  it.each([
    { name: 'an active sample restarts the count', seq: 'iiaiii', limit: 4, fires: [] as number[] },
    { name: 'zero-percent samples count as idle', seq: 'zzz', limit: 3, fires: [2] },
    { name: 'missing-percent samples without input count', seq: 'mmm', limit: 3, fires: [2] },
    { name: 'missing percent with clicks is active', seq: 'iiciii', limit: 3, fires: [5] },
  ])('$name', ({ seq, limit, fires }) => {
    const samples = [...seq].map((c, i): ActivitySample => {
      if (c === 'i') return idle(i);
      if (c === 'a') return active(i);
      if (c === 'z') return { session_id: 'S', recorded_at: at(i), idle: false, activity_percent: 0, mouse_clicks: 9, key_presses: 9 };
      if (c === 'm') return { session_id: 'S', recorded_at: at(i), idle: false };
      return { session_id: 'S', recorded_at: at(i), idle: false, mouse_clicks: 2 };
    });
    const { effects } = feed(samples, { limit, mode: 'prompt' });
    expect([...new Set(effects.map((x) => x.at))]).toEqual(fires);
  });

  it('ignores samples while paused', () => {
    const paused = { ...initialIdleState, isPaused: true, idleMinutes: 9 };
    expect(idleStep(paused, idle(0), { limit: 10, mode: 'prompt' }, T0)).toEqual({ state: paused, effects: [] });
  });

  it('a limit lowered during a run handles at once and counts one more minute', () => {
    const start: IdleState = { idleMinutes: 5, handling: false, isPaused: false, runTimes: [at(0), at(1), at(2), at(3), at(4)] };
    const { effects } = feed([idle(5)], { limit: 3, mode: 'prompt' }, start);
    expect(effects[0].e).toEqual({ kind: 'addLiveIdle', seconds: 60 });
    // the last three idle minutes: from just before at(3)
    expect((effects[1].e as Extract<IdleEffect, { kind: 'mark' }>).cutoff).toBe('2026-12-17T10:02:45.000Z');
  });
});

describe('cut-off of an idle removal', () => {
  it('falls back to N x 60 + 15 s before now when the run times are unknown', () => {
    expect(idleCutoff([], 10, Date.parse('2026-12-17T12:00:00.250Z'))).toBe('2026-12-17T11:49:45.250Z');
    expect(idleCutoff(['garbage'], 1, Date.parse('2026-12-17T12:00:00Z'))).toBe('2026-12-17T11:58:45.000Z');
  });

  it('does not depend on when the discard happens', () => {
    const runTimes = [at(1), at(2), at(3)];
    expect(idleCutoff(runTimes, 3, T0 + 5 * 60_000)).toBe(idleCutoff(runTimes, 3, T0 + 90 * 60_000));
  });
});

describe('the tracker figures add up to the time tracked', () => {
  // elapsed (today, this session included), kept idle of earlier sessions, live idle of this one
  it.each([
    [300, 0, 0, { productive: 300, idle: 0 }],
    // reopened after a session with two kept idle minutes: 5 minutes tracked are 3 productive and 2 idle
    [300, 120, 0, { productive: 180, idle: 120 }],
    [900, 120, 600, { productive: 180, idle: 720 }],
    // a refresh that counted idle minutes the counter no longer holds never shows negative time
    [60, 120, 0, { productive: 0, idle: 120 }],
  ])('%i s with %i s kept and %i s live idle', (elapsed, kept, live, expected) => {
    const got = trackerFigures(elapsed, kept, live);
    expect(got).toEqual(expected);
    if (elapsed >= kept + live) expect(got.productive + got.idle).toBe(elapsed);
  });
});

describe('discarding idle minutes', () => {
  // live idle seconds, minutes discarded -> live idle seconds left
  it.each([
    // away once and kept (1 min), away again and discarded (1 min): the kept minute stays idle
    [120, 1, 60],
    [600, 10, 0],
    // nothing detected in this session (the minutes were kept before a restart): nothing to lower
    [0, 2, 0],
    [60, 5, 0],
  ])('%i s live idle, %i min discarded -> %i s', (live, minutes, left) => {
    expect(idleLeftAfterDiscard(live, minutes)).toBe(left);
  });
});
