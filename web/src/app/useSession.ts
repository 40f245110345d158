// The member's backend session: sign-in, the restore at load, sign-out and
// account deletion, the profile save, the organisation and member channels
// and the location write.

import { useCallback, useEffect } from 'react';
import { currentAccessToken, getClient } from '../lib/backend';
import { SUPABASE_ANON_KEY, SUPABASE_URL } from '../lib/config';
import { watchChanges } from '../lib/realtime';
import {
  REMEMBER_MARK,
  TOKEN_KEY,
  USER_KEY,
  buildUser,
  deleteAccountRequest,
  loadProjects,
  planOf,
  restoreMember,
  signInMember,
  syncTimezone,
  writeLocation,
  type Member,
} from '../lib/session';
import { errorText, isNetworkFailure } from '../lib/stats';
import { NETWORK_TEXT } from '../lib/tracking';
import { TrackerApi, shellInvoke } from '../lib/trackerApi';
import { PROFILE_SAVE_FAILED, saveProfile, type ProfileFields } from '../screens/profile';
import type { Project, View } from '../types';
import type { MemberState } from './useMember';
import type { Online } from './useOnline';
import type { Stats } from './useStats';
import type { Tracking } from './useTracking';

function forgetRemembered() {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(USER_KEY);
}

/**
 * Whether the last run asked to stay signed in. Earlier versions kept the
 * access token itself under the key; only the mark is kept now.
 */
export function takeRememberedMark(): boolean {
  const remembered = localStorage.getItem(TOKEN_KEY) !== null;
  if (remembered && localStorage.getItem(TOKEN_KEY) !== REMEMBER_MARK) localStorage.setItem(TOKEN_KEY, REMEMBER_MARK);
  return remembered;
}

interface Deps {
  member: MemberState;
  online: Online;
  stats: Stats;
  tracking: Tracking;
  setView: (v: View) => void;
  remembered: boolean;
  rememberMeRef: { current: boolean };
}

export function useSession({ member, online, stats, tracking, setView, remembered, rememberMeRef }: Deps) {
  const { userRef, setUser, enter, leave } = member;
  const { setIsOnline } = online;
  const { fetchStats } = stats;
  const { handleStop, isTrackingRef, setTrackingError } = tracking;

  /** The member's record and list are in: show the projects and refresh the figures. */
  const publishMember = useCallback(
    (u: Member, list: Project[]) => {
      enter(u, list);
      setView('projects');
      // The task list (load and channel) hangs off the member as well.
      fetchStats(u.id, list);
    },
    [enter, setView, fetchStats],
  );

  const onLogin = useCallback(
    async (email: string, password: string): Promise<string | null> => {
      try {
        const client = await getClient();
        const r = await signInMember(client, email, password);
        if (!r.ok) {
          if (r.offline) setIsOnline(false);
          return r.message;
        }
        const tz = await syncTimezone(client, r.member.id, r.member.timezone);
        const u = buildUser(r.member, tz);
        const list = await loadProjects<Project>(client, u.id);
        const token = (await currentAccessToken()) ?? r.accessToken;
        await TrackerApi.setAuthToken(token, SUPABASE_URL, SUPABASE_ANON_KEY);
        if (rememberMeRef.current) localStorage.setItem(TOKEN_KEY, REMEMBER_MARK);
        publishMember(u, list);
        return null;
      } catch (err) {
        if (isNetworkFailure(errorText(err))) {
          setIsOnline(false);
          return NETWORK_TEXT;
        }
        return (err as Error)?.message || 'Login encountered an unexpected error.';
      }
    },
    [rememberMeRef, publishMember, setIsOnline],
  );

  const restoreSession = useCallback(async () => {
    try {
      const client = await getClient();
      const { data } = await client.auth.getSession();
      const session = data.session;
      if (!session) {
        forgetRemembered();
        return;
      }
      const row = await restoreMember(client, session.user);
      if (!row) {
        forgetRemembered();
        return;
      }
      if (row.role === 'Client') {
        await client.auth.signOut();
        forgetRemembered();
        return;
      }
      const tz = await syncTimezone(client, row.id, row.timezone);
      const u = buildUser(row, tz);
      console.log('USER LOADED (Session)');
      setUser(u);
      const list = await loadProjects<Project>(client, u.id);
      publishMember(u, list);
    } catch (err) {
      console.log('[App] Session restore failed:', err);
    }
  }, [setUser, publishMember]);

  const endMemberSession = useCallback(async () => {
    forgetRemembered();
    leave();
    try {
      const client = await getClient();
      await client.auth.signOut();
    } catch (err) {
      console.error('[App] Sign-out failed:', err);
    }
    setView('login');
  }, [leave, setView]);

  const onLogout = useCallback(async () => {
    await handleStop();
    await endMemberSession();
  }, [handleStop, endMemberSession]);

  const onDeleteAccount = useCallback(async () => {
    const client = await getClient();
    const { data } = await client.auth.getSession();
    if (!data.session) throw new Error('No active session. Please log in again.');
    await deleteAccountRequest(data.session.access_token);
    await handleStop();
    await endMemberSession();
  }, [handleStop, endMemberSession]);

  const onSave = useCallback(
    async (fields: ProfileFields) => {
      const u = userRef.current;
      if (!u) return;
      try {
        await saveProfile(u.id, fields);
      } catch (err) {
        console.error('[App] Profile update failed:', err);
        window.alert(PROFILE_SAVE_FAILED);
        return;
      }
      const next: Member = { ...(userRef.current ?? u), ...fields };
      setUser(next);
      localStorage.setItem(USER_KEY, JSON.stringify(next));
      setView('projects');
    },
    [userRef, setUser, setView],
  );

  // The restore, once at load, when the last run asked to stay signed in.
  useEffect(() => {
    if (remembered) restoreSession();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Organisation plan: follow changes of plan_type and tell the native side.
  const orgId = member.user?.organization_id ?? null;
  useEffect(() => {
    if (!orgId) return;
    return watchChanges(
      `org-plan-${orgId}`,
      { event: 'UPDATE', schema: 'public', table: 'organizations', filter: `id=eq.${orgId}` },
      (payload: any) => {
        const next = planOf(payload?.new?.plan_type);
        const prev = planOf(userRef.current?.plan_type);
        if (next === prev) return;
        console.log('[App] 🔄 Org plan changed: ' + prev + ' → ' + next);
        setUser((u) => (u ? { ...u, plan_type: next } : u));
        const invoke = shellInvoke();
        if (invoke) {
          Promise.resolve()
            .then(() => invoke('update_plan', { plan: next }))
            .then(
              () => console.log('[App] ✅ Native plan updated to', next),
              (err) => console.error('[App] ❌ Failed to update native plan:', err),
            );
        }
      },
    );
  }, [orgId, userRef, setUser]);

  // Member row: merge changes; an administrator may switch tracking off.
  const memberId = member.user?.id ?? null;
  useEffect(() => {
    if (!memberId) return;
    return watchChanges(
      `member-${memberId}`,
      { event: 'UPDATE', schema: 'public', table: 'members', filter: `id=eq.${memberId}` },
      async (payload: any) => {
        const row = payload?.new ?? {};
        console.log('Member profile updated (real-time)');
        setUser((u) => (u ? { ...u, ...row } : u));
        if (row.tracking_enabled === false && isTrackingRef.current) {
          const text = 'Your tracking permission has been removed by an administrator.';
          await handleStop();
          TrackerApi.showNotification('Tracking Disabled', text).catch(() => undefined);
          setTrackingError(text);
        } else if (row.tracking_enabled === true) {
          setTrackingError(null);
        }
      },
    );
  }, [memberId, setUser, isTrackingRef, handleStop, setTrackingError]);

  // Rough location of the member, once per sign-in or restore.
  useEffect(() => {
    if (!memberId) return;
    getClient()
      .then((client) => writeLocation(client, memberId))
      .catch(() => undefined);
  }, [memberId]);

  return { onLogin, onLogout, onDeleteAccount, onSave };
}
