-- Remote procedures of the desktop client and the page. Sessions are opened
-- and closed only here; the checks below stand in for table grants.

create function public.rpc_start_session(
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
  row public.sessions;
begin
  select * into me from public.members m where m.auth_user_id = auth.uid();
  if me.id is null or me.id is distinct from p_user_id then
    raise exception 'not allowed to start a session for this member' using errcode = '42501';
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
  insert into public.sessions (organization_id, project_id, user_id, ip_address, os_platform, app_version)
  values (proj.organization_id, proj.id, me.id, p_ip_address, p_os_platform, p_app_version)
  returning * into row;
  return row;
end $$;

-- Closing an already closed session of the caller succeeds without changing
-- it, so a replayed stop is harmless.
create function public.rpc_stop_session_v2(p_ended_at timestamptz, p_session_id uuid)
returns void
language plpgsql security definer set search_path = '' as $$
declare
  me uuid := app.current_member_id();
begin
  if p_ended_at is null then
    raise exception 'p_ended_at is required' using errcode = '22004';
  end if;
  if not exists (select 1 from public.sessions s where s.id = p_session_id and s.user_id = me) then
    raise exception 'session not found' using errcode = 'PT404';
  end if;
  update public.sessions s
     set ended_at = greatest(p_ended_at, s.started_at)
   where s.id = p_session_id and s.user_id = me and s.ended_at is null;
end $$;

create function public.rpc_stop_session(p_session_id uuid)
returns void
language plpgsql security definer set search_path = '' as $$
begin
  perform public.rpc_stop_session_v2(now(), p_session_id);
end $$;

-- Removes the caller's samples of one session from p_start_time on and
-- answers how many went.
create function public.rpc_discard_idle_samples(p_session_id uuid, p_start_time timestamptz)
returns integer
language plpgsql security invoker set search_path = '' as $$
declare
  n integer;
begin
  delete from public.activity_samples a
   where a.session_id = p_session_id and a.recorded_at >= p_start_time;
  get diagnostics n = row_count;
  return n;
end $$;

revoke all on function public.rpc_start_session(text, text, uuid, text, uuid, uuid),
  public.rpc_stop_session_v2(timestamptz, uuid), public.rpc_stop_session(uuid),
  public.rpc_discard_idle_samples(uuid, timestamptz) from public, anon;
grant execute on function public.rpc_start_session(text, text, uuid, text, uuid, uuid),
  public.rpc_stop_session_v2(timestamptz, uuid), public.rpc_stop_session(uuid),
  public.rpc_discard_idle_samples(uuid, timestamptz) to authenticated;
