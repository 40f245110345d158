// Draws the white "Velgrove" wordmark (web/public/header-white.svg) as plain
// outlines, so it looks the same wherever it is shown: an image cannot use
// the page's web fonts. The letters are Outfit SemiBold (SIL Open Font
// License), taken from the font files the page already bundles.
//
//   npm install --prefix /tmp/wordmark opentype.js
//   OPENTYPE=/tmp/wordmark/node_modules/opentype.js node icons/make_wordmark.mjs
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const require = createRequire(import.meta.url);
const opentype = require(process.env.OPENTYPE || 'opentype.js');

const W = 705; // drawing units
const H = 180;
const fontFile = join(root, 'web/node_modules/@fontsource/outfit/files/outfit-latin-600-normal.woff');
const buf = readFileSync(fontFile);
const font = opentype.parse(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength));

const round = (n) => Math.round(n * 100) / 100;
function pathData(path) {
  return path.commands
    .map((c) => {
      switch (c.type) {
        case 'M':
        case 'L':
          return `${c.type}${round(c.x)} ${round(c.y)}`;
        case 'Q':
          return `Q${round(c.x1)} ${round(c.y1)} ${round(c.x)} ${round(c.y)}`;
        case 'C':
          return `C${round(c.x1)} ${round(c.y1)} ${round(c.x2)} ${round(c.y2)} ${round(c.x)} ${round(c.y)}`;
        case 'Z':
          return 'Z';
        default:
          throw new Error(`unknown command ${c.type}`);
      }
    })
    .join('');
}

// The mark: a ring with a "V" of two rounded strokes and a dot above its fork,
// the emblem of the logo drawn as line art.
const markR = 78;
const cx = 90;
const cy = H / 2;
const ring = 9;
const mark = [
  // ring as two concentric circles filled even-odd
  `M${cx - markR} ${cy}a${markR} ${markR} 0 1 0 ${2 * markR} 0a${markR} ${markR} 0 1 0 ${-2 * markR} 0Z`,
  `M${cx - markR + ring} ${cy}a${markR - ring} ${markR - ring} 0 1 1 ${2 * (markR - ring)} 0a${markR - ring} ${markR - ring} 0 1 1 ${-2 * (markR - ring)} 0Z`,
].join('');

function capsule(ax, ay, bx, by, r) {
  const len = Math.hypot(bx - ax, by - ay);
  const nx = (-(by - ay) / len) * r;
  const ny = ((bx - ax) / len) * r;
  return (
    `M${round(ax + nx)} ${round(ay + ny)}L${round(bx + nx)} ${round(by + ny)}` +
    `A${r} ${r} 0 0 0 ${round(bx - nx)} ${round(by - ny)}L${round(ax - nx)} ${round(ay - ny)}` +
    `A${r} ${r} 0 0 0 ${round(ax + nx)} ${round(ay + ny)}Z`
  );
}
const s = 2 * (markR - ring); // inner diameter
const ox = cx - s / 2;
const oy = cy - s / 2;
const at = (u, v) => [ox + u * s, oy + v * s];
const vr = 0.075 * s;
const [lx, ly] = at(0.25, 0.3);
const [rx, ry] = at(0.75, 0.3);
const [tx, ty] = at(0.5, 0.76);
const [dx, dy] = at(0.5, 0.22);
const dr = 0.06 * s;
const vee = capsule(lx, ly, tx, ty, vr) + capsule(rx, ry, tx, ty, vr);
const dot = `M${round(dx - dr)} ${round(dy)}a${round(dr)} ${round(dr)} 0 1 0 ${round(2 * dr)} 0a${round(dr)} ${round(dr)} 0 1 0 ${round(-2 * dr)} 0Z`;

// The name, fitted into the room right of the mark.
const text = 'Velgrove';
const left = cx + markR + 28;
const room = W - left - 6;
// Laid out glyph by glyph with the font's kerning (no contextual features).
function layout(x, y, fontSize) {
  const scale = fontSize / font.unitsPerEm;
  const out = new opentype.Path();
  const glyphs = [...text].map((ch) => font.charToGlyph(ch));
  let pen = x;
  glyphs.forEach((g, i) => {
    out.extend(g.getPath(pen, y, fontSize));
    pen += g.advanceWidth * scale;
    if (i + 1 < glyphs.length) pen += font.getKerningValue(g, glyphs[i + 1]) * scale;
  });
  return out;
}
let size = 140;
let bbox;
for (;;) {
  bbox = layout(0, 0, size).getBoundingBox();
  if (bbox.x2 - bbox.x1 <= room) break;
  size -= 1;
}
// Baseline so that the cap height sits centred on the mark.
const capHeight = (font.tables.os2?.sCapHeight || font.unitsPerEm * 0.7) * (size / font.unitsPerEm);
const baseline = cy + capHeight / 2;
const word = layout(left - bbox.x1, baseline, size);

const svg =
  `<svg xmlns="http://www.w3.org/2000/svg" width="940" height="230" viewBox="0 0 ${W} ${H}">` +
  `<title>Velgrove</title>` +
  `<g fill="#FFFFFF">` +
  `<path fill-rule="evenodd" d="${mark}"/>` +
  `<path d="${vee}"/>` +
  `<path d="${dot}"/>` +
  `<path d="${pathData(word)}"/>` +
  `</g></svg>\n`;

writeFileSync(join(root, 'web/public/header-white.svg'), svg);
console.log(`wrote header-white.svg (${svg.length} bytes, text size ${size})`);
