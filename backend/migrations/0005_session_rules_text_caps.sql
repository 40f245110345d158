-- Rules the session procedures enforce themselves, so that no client can
-- track around the page, and size caps on the text that members write.

-- Members with the role Client and members whose tracking an administrator
-- switched off cannot open a session. The messages are the texts the page
-- shows for the same refusals. What the client reports about itself is
-- kept only when it has a plausible size.
create or replace function public.rpc_start_session(
  p_app_version text,
  p_ip_address text,
  p_organization_id uuid,
  p_os_platform text,
  p_project_id uuid,
  p_user_id uuid
) returns public.sessions
language plpgsql security definer set search_path = '' as $$
declare
  me public.members;
  proj public.projects;
  ip text := btrim(p_ip_address);
  row public.sessions;
begin
  select * into me from public.members m where m.auth_user_id = auth.uid();
  if me.id is null or me.id is distinct from p_user_id then
    raise exception 'not allowed to start a session for this member' using errcode = '42501';
  end if;
  if me.role = 'Client' then
    raise exception 'Clients are restricted to the Admin Portal and cannot use the tracker application.'
      using errcode = '42501';
  end if;
  if me.tracking_enabled is false then
    raise exception 'Tracking has been disabled for your account by an administrator.' using errcode = '42501';
  end if;
  select * into proj from public.projects p where p.id = p_project_id;
  if proj.id is null or proj.organization_id <> me.organization_id
     or not exists (select 1 from public.project_members pm
                    where pm.project_id = proj.id and pm.member_id = me.id) then
    raise exception 'project not found or not assigned to this member' using errcode = 'PT404';
  end if;
  if p_organization_id is not null and p_organization_id <> proj.organization_id then
    raise exception 'organization does not match the project' using errcode = '22023';
  end if;
  if char_length(ip) > 64 then
    ip := null;
  end if;
  insert into public.sessions (organization_id, project_id, user_id, ip_address, os_platform, app_version)
  values (proj.organization_id, proj.id, me.id, ip, left(p_os_platform, 64), left(p_app_version, 64))
  returning * into row;
  return row;
end $$;

-- Closing an already closed session of the caller succeeds without changing
-- it, so a replayed stop is harmless. The start comes from the backend's
-- clock and the end from the client's, so they are compared allowing for
-- some clock skew: an end a little before the start closes the session at its
-- start, one further before is refused; an end beyond the backend's own time
-- (plus the skew) cannot have happened yet and is taken as now. An end
-- in the past, however old, is kept: stops are replayed after time offline.
create or replace function public.rpc_stop_session_v2(p_ended_at timestamptz, p_session_id uuid)
returns void
language plpgsql security definer set search_path = '' as $$
declare
  me uuid := app.current_member_id();
  sess public.sessions;
  ended timestamptz := p_ended_at;
  skew constant interval := interval '5 minutes';
begin
  if p_ended_at is null then
    raise exception 'p_ended_at is required' using errcode = '22004';
  end if;
  select * into sess from public.sessions s where s.id = p_session_id and s.user_id = me for update;
  if sess.id is null then
    raise exception 'session not found' using errcode = 'PT404';
  end if;
  if sess.ended_at is not null then
    return;
  end if;
  if ended < sess.started_at - skew then
    raise exception 'the end time is before the session''s start' using errcode = '22023';
  end if;
  if ended > now() + skew then
    ended := now();
  end if;
  update public.sessions s set ended_at = greatest(ended, s.started_at) where s.id = sess.id;
end $$;

-- Text that members write, capped far above anything real: window titles
-- are clipped by the client, application names and domains are short, and
-- profile fields are single lines. Rows stored before the caps are left
-- as they are (not validated).
alter table public.activity_samples
  add constraint activity_samples_text_size check (
    char_length(app_name) <= 2000 and char_length(window_title) <= 2000 and char_length(domain) <= 2000
  ) not valid;

alter table public.screenshots
  add constraint screenshots_text_size check (char_length(file_url) <= 2000) not valid;

alter table public.members
  add constraint members_text_size check (
    char_length(full_name) <= 1000 and char_length(phone) <= 1000 and char_length(work_phone) <= 1000
    and char_length(personal_phone) <= 1000 and char_length(avatar_url) <= 2000
    and char_length(timezone) <= 1000 and char_length(location) <= 1000
    and octet_length(custom_fields::text) <= 262144
  ) not valid;

alter table public.todos
  add constraint todos_status_size check (char_length(status) <= 200) not valid;
