// Cost of one figures refresh on the page's thread: de-duplication, idle runs
// and per-project totals for a full week of samples, and for the 50,000-row
// ceiling of one refresh. Run: node bench/web_stats.mjs  (after web/build or npm ci in web/)
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const webDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'web');
const ts = createRequire(join(webDir, 'package.json'))('typescript');
const source = readFileSync(join(webDir, 'src', 'lib', 'stats.ts'), 'utf8');
const { outputText } = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
});
const dir = mkdtempSync(join(tmpdir(), 'velgrove-bench-'));
const file = join(dir, 'stats.mjs');
writeFileSync(file, outputText);
const { computeStats, weekBounds } = await import(pathToFileURL(file).href);
rmSync(dir, { recursive: true, force: true });

const NOW = Date.parse('2026-12-20T18:00:00Z'); // Sunday evening: the fullest week

function week(count, sessions, stepMs) {
  const start = Date.parse('2026-12-14T00:00:00Z');
  return Array.from({ length: count }, (_, i) => ({
    session_id: `s${i % sessions}`,
    recorded_at: new Date(start + Math.floor(i / sessions) * stepMs + (i % sessions) * 1000)
      .toISOString()
      .replace('.000Z', '+00:00'),
    idle: i % 13 < 4,
    activity_percent: (i * 37) % 101,
  }));
}

const cases = [
  ['one session, every minute of the week (10,080 rows)', week(10_080, 1, 60_000)],
  ['50,000 rows over 5 sessions, with duplicated minutes', week(50_000, 5, 60_000 / 4)],
];
const projects = [{ id: 'p0' }, { id: 'p1' }, { id: 'p2' }];
const sessionRows = Array.from({ length: 5 }, (_, i) => ({ id: `s${i}`, project_id: `p${i % 3}` }));

for (const zone of ['UTC', 'America/New_York', 'Asia/Kathmandu']) {
  const { today } = weekBounds(NOW, zone);
  for (const [name, samples] of cases) {
    const input = { projects, sessions: sessionRows, samples, today, zone, idleLimit: 10, override: null, now: NOW };
    computeStats(input); // warm-up
    const runs = 10;
    const t0 = performance.now();
    for (let r = 0; r < runs; r++) computeStats(input);
    const ms = (performance.now() - t0) / runs;
    console.log(`${zone.padEnd(17)} ${name}: ${ms.toFixed(1)} ms per refresh`);
  }
}
