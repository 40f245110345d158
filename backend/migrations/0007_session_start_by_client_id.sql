-- A start whose answer is lost (it came after the client's time limit, or
-- the client was ended while it waited) must not leave a session that no
-- client knows. The client may name the new session's id itself: it records
-- the session before it asks, and a start sent again with the same id gives
-- the same session instead of a second one. Without the id (older clients,
-- the page) a start works as before.
drop function public.rpc_start_session(text, text, uuid, text, uuid, uuid);

create function public.rpc_start_session(
  p_app_version text,
  p_ip_address text,
  p_organization_id uuid,
  p_os_platform text,
  p_project_id uuid,
  p_user_id uuid,
  p_session_id uuid default null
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
  if p_session_id is not null then
    select * into row from public.sessions s where s.id = p_session_id;
    if row.id is not null then
      -- The same start once more: the session it began. Any other use of
      -- the id says nothing about whose session it is.
      if row.user_id = me.id and row.project_id = proj.id then
        return row;
      end if;
      raise exception 'this session id is taken' using errcode = '23505';
    end if;
  end if;
  if char_length(ip) > 64 then
    ip := null;
  end if;
  insert into public.sessions (id, organization_id, project_id, user_id, ip_address, os_platform, app_version)
  values (coalesce(p_session_id, pg_catalog.gen_random_uuid()), proj.organization_id, proj.id, me.id, ip,
          left(p_os_platform, 64), left(p_app_version, 64))
  returning * into row;
  return row;
end $$;

revoke all on function public.rpc_start_session(text, text, uuid, text, uuid, uuid, uuid) from public, anon;
grant execute on function public.rpc_start_session(text, text, uuid, text, uuid, uuid, uuid) to authenticated;
