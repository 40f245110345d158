import { describe, expect, it } from 'vitest';
import { changePoints, standingTime } from './pulses';

const kf = (computedOffset: number, easing: string, values: Record<string, string>) => ({ computedOffset, easing, ...values });

// The keyframes as a browser reports them for the stylesheet's pulses.
const syncRing = [
  kf(0, 'steps(6)', { transform: 'scale(0.8)', opacity: '0.8' }),
  kf(0.7, 'steps(6)', { transform: 'scale(1.8)', opacity: '0' }),
  kf(1, 'steps(6)', { transform: 'scale(1.8)', opacity: '0' }),
];
const statusDot = [
  kf(0, 'steps(3)', { opacity: '1', transform: 'scale(1)' }),
  kf(0.5, 'steps(3)', { opacity: '0.5', transform: 'scale(1.4)' }),
  kf(1, 'steps(3)', { opacity: '1', transform: 'scale(1)' }),
];

describe('change points of a pulse', () => {
  it.each([
    // a resting stretch (70% to 100% hold the same values) adds no change
    ['steps over part of the period, then rest', syncRing, 2500, [0, 1, 2, 3, 4, 5, 6].map((k) => (k * 1750) / 6)],
    ['steps out and back', statusDot, 2000, [0, 1, 2, 3, 4, 5].map((k) => (k * 1000) / 3)],
    ['a jump at the start of each segment', [kf(0, 'steps(2, start)', { opacity: '0' }), kf(1, 'linear', { opacity: '1' })], 1000, [0, 500]],
    ['step-end', [kf(0, 'step-end', { opacity: '0' }), kf(1, 'linear', { opacity: '1' })], 800, [0]],
    ['a continuous segment', [kf(0, 'ease', { opacity: '0' }), kf(1, 'ease', { opacity: '1' })], 1000, null],
    ['a continuous segment after a stepped one', [...syncRing.slice(0, 1), kf(0.7, 'linear', { transform: 'scale(1.8)', opacity: '0' }), kf(1, 'linear', { transform: 'scale(1)', opacity: '1' })], 2500, null],
  ])('%s', (_name, keyframes, duration, expected) => {
    const got = changePoints(keyframes, duration);
    if (expected === null) expect(got).toBeNull();
    else {
      expect(got).toHaveLength(expected.length);
      got!.forEach((p, i) => expect(p).toBeCloseTo(expected[i], 6));
    }
  });
});

describe('where a pulse stands', () => {
  const ring = changePoints(syncRing, 2500)!;
  it.each([
    ['at its start', 0, 0, 0],
    ['inside its first step', 200, 0, 0],
    ['inside a later step', 700, 0, 1750 / 3],
    ['resting after its last step', 2400, 0, 1750],
    ['in a later period', 5000 + 300, 0, 5000 + 1750 / 6],
    ['before its delay ends', 1000, 1400, 0],
    ['after its delay', 1400 + 300, 1400, 1400 + 1750 / 6],
  ])('%s', (_name, elapsed, delay, expected) => {
    expect(standingTime(elapsed, delay, 2500, ring)).toBeCloseTo(expected, 6);
  });

  it('moves with the clock when it changes continuously', () => {
    expect(standingTime(1234, 0, 2500, null)).toBe(1234);
  });
});
