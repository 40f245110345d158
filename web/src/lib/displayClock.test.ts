import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { Stopwatch } from './stopwatch';

/** A document whose visibility the test sets, with its `visibilitychange` event. */
class FakeDocument extends EventTarget {
  visibilityState: DocumentVisibilityState = 'visible';
  show(state: DocumentVisibilityState) {
    this.visibilityState = state;
    this.dispatchEvent(new Event('visibilitychange'));
  }
}

const doc = new FakeDocument();

beforeAll(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
  vi.stubGlobal('document', doc);
});
afterAll(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('display clock', () => {
  it('ticks twice a second on one grid while shown, not at all while hidden, and at once when shown again', async () => {
    const { onDisplayTick, TICK_MS } = await import('./displayClock');
    vi.advanceTimersByTime(50); // off the grid
    const a: number[] = [];
    const b: number[] = [];
    const offA = onDisplayTick((now) => a.push(now));
    const offB = onDisplayTick((now) => b.push(now));

    vi.advanceTimersByTime(1000);
    expect(a).toHaveLength(2);
    expect(b).toEqual(a); // both in the same tick
    for (const t of a) expect(Math.abs(t - Math.round(t / TICK_MS) * TICK_MS)).toBeLessThan(1);

    doc.show('hidden');
    vi.advanceTimersByTime(60_000);
    expect(a).toHaveLength(2);
    expect(vi.getTimerCount()).toBe(0);

    doc.show('visible');
    expect(a).toHaveLength(3); // the tick that brings the screen up to date
    vi.advanceTimersByTime(1000);
    expect(a).toHaveLength(5);

    offA();
    vi.advanceTimersByTime(1000);
    expect(a).toHaveLength(5);
    offB();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('stopwatch', () => {
  it('counts whole seconds from the clock, whatever the timers do', () => {
    const w = new Stopwatch();
    w.reset(100);
    expect(w.seconds()).toBe(100);
    w.start();
    vi.advanceTimersByTime(999);
    expect(w.seconds()).toBe(100);
    vi.advanceTimersByTime(1);
    expect(w.seconds()).toBe(101);
    // an hour with no timer firing at all, as on a hidden page
    vi.advanceTimersByTime(3_600_000);
    expect(w.seconds()).toBe(3701);
  });

  it('holds while stopped, dropping the partial second, and goes on from there', () => {
    const w = new Stopwatch();
    w.start();
    vi.advanceTimersByTime(2_700);
    w.stop();
    vi.advanceTimersByTime(10_000);
    expect(w.seconds()).toBe(2);
    w.start();
    vi.advanceTimersByTime(1_000);
    expect(w.seconds()).toBe(3);
  });

  it.each([
    ['a discard within the count', 600, 60, 540],
    ['a discard larger than the count', 60, 600, 0],
  ])('%s lowers it, never below 0, and it keeps running', (_name, count, discard, left) => {
    const w = new Stopwatch();
    w.reset(count);
    w.start();
    const jumps = vi.fn();
    w.subscribe(jumps);
    w.lower(discard);
    expect(w.seconds()).toBe(left);
    expect(jumps).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1_000);
    expect(w.seconds()).toBe(left + 1);
  });

  it('announces a reset, and a stopped one stays at its value', () => {
    const w = new Stopwatch();
    const jumps = vi.fn();
    const off = w.subscribe(jumps);
    w.reset(42);
    expect(jumps).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5_000);
    expect(w.seconds()).toBe(42);
    off();
    w.reset(0);
    expect(jumps).toHaveBeenCalledTimes(1);
  });
});
