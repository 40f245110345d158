/**
 * Colours that come with the organisation's data (a project's `color`) reach inline styles and a CSS
 * variable. Only colour values pass: "#rgb", "#rgba", "#rrggbb", "#rrggbbaa", rgb()/rgba()/hsl()/hsla()
 * with plain numbers, and colour names. Anything else (`url(…)`, `var(…)`, `image-set(…)`, a second
 * declaration) would let a value make the page fetch from a host or change more than a colour.
 */
const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNCTION = /^(?:rgba?|hsla?)\([\d\s.,%/+-]*\)$/i;
const NAME = /^[a-z]{3,30}$/i;

/** The value when it is a colour, else null. */
export function colorValue(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const v = value.trim();
  return HEX.test(v) || FUNCTION.test(v) || NAME.test(v) ? v : null;
}

/** A project's colour, or `fallback` when it has none or it is not a colour. */
export function projectColor(value: unknown, fallback: string): string {
  return colorValue(value) ?? fallback;
}
