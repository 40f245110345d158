import { afterEach, describe, expect, it, vi } from 'vitest';
import { TrackerApi, unsubscribeLater } from './trackerApi';

type Call = [string, Record<string, unknown> | undefined];

function installShell(answers: Record<string, (args?: any) => any> = {}) {
  const calls: Call[] = [];
  const handlers = new Map<string, (e: any) => void>();
  const unlistened: string[] = [];
  (globalThis as any).window = {
    __VELGROVE__: {
      core: {
        invoke: (cmd: string, args?: Record<string, unknown>) => {
          calls.push([cmd, args]);
          const answer = answers[cmd];
          return answer ? Promise.resolve().then(() => answer(args)) : Promise.resolve(null);
        },
      },
      event: {
        listen: (event: string, handler: (e: any) => void) => {
          handlers.set(event, handler);
          return Promise.resolve(() => unlistened.push(event));
        },
      },
    },
  };
  return { calls, handlers, unlistened };
}

afterEach(() => {
  delete (globalThis as any).window;
  vi.restoreAllMocks();
});

describe('inside the shell', () => {
  it('sends the argument objects the commands expect', async () => {
    const { calls } = installShell();
    await TrackerApi.startTracking('p', 'u', null);
    await TrackerApi.startTracking('p', 'u', undefined);
    await TrackerApi.startTracking('p', 'u', 'tok');
    await TrackerApi.setAuthToken('tok', '', undefined);
    await TrackerApi.setAuthToken('tok', 'http://b', 'k');
    await TrackerApi.showNotification('only body');
    await TrackerApi.showNotification('Title', '');
    await TrackerApi.focusWindow(true);
    await TrackerApi.setAlwaysOnTop(false);
    await TrackerApi.startIdleMonitoring(10);
    await TrackerApi.stopIdleMonitoring();
    await TrackerApi.setCloseBehavior('quit');
    await TrackerApi.discardIdleCache('S', '2026-12-17T10:00:45.000Z');
    expect(calls).toEqual([
      ['start_tracking', { projectId: 'p', userId: 'u', token: '' }],
      ['start_tracking', { projectId: 'p', userId: 'u', token: '' }],
      ['start_tracking', { projectId: 'p', userId: 'u', token: 'tok' }],
      ['set_auth_token', { token: 'tok', supabaseUrl: '', supabaseAnonKey: '' }],
      ['set_auth_token', { token: 'tok', supabaseUrl: 'http://b', supabaseAnonKey: 'k' }],
      ['show_notification_cmd', { title: 'Velgrove', body: 'only body' }],
      ['show_notification_cmd', { title: 'Title', body: '' }],
      ['focus_window', { alwaysOnTop: true }],
      ['set_always_on_top', { alwaysOnTop: false }],
      ['start_idle_monitoring', { limit: 10 }],
      ['stop_idle_monitoring', undefined],
      ['set_close_behavior', { behavior: 'quit' }],
      ['discard_idle_cache', { sessionId: 'S', afterIso: '2026-12-17T10:00:45.000Z' }],
    ]);
  });

  it('passes rejections through except for the location and the cache discard', async () => {
    installShell({
      get_location: () => Promise.reject('Could not detect location'),
      discard_idle_cache: () => Promise.reject('database is locked'),
      sync_now: () => Promise.reject('boom'),
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(TrackerApi.getLocation()).resolves.toBe('');
    await expect(TrackerApi.discardIdleCache('S', 'x')).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith('[trackerAPI] discardIdleCache failed (non-fatal):', 'database is locked');
    await expect(TrackerApi.syncNow()).rejects.toBe('boom');
  });

  it('hands event payloads to the handler and unsubscribes', async () => {
    const { handlers, unlistened } = installShell();
    const got: unknown[] = [];
    const sub = TrackerApi.onTrackingSample((s) => got.push(s));
    const shot = TrackerApi.onScreenshotCaptured((...args: unknown[]) => got.push(args.length));
    handlers.get('tracking-sample')!({ event: 'tracking-sample', id: 1, payload: { idle: true } });
    handlers.get('screenshot-captured')!({ event: 'screenshot-captured', id: 2, payload: null });
    expect(got).toEqual([{ idle: true }, 0]);
    unsubscribeLater(sub);
    unsubscribeLater(shot);
    await new Promise((r) => setTimeout(r, 0));
    expect(unlistened.sort()).toEqual(['screenshot-captured', 'tracking-sample']);
  });
});

describe('outside the shell', () => {
  it('answers the session methods with stand-in results and does nothing else', async () => {
    (globalThis as any).window = {};
    const a = await TrackerApi.startTracking('p', 'u', 't');
    await new Promise((r) => setTimeout(r, 2));
    const b = await TrackerApi.startTracking('p', 'u', 't');
    expect(a.status).toBe('running');
    expect(a.session_id).toMatch(/^demo-\d+$/);
    expect(b.session_id).not.toBe(a.session_id);
    await expect(TrackerApi.stopTracking()).resolves.toEqual({ status: 'stopped' });
    await expect(TrackerApi.pauseTracking()).resolves.toEqual({ status: 'paused' });
    await expect(TrackerApi.resumeTracking()).resolves.toEqual({ status: 'running' });
    await expect(TrackerApi.getInactivityStatus()).resolves.toBe(false);
    await expect(TrackerApi.getLocation()).resolves.toBe('');
    await expect(TrackerApi.setAuthToken('t')).resolves.toBeUndefined();
    expect(TrackerApi.onTrackingSample(() => undefined)).toBeUndefined();
  });

  it('finds a shell published after load', async () => {
    (globalThis as any).window = {};
    expect((await TrackerApi.stopTracking()).status).toBe('stopped');
    const { calls } = installShell({ stop_tracking: () => ({ status: 'stopped', session_id: 'x' }) });
    expect(await TrackerApi.stopTracking()).toEqual({ status: 'stopped', session_id: 'x' });
    expect(calls).toEqual([['stop_tracking', undefined]]);
  });
});
