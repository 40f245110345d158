// The stylesheet's endless animations must not ask for a new frame at display rate: on a computer without a
// GPU every frame is painted on the CPU, so each one moves in a few steps a second, and the pulses that stay
// on screen for long do not run by themselves at all: they are paused here and moved by the page's display
// clock (a running CSS animation keeps WebKit's display link going however few steps it takes).
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./index.css', import.meta.url), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

function keyframes(name: string): string {
  const start = css.indexOf(`@keyframes ${name} {`);
  if (start < 0) return '';
  let depth = 0;
  for (let i = css.indexOf('{', start); i < css.length; i++) {
    if (css[i] === '{') depth++;
    if (css[i] === '}' && --depth === 0) return css.slice(start, i + 1);
  }
  return '';
}

const endless = [...css.matchAll(/animation:\s*([\w-]+)\s+([^;]*\binfinite\b[^;]*);/g)].map((m) => ({ name: m[1], rest: m[2] }));

/** Shown for as long as the member likes: the sync ring, the live dots and the away overlay's rings. */
const pulses = ['idle-ring-pulse', 'live-dot-pulse', 'pulse', 'pulse-sync-ring'];
/** Shown only while a sync or an update is under way. */
const whileBusy = ['spin', 'update-bounce', 'update-logo-pulse'];

describe('endless animations', () => {
  it('are the ones the screens use', () => {
    expect(endless.map((a) => a.name).sort()).toEqual([...pulses, ...whileBusy].sort());
  });

  it.each(endless)('$name is paused for the display clock when it is a long-lived pulse', ({ name, rest }) => {
    expect(/\bpaused\b/.test(rest)).toBe(pulses.includes(name));
  });

  it.each(endless)('$name moves in steps, never at display rate', ({ name, rest }) => {
    const frames = keyframes(name);
    expect(frames).not.toBe('');
    const perKeyframe = [...frames.matchAll(/animation-timing-function:\s*([^;]+);/g)].map((m) => m[1].trim());
    // The shorthand's timing applies to every segment that has none of its own.
    expect(rest.includes('steps(') || perKeyframe.length > 0).toBe(true);
    for (const timing of perKeyframe) expect(timing).toMatch(/^steps\(/);
    if (!rest.includes('steps(')) {
      const segments = (frames.match(/\{/g) ?? []).length - 1;
      expect(perKeyframe.length).toBe(segments);
    }
  });
});
