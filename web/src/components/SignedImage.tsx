import { useEffect, useState } from 'react';
import { getClient } from '../lib/backend';
import { SUPABASE_URL } from '../lib/config';

/** How long a signed address of a stored image stays valid. */
export const SIGNED_URL_SECONDS = 3600;

/**
 * Signed addresses already made, so an image shown again (the top bar on
 * every view) appears at once. An entry is reused well before it expires.
 */
const signedCache = new Map<string, { url: string; until: number }>();
const REUSE_MS = (SIGNED_URL_SECONDS - 600) * 1000;

/** Where the backend serves storage objects; addresses under it need signing. */
const STORAGE_PREFIX = `${SUPABASE_URL}/storage/v1/object/`;

/**
 * What to do with an image reference: sign an object path of the bucket or an
 * address of the backend's storage, show an embedded image (data:image/…) as it
 * is. Null when there is nothing to show, and for an address anywhere else: a
 * member's picture must not tell another host who uses the program and when.
 */
export function imageSource(path: string | null | undefined): { direct: string } | { object: string } | null {
  if (!path) return null;
  if (/^data:image\//i.test(path)) return { direct: path };
  if (path.startsWith(STORAGE_PREFIX)) {
    const at = path.indexOf('/avatars/');
    return { object: at >= 0 ? path.slice(at + '/avatars/'.length) : path };
  }
  if (/^[a-z][a-z0-9+.-]*:/i.test(path) || path.startsWith('//')) return null;
  return { object: path };
}

interface Props {
  path?: string | null;
  bucket: string;
  className?: string;
  alt?: string;
}

/** An image of a private storage bucket, shown through a signed address. */
export default function SignedImage({ path, bucket, className, alt = '' }: Props) {
  const source = imageSource(path);
  const direct = source && 'direct' in source ? source.direct : null;
  const object = source && 'object' in source ? source.object : null;
  const key = `${bucket}\u0000${object ?? ''}`;
  const [signed, setSigned] = useState<{ key: string; url: string } | null>(() => {
    const hit = signedCache.get(key);
    return hit && hit.until > Date.now() ? { key, url: hit.url } : null;
  });

  useEffect(() => {
    if (!object) return;
    const hit = signedCache.get(key);
    if (hit && hit.until > Date.now()) {
      setSigned({ key, url: hit.url });
      return;
    }
    let current = true;
    const asked = Date.now();
    getClient()
      .then((client) => client.storage.from(bucket).createSignedUrl(object, SIGNED_URL_SECONDS))
      .then(({ data, error }) => {
        if (error) throw error;
        if (!data?.signedUrl) return;
        signedCache.set(key, { url: data.signedUrl, until: asked + REUSE_MS });
        if (current) setSigned({ key, url: data.signedUrl });
      })
      .catch((err) => console.error('Error fetching signed URL:', err));
    return () => {
      current = false;
    };
  }, [bucket, object, key]);

  const url = direct ?? (signed && signed.key === key ? signed.url : null);
  if (!url) {
    return (
      <div
        className={className}
        style={{ display: 'flex', alignItems: 'center', justifyContent: 'center', background: '#f0f0f0', color: '#888' }}
        aria-label={alt || undefined}
      >
        ...
      </div>
    );
  }
  return <img src={url} className={className} alt={alt} />;
}
