// Deployment settings, fixed when the page is built (see web/build).
const env = import.meta.env;

function setting(value: string | undefined, fallback: string): string {
  const v = (value ?? '').trim();
  return v === '' ? fallback : v.replace(/\/+$/, '');
}

/** Base address of the backend project. */
export const SUPABASE_URL = setting(env.VITE_SUPABASE_URL, 'http://127.0.0.1:54321');
/** The backend's public (anonymous) key; configuration, not a member credential. */
export const SUPABASE_ANON_KEY = setting(env.VITE_SUPABASE_ANON_KEY, 'public-anon-key');
/** Web portal pages; the password-reset mail links to its "/update-password". */
export const PORTAL_URL = setting(env.VITE_PORTAL_URL, 'https://portal.velgrove.app');
/** The portal's account service; "/api/auth/delete-account" is appended. */
export const ACCOUNT_SERVICE_URL = setting(env.VITE_ACCOUNT_SERVICE_URL, PORTAL_URL);
/** IP-location service asked for the member's rough location ("/json/"); empty turns the lookup off. */
export const LOCATION_SERVICE_URL =
  env.VITE_LOCATION_SERVICE_URL === '' ? '' : setting(env.VITE_LOCATION_SERVICE_URL, 'https://ipapi.co');

/** The program's version, given to the build by vite.config.ts. */
export const APP_VERSION = __APP_VERSION__;
