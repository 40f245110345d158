// The stylesheet's endless pulses (the footer's sync ring, the live status
// dots, the away overlay's rings) are paused in the stylesheet and moved from
// here, on the ticks of the display clock.
//
// A running CSS animation, however few steps it takes, keeps WebKit's display
// link asking for a frame sixty times a second; without a GPU that alone
// costs more than the pulses themselves. Moving a paused animation costs a
// rendering update even when what it shows stays the same, so each pulse is
// moved only when it reaches its next step: it keeps its keyframes, period
// and steps, changes on the shared ticks only, and stands still while the
// page is hidden.

import { onDisplayTick } from './displayClock';

type Keyframe = { computedOffset: number; easing: string; [property: string]: unknown };

const NOT_VALUES = new Set(['offset', 'computedOffset', 'easing', 'composite']);

function sameValues(a: Keyframe, b: Keyframe): boolean {
  const names = new Set([...Object.keys(a), ...Object.keys(b)].filter((k) => !NOT_VALUES.has(k)));
  return [...names].every((k) => a[k] === b[k]);
}

/** `steps(n[, position])` and its short forms as [n, jumps at the start]; null for a continuous easing. */
function steps(easing: string): [number, boolean] | null {
  if (easing === 'step-end') return [1, false];
  if (easing === 'step-start') return [1, true];
  const m = /^steps\(\s*(\d+)\s*(?:,\s*([\w-]+)\s*)?\)$/.exec(easing.trim());
  if (!m) return null;
  const position = m[2] ?? 'end';
  if (position === 'end' || position === 'jump-end') return [Number(m[1]), false];
  if (position === 'start' || position === 'jump-start') return [Number(m[1]), true];
  return null;
}

/**
 * The moments within one iteration (ms from its start, ascending, 0 first) at
 * which a stepped keyframe animation changes what it shows; null when some
 * part of it moves continuously.
 */
export function changePoints(keyframes: Keyframe[], duration: number): number[] | null {
  const points = new Set<number>([0]);
  for (let i = 0; i + 1 < keyframes.length; i++) {
    const from = keyframes[i];
    const to = keyframes[i + 1];
    const span = to.computedOffset - from.computedOffset;
    if (span <= 0 || sameValues(from, to)) continue;
    const stepped = steps(from.easing);
    if (!stepped) return null;
    const [n, atStart] = stepped;
    for (let k = atStart ? 0 : 1; k <= n; k++) points.add(from.computedOffset + (k / n) * span);
  }
  return [...points].filter((p) => p < 1).map((p) => p * duration).sort((a, b) => a - b);
}

/**
 * Where a pulse `elapsed` ms after it began should stand: the start of the
 * step it is in (or `elapsed` itself when it moves continuously).
 */
export function standingTime(elapsed: number, delay: number, duration: number, points: number[] | null): number {
  const local = elapsed - delay;
  if (local < 0) return 0; // still waiting for its delay: nothing shows yet
  if (!points || duration <= 0) return elapsed;
  const iteration = Math.floor(local / duration);
  const within = local - iteration * duration;
  let point = 0;
  for (const p of points) if (p <= within) point = p;
  return delay + iteration * duration + point;
}

interface Pulse {
  began: number;
  points: number[] | null;
  delay: number;
  duration: number;
  /** The time it was last moved to; it is not touched again until that changes. */
  at: number | null;
}

const pulses = new WeakMap<Animation, Pulse>();

const isPulse = (a: Animation): a is CSSAnimation =>
  a instanceof CSSAnimation && a.playState === 'paused' && a.effect?.getTiming().iterations === Infinity;

function pulseOf(animation: CSSAnimation, now: number): Pulse {
  let pulse = pulses.get(animation);
  if (!pulse) {
    const timing = animation.effect!.getTiming();
    const duration = Number(timing.duration) || 0;
    const effect = animation.effect as KeyframeEffect;
    pulse = {
      began: now,
      points: changePoints(effect.getKeyframes() as unknown as Keyframe[], duration),
      delay: timing.delay ?? 0,
      duration,
      at: null,
    };
    pulses.set(animation, pulse);
  }
  return pulse;
}

/** Moves every paused endless animation of the document to its step at each tick. */
export function drivePulses(): () => void {
  return onDisplayTick((now) => {
    for (const animation of document.getAnimations()) {
      if (!isPulse(animation)) continue;
      const pulse = pulseOf(animation, now);
      const at = standingTime(now - pulse.began, pulse.delay, pulse.duration, pulse.points);
      if (at === pulse.at) continue;
      pulse.at = at;
      // A hair past the step's start, so rounding never shows the step before it.
      animation.currentTime = at + 0.5;
    }
  });
}
