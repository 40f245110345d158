// Member sign-in, restore and the backend reads and writes around them.

import type { SupabaseClient, User as AuthUser } from '@supabase/supabase-js';
import { ACCOUNT_SERVICE_URL, LOCATION_SERVICE_URL, PORTAL_URL } from './config';
import { getDetachedClient } from './backend';
import { isNetworkFailure } from './stats';
import { NETWORK_TEXT } from './tracking';

export const MEMBER_SELECT = '*, organizations(plan_type, settings)';
export const TOKEN_KEY = 'norvanta_token';
export const USER_KEY = 'norvanta_user';
export const CONSENT_KEY = 'norvanta_consent_v1';
export const LAST_SYNC_KEY = 'lastSyncTime';
/**
 * Stored under TOKEN_KEY when "Keep me signed in" is on. The entry only
 * marks that a restore should be tried, so it holds no credential.
 */
export const REMEMBER_MARK = 'remembered';

export const PROFILE_NOT_FOUND =
  'Member profile not found. Please contact your administrator to ensure your account is properly linked.';
export const CLIENT_REFUSED = 'Clients are restricted to the Admin Portal and cannot use the tracker application.';

export interface Member {
  id: string;
  email?: string;
  full_name?: string;
  role?: string;
  weekly_limit?: number | null;
  daily_limit?: number | null;
  idle_limit?: number | null;
  idle_enabled?: boolean | null;
  keep_idle_mode?: string | null;
  tracking_enabled?: boolean | null;
  avatar_url?: string | null;
  organization_id?: string | null;
  timezone?: string;
  keep_idle?: unknown;
  phone?: string | null;
  custom_fields: Record<string, any>;
  plan_type: string;
  organization_settings: Record<string, any>;
  [key: string]: any;
}

export interface MemberRow {
  id: string;
  auth_user_id?: string | null;
  organizations?: { plan_type?: string | null; settings?: Record<string, any> | null } | null;
  [key: string]: any;
}

export function buildUser(row: MemberRow, timezone: string | undefined): Member {
  const org = row.organizations ?? null;
  return {
    id: row.id,
    email: row.email,
    full_name: row.full_name,
    role: row.role,
    weekly_limit: row.weekly_limit,
    daily_limit: row.daily_limit,
    idle_limit: row.idle_limit,
    idle_enabled: row.idle_enabled,
    keep_idle_mode: row.keep_idle_mode,
    tracking_enabled: row.tracking_enabled,
    avatar_url: row.avatar_url,
    organization_id: row.organization_id,
    timezone: timezone || undefined,
    keep_idle: row.keep_idle,
    phone: row.phone,
    custom_fields: row.custom_fields && typeof row.custom_fields === 'object' ? row.custom_fields : {},
    plan_type: org?.plan_type || 'Basic',
    organization_settings: org?.settings && typeof org.settings === 'object' ? org.settings : {},
  };
}

export function deviceTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

/** The zone to keep for the member; fills an empty stored zone with the device's. */
export async function syncTimezone(
  client: SupabaseClient,
  memberId: string,
  stored: string | null | undefined,
): Promise<string | undefined> {
  try {
    const device = deviceTimeZone();
    if (!stored && device) {
      await client.from('members').update({ timezone: device }).eq('id', memberId);
      console.log('Initialized timezone to ' + device);
      return device;
    }
    return stored || device;
  } catch (err) {
    console.error('Failed to sync timezone', err);
    return stored ?? undefined;
  }
}

export async function memberByAuthUser(client: SupabaseClient, authUserId: string) {
  return client.from('members').select(MEMBER_SELECT).eq('auth_user_id', authUserId).single<MemberRow>();
}

export async function memberByEmail(client: SupabaseClient, email: string) {
  return client.from('members').select(MEMBER_SELECT).eq('email', email).single<MemberRow>();
}

export async function linkMember(client: SupabaseClient, memberId: string, authUserId: string) {
  return client.from('members').update({ auth_user_id: authUserId }).eq('id', memberId);
}

export async function loadProjects<P = Record<string, any>>(client: SupabaseClient, memberId: string): Promise<P[]> {
  try {
    const { data, error } = await client
      .from('projects')
      .select('*, project_members!inner(member_id)')
      .eq('project_members.member_id', memberId);
    if (error || !data) return [];
    return data as P[];
  } catch {
    return [];
  }
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** `offline`: the backend could not be reached, and the message says so. */
export type SignInResult =
  | { ok: true; member: MemberRow; authUser: AuthUser; accessToken: string }
  | { ok: false; message: string; offline?: boolean };

/** The backend could not be reached: the page's own network text, not the request wrapper's. */
const UNREACHABLE: SignInResult = { ok: false, message: NETWORK_TEXT, offline: true };

/** Password sign-in up to the member record (steps that decide success). */
export async function signInMember(client: SupabaseClient, email: string, password: string): Promise<SignInResult> {
  const { data, error } = await client.auth.signInWithPassword({ email, password });
  if (error || !data?.user) {
    console.error('[Login] Auth failed:', error?.message);
    if (error?.message && isNetworkFailure(error.message)) return UNREACHABLE;
    return { ok: false, message: error?.message || 'Login failed' };
  }
  console.log('[Login] Session established');
  if (data.session) {
    await client.auth.setSession({
      access_token: data.session.access_token,
      refresh_token: data.session.refresh_token,
    });
  }
  const authUser = data.user;
  console.log('[Login] Fetching member profile for user:', authUser.id);

  let res = await memberByAuthUser(client, authUser.id);
  if (res.error || !res.data) {
    console.log('[Login] First attempt failed, retrying in 500ms...');
    await sleep(500);
    res = await memberByAuthUser(client, authUser.id);
  }
  let member: MemberRow | null = res.error ? null : res.data ?? null;
  let readError = res.error?.message;

  if (!member && authUser.email) {
    console.log('[Login] Profile not found by ID, attempting fallback');
    const byEmail = await memberByEmail(client, authUser.email);
    if (byEmail.error) readError = byEmail.error.message;
    const row = byEmail.data;
    if (row && row.auth_user_id === authUser.id) {
      // Already linked to this sign-in: the first reads failed for another reason.
      member = row;
    } else if (row && !row.auth_user_id) {
      console.log('[Login] Found unlinked profile by email, linking now...');
      const link = await linkMember(client, row.id, authUser.id);
      if (!link.error) member = { ...row, auth_user_id: authUser.id };
    }
  }

  if (!member) {
    console.error('[Login] Profile verification failed:', readError || 'No member record');
    // A read that could not be made says nothing about the member's profile.
    if (readError && isNetworkFailure(readError)) return UNREACHABLE;
    return { ok: false, message: PROFILE_NOT_FOUND };
  }

  if (member.role === 'Client') {
    console.error('[Login] Client role is not allowed to use the tracker app');
    await client.auth.signOut();
    return { ok: false, message: CLIENT_REFUSED };
  }

  const accessToken = data.session?.access_token ?? '';
  return { ok: true, member, authUser, accessToken };
}

/** Finds the member of a stored session, linking an unlinked e-mail match. */
export async function restoreMember(client: SupabaseClient, authUser: AuthUser): Promise<MemberRow | null> {
  const res = await memberByAuthUser(client, authUser.id);
  if (!res.error && res.data) return res.data;
  if (!authUser.email) return null;
  const byEmail = await memberByEmail(client, authUser.email);
  const row = byEmail.error ? null : byEmail.data;
  if (!row) return null;
  if (row.auth_user_id === authUser.id) return row;
  // A row already linked to another sign-in is never taken over.
  if (row.auth_user_id) return null;
  await linkMember(client, row.id, authUser.id);
  return { ...row, auth_user_id: authUser.id };
}

/** Effective plan text: empty means "Basic". */
export function planOf(value: unknown): string {
  return typeof value === 'string' && value !== '' ? value : 'Basic';
}

/** "City, Country" from the location service's reply, or null. */
export function locationText(reply: any): string | null {
  const city = reply?.city;
  const country = reply?.country_name;
  if (!city || !country) return null;
  return `${city}, ${country}`;
}

export async function writeLocation(client: SupabaseClient, memberId: string): Promise<void> {
  if (!LOCATION_SERVICE_URL) return;
  try {
    const res = await fetch(`${LOCATION_SERVICE_URL}/json/`);
    const reply = await res.json();
    const where = locationText(reply);
    if (where) {
      await client.from('members').update({ location: where }).eq('id', memberId);
      console.log('[App] Location synced:', where);
    }
  } catch (err) {
    console.error('[App] Location sync failed:', err);
  }
}

export async function deleteAccountRequest(accessToken: string): Promise<void> {
  const res = await fetch(`${ACCOUNT_SERVICE_URL}/api/auth/delete-account`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${accessToken}`, 'Content-Type': 'application/json' },
  });
  const reply = await res.json();
  if (!res.ok) throw new Error(reply?.error || 'Failed to delete account');
}

export async function requestPasswordReset(email: string): Promise<void> {
  const client = await getDetachedClient();
  const { error } = await client.auth.resetPasswordForEmail(email, { redirectTo: `${PORTAL_URL}/update-password` });
  if (error) throw new Error(error.message);
}
