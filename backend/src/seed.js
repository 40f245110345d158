// Demo data: one organisation per plan, with members who can sign in,
// projects assigned to them and a few tasks. Applied once per data folder.
import { hashPassword } from './auth.js';

export const DEMO_PASSWORD = 'velgrove-demo';

const ORGS = [
  {
    name: 'Demo Basic Studio',
    plan: 'Basic',
    settings: { orgTimezone: 'UTC' },
    projects: [['Website Refresh', '#4F46E5'], ['Support Desk', '#059669']],
    members: [
      { email: 'basic.member@demo.velgrove.test', full_name: 'Bea Basic', role: 'Member', login: true },
      { email: 'basic.admin@demo.velgrove.test', full_name: 'Ada Admin', role: 'Admin', login: true },
    ],
  },
  {
    name: 'Demo Trial Labs',
    plan: 'Trial',
    settings: { orgTimezone: 'America/New_York' },
    projects: [['Mobile App', '#DC2626'], ['Research', '#D97706']],
    members: [
      { email: 'trial.member@demo.velgrove.test', full_name: 'Tom Trial', role: 'Member', login: true },
      // Has a login but no link yet: the first sign-in links it by e-mail.
      { email: 'trial.newcomer@demo.velgrove.test', full_name: 'Nina Newcomer', role: 'Member', login: true, linked: false },
    ],
  },
  {
    name: 'Demo Premium Works',
    plan: 'Premium',
    settings: { orgTimezone: 'Europe/Berlin', autoStopOnIdle: false, idleAutoStopMinutes: 30 },
    projects: [['Platform', '#2563EB'], ['Design System', '#7C3AED'], ['Operations', '#0891B2']],
    members: [
      { email: 'premium.member@demo.velgrove.test', full_name: 'Paul Premium', role: 'Member', login: true, daily_limit: 8, weekly_limit: 40 },
      { email: 'premium.manager@demo.velgrove.test', full_name: 'Mia Manager', role: 'Manager', login: true },
      { email: 'premium.client@demo.velgrove.test', full_name: 'Carl Client', role: 'Client', login: true },
    ],
  },
];

export async function seedDemo(pg, log = () => {}) {
  const done = await pg.query(`select 1 from public.organizations where name = $1`, [ORGS[0].name]);
  if (done.rows.length) return;
  const hash = await hashPassword(DEMO_PASSWORD);
  await pg.transaction(async (tx) => {
    for (const org of ORGS) {
      const o = await tx.query(
        `insert into public.organizations (name, plan_type, settings) values ($1, $2, $3::jsonb) returning id`,
        [org.name, org.plan, JSON.stringify(org.settings)],
      );
      const orgId = o.rows[0].id;
      const projectIds = [];
      for (const [name, color] of org.projects) {
        const p = await tx.query(
          `insert into public.projects (organization_id, name, color) values ($1, $2, $3) returning id`,
          [orgId, name, color],
        );
        projectIds.push(p.rows[0].id);
      }
      for (const m of org.members) {
        let userId = null;
        if (m.login) {
          const u = await tx.query(
            `insert into auth.users (email, encrypted_password, email_confirmed_at) values ($1, $2, now()) returning id`,
            [m.email, hash],
          );
          userId = u.rows[0].id;
        }
        const r = await tx.query(
          `insert into public.members (organization_id, auth_user_id, email, full_name, role, daily_limit, weekly_limit)
           values ($1, $2, $3, $4, $5, $6, $7) returning id`,
          [orgId, m.linked === false ? null : userId, m.email, m.full_name, m.role, m.daily_limit ?? null, m.weekly_limit ?? null],
        );
        const memberId = r.rows[0].id;
        for (const pid of projectIds) {
          await tx.query(`insert into public.project_members (project_id, member_id) values ($1, $2)`, [pid, memberId]);
        }
        await tx.query(
          `insert into public.todos (organization_id, project_id, assignee_id, title, description, due_date)
           values ($1, $2, $3, $4, $5, current_date + 3)`,
          [orgId, projectIds[0], memberId, `Welcome, ${m.full_name.split(' ')[0]}`, 'Start a session on any project to try the tracker.'],
        );
      }
    }
  });
  await pg.query(`delete from realtime.changes`);
  log('demo data seeded');
}
