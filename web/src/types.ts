// Types the app and several screens share. Shared code imports nothing from
// the screens or the app.

import type { ProjectStats } from './lib/stats';

/** The one view the page shows at a time. */
export type View = 'login' | 'projects' | 'consent' | 'tracker' | 'settings';

/** A project assigned to the member, with its figures once a refresh has run. */
export interface Project {
  id: string;
  name?: string;
  color?: string | null;
  description?: string | null;
  stats?: ProjectStats;
  [key: string]: any;
}
