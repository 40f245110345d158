-- Who may see and change what. Every table has row-level security; the
-- platform's default grants are withdrawn and only what the clients need is
-- granted back, column by column where a table is only partly writable.

-- Helpers live outside the exposed schema so they cannot be called as
-- remote procedures. They run as their owner to read members without
-- recursing into the members policies.
create function app.current_member_id() returns uuid
language sql stable security definer set search_path = '' as $$
  select m.id from public.members m where m.auth_user_id = auth.uid()
$$;

create function app.current_org_id() returns uuid
language sql stable security definer set search_path = '' as $$
  select m.organization_id from public.members m where m.auth_user_id = auth.uid()
$$;

create function app.is_org_admin(org uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (
    select 1 from public.members m
    where m.auth_user_id = auth.uid()
      and m.organization_id = org
      and m.role in ('Owner', 'Admin', 'Manager'))
$$;

-- True when the session belongs to the caller, and also when no such session
-- exists, so that the foreign key (not the policy) reports an unknown session.
create function app.session_writable(sid uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select not exists (
    select 1 from public.sessions s
    where s.id = sid
      and s.user_id is distinct from (select m.id from public.members m where m.auth_user_id = auth.uid()))
$$;

-- Sessions whose rows the caller may read: their own, and for the
-- organisation's managers every session of the organisation. Used as one
-- set per statement, not once per row.
create function app.readable_session_ids() returns setof uuid
language sql stable security definer set search_path = '' as $$
  select s.id from public.sessions s
  join public.members m on m.auth_user_id = auth.uid()
  where s.user_id = m.id
     or (s.organization_id = m.organization_id and m.role in ('Owner', 'Admin', 'Manager'))
$$;

create function app.session_exists(sid uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (select 1 from public.sessions s where s.id = sid)
$$;

-- Organisations where an unlinked member row carries the caller's e-mail:
-- the first sign-in reads that row with its organisation before linking it.
create function app.claimable_org_ids() returns setof uuid
language sql stable security definer set search_path = '' as $$
  select m.organization_id from public.members m
  where m.auth_user_id is null and lower(m.email) = lower(auth.jwt() ->> 'email')
$$;

revoke all on function app.current_member_id(), app.current_org_id(), app.is_org_admin(uuid),
  app.session_writable(uuid), app.readable_session_ids(), app.session_exists(uuid), app.claimable_org_ids() from public;
grant usage on schema app to authenticated;
grant execute on function app.current_member_id(), app.current_org_id(), app.is_org_admin(uuid),
  app.session_writable(uuid), app.readable_session_ids(), app.session_exists(uuid), app.claimable_org_ids() to authenticated;

-- Withdraw the platform's blanket grants, then grant back.
revoke all on public.organizations, public.members, public.projects, public.project_members,
  public.sessions, public.activity_samples, public.screenshots, public.todos
  from anon, authenticated;

grant select on public.organizations, public.members, public.projects, public.project_members,
  public.sessions, public.activity_samples, public.screenshots, public.todos
  to authenticated;

-- The columns of their own row that members edit themselves: the profile,
-- the time zone and location, and the link to their login.
grant update (auth_user_id, full_name, phone, work_phone, personal_phone, avatar_url,
              custom_fields, timezone, location)
  on public.members to authenticated;

grant insert (session_id, recorded_at, mouse_clicks, key_presses, app_name, window_title,
              domain, idle, activity_percent, is_offline)
  on public.activity_samples to authenticated;
grant update (idle, activity_percent) on public.activity_samples to authenticated;
grant delete on public.activity_samples to authenticated;

grant insert (session_id, file_url, recorded_at) on public.screenshots to authenticated;

grant update (status) on public.todos to authenticated;

alter table public.organizations    enable row level security;
alter table public.members          enable row level security;
alter table public.projects         enable row level security;
alter table public.project_members  enable row level security;
alter table public.sessions         enable row level security;
alter table public.activity_samples enable row level security;
alter table public.screenshots      enable row level security;
alter table public.todos            enable row level security;

create policy organizations_read on public.organizations for select to authenticated
  using (id = app.current_org_id() or id in (select app.claimable_org_ids()));

-- Colleagues are visible; an unlinked row carrying the caller's own e-mail is
-- visible too, so that the first sign-in can find and link it.
create policy members_read on public.members for select to authenticated
  using (organization_id = app.current_org_id()
         or auth_user_id = auth.uid()
         or (auth_user_id is null and lower(email) = lower(auth.jwt() ->> 'email')));

create policy members_update_own on public.members for update to authenticated
  using (auth_user_id = auth.uid()
         or (auth_user_id is null and lower(email) = lower(auth.jwt() ->> 'email')))
  with check (auth_user_id = auth.uid());

create policy projects_read on public.projects for select to authenticated
  using (organization_id = app.current_org_id());

create policy project_members_read on public.project_members for select to authenticated
  using (exists (select 1 from public.projects p
                 where p.id = project_id and p.organization_id = app.current_org_id()));

create policy sessions_read on public.sessions for select to authenticated
  using (user_id = app.current_member_id()
         or app.is_org_admin(organization_id));

-- A row of a session that does not exist counts as readable: an upsert
-- checks the new row against this policy before the foreign key can report
-- the unknown session. Stored rows always have their session.
create policy samples_read on public.activity_samples for select to authenticated
  using (session_id in (select app.readable_session_ids()) or not app.session_exists(session_id));
create policy samples_insert on public.activity_samples for insert to authenticated
  with check (app.session_writable(session_id));
create policy samples_update on public.activity_samples for update to authenticated
  using (session_id in (select s.id from public.sessions s where s.user_id = (select app.current_member_id())))
  with check (session_id in (select s.id from public.sessions s where s.user_id = (select app.current_member_id())));
create policy samples_delete on public.activity_samples for delete to authenticated
  using (session_id in (select s.id from public.sessions s where s.user_id = (select app.current_member_id())));

create policy screenshots_read on public.screenshots for select to authenticated
  using (session_id in (select app.readable_session_ids()) or not app.session_exists(session_id));
create policy screenshots_insert on public.screenshots for insert to authenticated
  with check (app.session_writable(session_id));

create policy todos_read on public.todos for select to authenticated
  using (organization_id = app.current_org_id());
create policy todos_update_own on public.todos for update to authenticated
  using (assignee_id = app.current_member_id())
  with check (assignee_id = app.current_member_id());
