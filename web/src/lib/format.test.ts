import { describe, expect, it } from 'vitest';
import { companyClock, companyClockLabel, formatDuration, zoneCity } from './format';

describe('formatDuration', () => {
  it.each([
    [0, '0s'],
    [45, '45s'],
    [59.5, '60s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [7500, '2h 5m'],
    [-120, '2m'],
  ])('%s -> %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe('company clock', () => {
  const now = new Date('2026-01-05T14:05:00Z');
  it.each([
    ['America/New_York', '9:05 AM', 'Jan 5, 2026'],
    ['UTC', '2:05 PM', 'Jan 5, 2026'],
    ['Pacific/Kiritimati', '4:05 AM', 'Jan 6, 2026'],
    // an unknown zone must not break the page: it shows UTC
    ['Mars/Olympus_Mons', '2:05 PM', 'Jan 5, 2026'],
    ['', '2:05 PM', 'Jan 5, 2026'],
  ])('%s', (zone, time, date) => {
    expect(companyClock(now, zone)).toEqual({ time, date });
  });

  it.each([
    ['America/New_York', 'New York'],
    ['UTC', 'UTC'],
    ['America/Argentina/Buenos_Aires', 'Buenos Aires'],
  ])('city of %s', (zone, city) => expect(zoneCity(zone)).toBe(city));

  it.each([
    ['America/New_York', 'Company Time — New York'],
    ['UTC', 'Company Time — UTC'],
    // the clock shows UTC for a zone the database does not know, and says so
    ['Mars/Olympus_Mons', 'Company Time — UTC'],
    ['', 'Company Time'],
    [undefined, 'Company Time'],
  ])('caption for %j', (zone, label) => expect(companyClockLabel(zone)).toBe(label));
});
