import { orgZone } from './stats';

/** Whole seconds as a short text: 45s, 12m, 2h 5m. */
export function formatDuration(seconds: number): string {
  const s = Math.abs(seconds);
  if (s < 60) return `${Math.floor(s + 0.5)}s`;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

/** The zone the company clock shows: the one the figures use, the organisation's or else UTC. */
export function clockZone(zone: string | null | undefined): string {
  return orgZone(zone);
}

/** "9:05 AM" and "Jan 5, 2026" in the given zone; an unknown zone shows UTC. */
export function companyClock(now: Date, zone: string | null | undefined): { time: string; date: string } {
  const timeZone = clockZone(zone);
  return {
    time: now.toLocaleTimeString('en-US', { timeZone, hour: 'numeric', minute: '2-digit', hour12: true }),
    date: now.toLocaleDateString('en-US', { timeZone, month: 'short', day: 'numeric', year: 'numeric' }),
  };
}

/** City label of a zone name: America/New_York gives "New York". */
export function zoneCity(zone: string): string {
  return zone.slice(zone.lastIndexOf('/') + 1).replace(/_/g, ' ');
}

/** The clock's caption: named by the zone the clock actually shows. */
export function companyClockLabel(zone: string | null | undefined): string {
  return zone ? `Company Time — ${zoneCity(clockZone(zone))}` : 'Company Time';
}
