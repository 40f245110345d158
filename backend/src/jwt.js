// HS256 JSON Web Tokens, as the platform's auth service issues them.
import { createHmac, timingSafeEqual } from 'node:crypto';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

export function signJwt(payload, secret) {
  const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = b64url(JSON.stringify(payload));
  const sig = createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${sig}`;
}

// Answers the claims of a valid token, or throws an Error whose message
// says why the token is refused.
export function verifyJwt(token, secret, now = Date.now()) {
  const parts = String(token).split('.');
  if (parts.length !== 3) throw new Error(`Expected 3 parts in JWT; got ${parts.length}`);
  let header;
  let claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    throw new Error('JWT cannot be decoded');
  }
  if (header.alg !== 'HS256') throw new Error('Wrong or unknown algorithm');
  const want = createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  const got = Buffer.from(parts[2], 'base64url');
  if (got.length !== want.length || !timingSafeEqual(got, want)) throw new Error('JWSInvalidSignature');
  if (typeof claims.exp === 'number' && claims.exp * 1000 <= now) throw new Error('JWT expired');
  if (!claims || typeof claims !== 'object') throw new Error('JWT cannot be decoded');
  return claims;
}
