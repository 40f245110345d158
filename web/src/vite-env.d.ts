/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_SUPABASE_URL?: string;
  readonly VITE_SUPABASE_ANON_KEY?: string;
  readonly VITE_PORTAL_URL?: string;
  readonly VITE_ACCOUNT_SERVICE_URL?: string;
  readonly VITE_LOCATION_SERVICE_URL?: string;
}

/** The program's version, from project(velgrove VERSION …) in CMakeLists.txt (see vite.config.ts). */
declare const __APP_VERSION__: string;
