// The settings screen's writes: the avatar upload and the profile save.

import { getClient } from '../lib/backend';

export const PROFILE_SAVE_FAILED = 'Unable to update profile. Please try again or contact support.';

export interface ProfileFields {
  full_name: string;
  phone: string;
  work_phone: string;
  personal_phone: string;
  avatar_url: string;
  custom_fields: Record<string, any>;
}

export const AVATAR_NEEDS_ORGANISATION =
  'Your account does not belong to an organisation yet, so no picture can be uploaded. Please contact your administrator.';

/** An upload refused before anything is sent; its message is for the member. */
export class AvatarRefused extends Error {}

/**
 * "<org>/<member>/<unix ms>.<extension>"; a name without a dot is used whole.
 * Pictures live in their organisation's folder: without one, the upload is refused.
 */
export function avatarObjectPath(orgId: string | null | undefined, memberId: string, fileName: string, nowMs: number): string {
  if (!orgId) throw new AvatarRefused(AVATAR_NEEDS_ORGANISATION);
  const dot = fileName.lastIndexOf('.');
  const ext = dot >= 0 ? fileName.slice(dot + 1) : fileName;
  return `${orgId}/${memberId}/${nowMs}.${ext}`;
}

/** Uploads a picture into the avatars bucket; resolves with its object path. */
export async function uploadAvatar(orgId: string | null | undefined, memberId: string, file: File): Promise<string> {
  const path = avatarObjectPath(orgId, memberId, file.name, Date.now());
  const client = await getClient();
  const { error } = await client.storage.from('avatars').upload(path, file, { contentType: file.type || undefined });
  if (error) throw error;
  return path;
}

/** Writes exactly the given fields to the member's row; throws on any failure. */
export async function saveProfile(memberId: string, fields: ProfileFields): Promise<void> {
  const client = await getClient();
  const { error } = await client.from('members').update(fields).eq('id', memberId);
  if (error) throw error;
}

export async function organizationName(orgId: string): Promise<string | null> {
  const client = await getClient();
  const { data, error } = await client.from('organizations').select('name').eq('id', orgId).limit(1).maybeSingle();
  if (error) throw error;
  return (data?.name as string | undefined) || null;
}
