// Password sign-in with signed access tokens and rotating refresh tokens,
// the user endpoint, sign-out and the password-recovery outbox.
import { createHash, randomBytes, randomUUID, scrypt as scryptCb, timingSafeEqual } from 'node:crypto';
import { promisify } from 'node:util';
import { signJwt } from './jwt.js';

const scrypt = promisify(scryptCb);
export const DEFAULT_ACCESS_TOKEN_SECONDS = 3600;
const MIN_PASSWORD_LENGTH = 6;
const REFRESH_REUSE_SECONDS = 10;

export async function hashPassword(password) {
  const salt = randomBytes(16);
  const key = await scrypt(String(password), salt, 32);
  return `scrypt$${salt.toString('base64')}$${key.toString('base64')}`;
}

async function checkPassword(password, stored) {
  const [kind, salt, key] = String(stored ?? '').split('$');
  if (kind !== 'scrypt' || !salt || !key) return false;
  const want = Buffer.from(key, 'base64');
  const got = await scrypt(String(password), Buffer.from(salt, 'base64'), want.length);
  return timingSafeEqual(got, want);
}

const sha256 = (s) => createHash('sha256').update(s).digest('hex');

export class AuthError extends Error {
  constructor(status, errorCode, message) {
    super(message);
    this.status = status;
    this.errorCode = errorCode;
  }
  body() {
    return { code: this.status, error_code: this.errorCode, msg: this.message };
  }
}

export function userJson(u) {
  const iso = (d) => (d ? new Date(d).toISOString() : null);
  return {
    id: u.id,
    aud: u.aud,
    role: u.role,
    email: u.email,
    email_confirmed_at: iso(u.email_confirmed_at),
    phone: '',
    confirmed_at: iso(u.email_confirmed_at),
    last_sign_in_at: iso(u.last_sign_in_at),
    app_metadata: u.raw_app_meta_data,
    user_metadata: u.raw_user_meta_data,
    identities: [],
    created_at: iso(u.created_at),
    updated_at: iso(u.updated_at),
    is_anonymous: false,
  };
}

export class Auth {
  constructor(pg, settings, issuer, accessTokenSeconds = DEFAULT_ACCESS_TOKEN_SECONDS) {
    this.pg = pg;
    this.secret = settings.jwtSecret;
    this.issuer = issuer;
    // Lifetime of the access tokens issued from now on (a stand-in setting).
    this.accessTokenSeconds = accessTokenSeconds;
  }

  async createUser(email, password) {
    if (!email || String(password ?? '').length < MIN_PASSWORD_LENGTH) {
      throw new AuthError(422, 'weak_password', `Password should be at least ${MIN_PASSWORD_LENGTH} characters.`);
    }
    const hash = await hashPassword(password);
    const { rows } = await this.pg.query(
      `insert into auth.users (email, encrypted_password, email_confirmed_at) values (lower($1), $2, now()) returning *`,
      [email, hash],
    );
    return rows[0];
  }

  async issueSession(user, sessionId) {
    const now = Math.floor(Date.now() / 1000);
    const exp = now + this.accessTokenSeconds;
    const claims = {
      aud: 'authenticated',
      exp,
      iat: now,
      iss: this.issuer,
      sub: user.id,
      email: user.email,
      phone: '',
      app_metadata: user.raw_app_meta_data,
      user_metadata: user.raw_user_meta_data,
      role: 'authenticated',
      aal: 'aal1',
      amr: [{ method: 'password', timestamp: now }],
      session_id: sessionId,
      is_anonymous: false,
    };
    const refresh = randomBytes(24).toString('base64url');
    await this.pg.query(`insert into auth.refresh_tokens (token_hash, session_id, user_id) values ($1, $2, $3)`, [
      sha256(refresh),
      sessionId,
      user.id,
    ]);
    return {
      access_token: signJwt(claims, this.secret),
      token_type: 'bearer',
      expires_in: this.accessTokenSeconds,
      expires_at: exp,
      refresh_token: refresh,
      user: userJson(user),
    };
  }

  async passwordGrant(email, password) {
    const { rows } = await this.pg.query(`select * from auth.users where email = lower($1)`, [String(email ?? '')]);
    const user = rows[0];
    const ok = user ? await checkPassword(password, user.encrypted_password) : await checkPassword(password, 'scrypt$AAAA$AAAA');
    if (!user || !ok) throw new AuthError(400, 'invalid_credentials', 'Invalid login credentials');
    const sid = randomUUID();
    await this.pg.query(`insert into auth.sessions (id, user_id) values ($1, $2)`, [sid, user.id]);
    const upd = await this.pg.query(`update auth.users set last_sign_in_at = now() where id = $1 returning *`, [user.id]);
    return this.issueSession(upd.rows[0], sid);
  }

  // The refresh token is single-use: using it revokes it and hands out the
  // next. Using it again within REFRESH_REUSE_SECONDS (a retried or
  // concurrent refresh) hands out another; later, the token counts as stolen
  // and its whole sign-in session ends, with every token issued for it.
  async refreshGrant(token) {
    const hash = sha256(String(token ?? ''));
    const out = await this.pg.transaction(async (tx) => {
      const { rows } = await tx.query(
        `select session_id, user_id, revoked, revoked_at > now() - make_interval(secs => $2) as recent
           from auth.refresh_tokens where token_hash = $1 for update`,
        [hash, REFRESH_REUSE_SECONDS],
      );
      if (!rows[0]) throw new AuthError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      if (rows[0].revoked && !rows[0].recent) {
        await tx.query(`delete from auth.sessions where id = $1`, [rows[0].session_id]);
        return { reused: true };
      }
      await tx.query(`update auth.refresh_tokens set revoked = true, revoked_at = coalesce(revoked_at, now()) where token_hash = $1`, [hash]);
      const u = await tx.query(`select * from auth.users where id = $1`, [rows[0].user_id]);
      const self = new Auth(tx, { jwtSecret: this.secret }, this.issuer, this.accessTokenSeconds);
      return self.issueSession(u.rows[0], rows[0].session_id);
    });
    if (out.reused) throw new AuthError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
    return out;
  }

  // The user of an access token whose sign-in session still exists.
  async userForClaims(claims) {
    if (!claims || claims.role !== 'authenticated' || !claims.sub) {
      throw new AuthError(403, 'bad_jwt', 'invalid claim: missing sub claim');
    }
    if (claims.session_id) {
      const s = await this.pg.query(`select 1 from auth.sessions where id = $1`, [claims.session_id]);
      if (!s.rows[0]) throw new AuthError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    }
    const { rows } = await this.pg.query(`select * from auth.users where id = $1`, [claims.sub]);
    if (!rows[0]) throw new AuthError(403, 'user_not_found', 'User from sub claim in JWT does not exist');
    return rows[0];
  }

  async updateUser(claims, body) {
    const user = await this.userForClaims(claims);
    if (body.password !== undefined) {
      if (String(body.password).length < MIN_PASSWORD_LENGTH) {
        throw new AuthError(422, 'weak_password', `Password should be at least ${MIN_PASSWORD_LENGTH} characters.`);
      }
      await this.pg.query(`update auth.users set encrypted_password = $2, updated_at = now() where id = $1`, [
        user.id,
        await hashPassword(body.password),
      ]);
    }
    if (body.data && typeof body.data === 'object') {
      await this.pg.query(
        `update auth.users set raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = now() where id = $1`,
        [user.id, JSON.stringify(body.data)],
      );
    }
    const { rows } = await this.pg.query(`select * from auth.users where id = $1`, [user.id]);
    return rows[0];
  }

  async logout(claims, scope) {
    if (!claims || claims.role !== 'authenticated' || !claims.sub) {
      throw new AuthError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    }
    if (scope === 'global') await this.pg.query(`delete from auth.sessions where user_id = $1`, [claims.sub]);
    else if (scope === 'others') {
      await this.pg.query(`delete from auth.sessions where user_id = $1 and id <> $2`, [claims.sub, claims.session_id ?? null]);
    } else await this.pg.query(`delete from auth.sessions where id = $1`, [claims.session_id ?? null]);
  }

  // The mail itself is not sent; it lands in the outbox that tests read.
  // The answer is the same whether the address is known or not.
  async recover(email, redirectTo) {
    const addr = String(email ?? '').trim().toLowerCase();
    if (!addr) throw new AuthError(400, 'validation_failed', 'Password recovery requires an email');
    const { rows } = await this.pg.query(`select id from auth.users where email = $1`, [addr]);
    await this.pg.query(
      `insert into auth.recovery_outbox (email, redirect_to, token, user_found) values ($1, $2, $3, $4)`,
      [addr, redirectTo ?? null, randomBytes(16).toString('hex'), !!rows[0]],
    );
  }
}
