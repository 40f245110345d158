// The page's display clock: the one timer behind everything that only changes
// what is on screen (the pulses, the running counter, the company clock).
//
// Each change the page makes costs the web view a rendering update, and each
// update keeps WebKit's display link running for about twenty frames after it
// (a third of a second at 60 Hz). Without a GPU those frames cost more than the
// drawing itself. So the clock ticks on one shared grid, twice a second, and
// everything that moves on screen moves on those ticks only: one update per
// tick, however many things changed, and none on a tick where nothing did.
// While the page is hidden (window minimised, unmapped or covered) it does not
// tick at all; when the page shows again it ticks at once, so nothing shown is
// stale.

export const TICK_MS = 500;

export type TickListener = (now: number) => void;

const listeners = new Set<TickListener>();
let timer: ReturnType<typeof setTimeout> | null = null;
let watching = false;

const shown = () => document.visibilityState === 'visible';

function tick() {
  const now = performance.now();
  for (const listener of [...listeners]) listener(now);
}

function schedule() {
  if (timer !== null || listeners.size === 0 || !shown()) return;
  const now = performance.now();
  // The grid point after the nearest one: a timer that fires a little early or
  // late for a tick does not tick twice.
  const next = (Math.round(now / TICK_MS) + 1) * TICK_MS;
  timer = setTimeout(() => {
    timer = null;
    tick();
    schedule();
  }, next - now);
}

function halt() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

function onVisibility() {
  if (shown()) {
    tick();
    schedule();
  } else {
    halt();
  }
}

/** Calls `listener` at every tick while the page is shown; returns the unsubscribe. */
export function onDisplayTick(listener: TickListener): () => void {
  if (!watching) {
    document.addEventListener('visibilitychange', onVisibility);
    watching = true;
  }
  listeners.add(listener);
  schedule();
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) halt();
  };
}
