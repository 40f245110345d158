// The page's only road to the native side. Inside the desktop shell every
// method forwards to its command or event; in an ordinary browser the session
// methods answer with stand-in results so the tracking flows still run.

export interface TrackingResponse {
  status: 'running' | 'paused' | 'stopped' | 'error' | string;
  session_id?: string;
  error?: string;
}

export interface ActivitySample {
  session_id?: string;
  recorded_at?: string;
  mouse_clicks?: number | null;
  key_presses?: number | null;
  app_name?: string | null;
  window_title?: string | null;
  domain?: string | null;
  idle?: boolean | null;
  activity_percent?: number | null;
  is_offline?: boolean;
}

export interface UpdateInfo {
  available: boolean;
  version: string;
  notes?: string;
}

type Unlisten = () => void;
type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<any>;
type ListenFn = (event: string, handler: (e: { event: string; id: number; payload: any }) => void) => Promise<Unlisten>;

interface ShellObject {
  core?: { invoke?: InvokeFn };
  event?: { listen?: ListenFn };
}

declare global {
  interface Window {
    __VELGROVE__?: ShellObject;
  }
}

// Looked up at every call: the shell may publish the object after we load,
// and tests replace it.
export function shellInvoke(): InvokeFn | undefined {
  const shell = typeof window !== 'undefined' ? window.__VELGROVE__ : undefined;
  const invoke = shell?.core?.invoke;
  return typeof invoke === 'function' ? invoke.bind(shell!.core) : undefined;
}

export function shellListen(): ListenFn | undefined {
  const shell = typeof window !== 'undefined' ? window.__VELGROVE__ : undefined;
  const listen = shell?.event?.listen;
  return typeof listen === 'function' ? listen.bind(shell!.event) : undefined;
}

function call<T>(cmd: string, args: Record<string, unknown> | undefined, stub: () => T): Promise<T> {
  const invoke = shellInvoke();
  if (!invoke) return Promise.resolve(stub());
  try {
    return Promise.resolve(args === undefined ? invoke(cmd) : invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

const nothing = (): void => undefined;

function subscribe(event: string, handler: (payload?: any) => void, withPayload: boolean): Promise<Unlisten> | undefined {
  const listen = shellListen();
  if (!listen) return undefined;
  return listen(event, (e) => (withPayload ? handler(e?.payload) : handler()));
}

export const TrackerApi = {
  startTracking(projectId: string, userId: string, token?: string | null): Promise<TrackingResponse> {
    return call('start_tracking', { projectId, userId, token: token ?? '' }, () => ({
      status: 'running',
      session_id: `demo-${Date.now()}`,
    }));
  },

  setAuthToken(token: string, supabaseUrl?: string | null, supabaseAnonKey?: string | null): Promise<void> {
    return call('set_auth_token', { token, supabaseUrl: supabaseUrl || '', supabaseAnonKey: supabaseAnonKey || '' }, nothing);
  },

  stopTracking(): Promise<TrackingResponse> {
    return call('stop_tracking', undefined, () => ({ status: 'stopped' }));
  },

  pauseTracking(): Promise<TrackingResponse> {
    return call('pause_tracking', undefined, () => ({ status: 'paused' }));
  },

  resumeTracking(): Promise<TrackingResponse> {
    return call('resume_tracking', undefined, () => ({ status: 'running' }));
  },

  showNotification(title: string, body?: string): Promise<void> {
    const args = body === undefined ? { title: 'Velgrove', body: title } : { title, body };
    return call('show_notification_cmd', args, nothing);
  },

  installUpdate(): Promise<void> {
    return call('install_update', undefined, nothing);
  },

  /** Ends the installs in progress before they reach the installer. */
  cancelUpdate(): Promise<void> {
    return call('cancel_update', undefined, nothing);
  },

  getInactivityStatus(): Promise<boolean> {
    return call('get_inactivity_status', undefined, () => false);
  },

  focusWindow(alwaysOnTop: boolean): Promise<void> {
    return call('focus_window', { alwaysOnTop }, nothing);
  },

  setAlwaysOnTop(alwaysOnTop: boolean): Promise<void> {
    return call('set_always_on_top', { alwaysOnTop }, nothing);
  },

  showIdleDialog(limit: number): Promise<void> {
    return call('show_idle_dialog', { limit }, nothing);
  },

  startIdleMonitoring(limit: number): Promise<void> {
    return call('start_idle_monitoring', { limit }, nothing);
  },

  stopIdleMonitoring(): Promise<void> {
    return call('stop_idle_monitoring', undefined, nothing);
  },

  async getLocation(): Promise<string> {
    try {
      const where = await call<string>('get_location', undefined, () => '');
      return typeof where === 'string' ? where : '';
    } catch {
      return '';
    }
  },

  setCloseBehavior(behavior: string): Promise<void> {
    return call('set_close_behavior', { behavior }, nothing);
  },

  syncNow(): Promise<unknown> {
    return call('sync_now', undefined, nothing);
  },

  async discardIdleCache(sessionId: string, afterIso: string): Promise<void> {
    try {
      await call('discard_idle_cache', { sessionId, afterIso }, nothing);
    } catch (err) {
      console.warn('[trackerAPI] discardIdleCache failed (non-fatal):', err);
    }
  },

  onTrackingSample(handler: (sample: ActivitySample) => void) {
    return subscribe('tracking-sample', handler, true);
  },
  onScreenshotCaptured(handler: () => void) {
    return subscribe('screenshot-captured', handler, false);
  },
  onUpdateProgress(handler: (percent: number) => void) {
    return subscribe('update-progress', handler, true);
  },
  onUpdateAvailable(handler: (info: UpdateInfo) => void) {
    return subscribe('update-available', handler, true);
  },
  onIdleDialogDismissed(handler: () => void) {
    return subscribe('idle-dialog-dismissed', handler, false);
  },
  onUserReturnedFromIdle(handler: () => void) {
    return subscribe('user-returned-from-idle', handler, false);
  },
};

/**
 * Ends a subscription made by one of the event methods, also when its
 * promise has not resolved yet (the unsubscribe then runs once it does).
 */
export function unsubscribeLater(pending: Promise<Unlisten> | undefined): void {
  pending?.then((off) => off()).catch(() => undefined);
}
