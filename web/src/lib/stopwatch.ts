// A count of whole seconds that grows by one every second while it runs.
//
// It is read from the monotonic clock rather than counted by a timer: a page
// that is not shown has its timers throttled (WebKit fires a one-second
// interval about every two seconds then), and a count of ticks would fall
// behind.

export class Stopwatch {
  /** Seconds counted up to `since`. */
  private base = 0;
  /** `performance.now()` when the current run began, or null while stopped. */
  private since: number | null = null;
  private readonly listeners = new Set<() => void>();

  /** Whole seconds now (or at `now`, a `performance.now()` reading). */
  readonly seconds = (now: number = performance.now()): number =>
    this.since === null ? this.base : this.base + Math.floor((now - this.since) / 1000);

  start(): void {
    if (this.since === null) this.since = performance.now();
  }

  /** Stops counting; the partial second is dropped. */
  stop(): void {
    if (this.since === null) return;
    this.base = this.seconds();
    this.since = null;
  }

  /** Shows `seconds` (at least 0) from now on; a running count goes on running from there. */
  reset(seconds = 0): void {
    this.base = Math.max(0, seconds);
    if (this.since !== null) this.since = performance.now();
    this.changed();
  }

  /** Takes `seconds` off the count, never below 0. */
  lower(seconds: number): void {
    if (this.seconds() - seconds <= 0) {
      this.reset(0);
      return;
    }
    this.base -= seconds;
    this.changed();
  }

  /** Calls `listener` when the count jumps (reset or lowered); the steady growth is read, not announced. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const listener of [...this.listeners]) listener();
  }
}
