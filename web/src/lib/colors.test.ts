import { describe, expect, it } from 'vitest';
import { colorValue, projectColor } from './colors';

describe("colours from the organisation's data", () => {
  it.each([
    ['#8b5cf6', '#8b5cf6'],
    ['#ABC', '#ABC'],
    ['#8b5cf680', '#8b5cf680'],
    [' #8b5cf6 ', '#8b5cf6'],
    ['rgb(139, 92, 246)', 'rgb(139, 92, 246)'],
    ['rgba(139 92 246 / 50%)', 'rgba(139 92 246 / 50%)'],
    ['hsl(258, 90%, 66%)', 'hsl(258, 90%, 66%)'],
    ['rebeccapurple', 'rebeccapurple'],
    // Mended: these reached an inline style and the card's CSS variable as they were.
    ['url(https://tracker.example/pixel.png)', null],
    ['url("https://tracker.example/p")', null],
    ['image-set("https://tracker.example/p" 1x)', null],
    ['#fff; background: url(https://tracker.example/p)', null],
    ['red url(https://tracker.example/p)', null],
    ['var(--accent)', null],
    ['rgb(1, 2, url(x))', null],
    ['#12345', null],
    ['', null],
    [null, null],
    [12, null],
  ])('%j is %j', (value, expected) => {
    expect(colorValue(value)).toBe(expected);
    expect(projectColor(value, '#D4AF37')).toBe(expected ?? '#D4AF37');
  });
});
