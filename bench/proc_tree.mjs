// What a process tree costs, read from /proc: CPU time, resident and proportional memory of each process
// under a root (the program and WebKit's web and network processes), and the machine's own busy time, so a
// figure taken while others loaded the machine can be told apart.
import { readFileSync, readdirSync } from 'node:fs';

export const TICK = 100; // clock ticks per second on Linux

function children() {
  const map = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(entry));
    } catch {}
  }
  return map;
}

/** The root and every process below it. */
export function tree(root) {
  const kids = children();
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const c of kids.get(pid) ?? []) walk(c);
  };
  walk(root);
  return out;
}

/**
 * One process: name, CPU ticks used so far (user + system), RSS, PSS and USS (its private pages) in KiB;
 * null once it is gone. PSS shares each library page among every process on the machine that maps it, so
 * it moves with what else runs; USS does not.
 */
export function measure(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cpu = Number(fields[11]) + Number(fields[12]);
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(status.match(/VmRSS:\s+(\d+)/)?.[1] ?? 0);
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (key) => Number(rollup.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
    return { pid, name, cpu, rss, pss: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return null;
  }
}

/** Every process of the tree, measured now, keyed by pid. */
export function snapshot(root) {
  return new Map(tree(root).map((p) => [p, measure(p)]).filter(([, m]) => m));
}

/** Busy clock ticks of the whole machine so far (all cores, idle and I/O wait left out). */
export function machineBusy() {
  const cpu = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const total = cpu.slice(0, 8).reduce((a, b) => a + b, 0);
  return total - cpu[3] - cpu[4];
}

export const mb = (kb) => (kb / 1024).toFixed(1);
export const sum = (map, key) => [...map.values()].reduce((n, m) => n + m[key], 0);
