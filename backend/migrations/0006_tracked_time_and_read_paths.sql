-- Tracked time that members cannot forge, screenshot records that name only
-- the member's own files, sequences out of the clients' reach, read rules
-- that start from the caller's own sessions, and text caps that look only at
-- new and changed values.

-- ---------------------------------------------------------------------------
-- Rules of tracked time. One row; only the owner reads or changes it. The
-- program samples once a minute; a test backend whose program samples faster
-- lowers `sample_seconds`.
create table app.tracking_rules (
  id              boolean primary key default true check (id),
  sample_seconds  integer not null default 60 check (sample_seconds between 1 and 3600),
  clock_skew      interval not null default interval '5 minutes'
                  check (clock_skew between interval '0' and interval '1 hour')
);
insert into app.tracking_rules default values;
revoke all on app.tracking_rules from public, anon, authenticated;

-- True when the object name is a relative path of plain segments under a
-- folder: no empty, "." or ".." segment, at least one folder.
create function app.plain_object_name(name text) returns boolean
language sql immutable set search_path = '' as $$
  select coalesce(array_length(string_to_array(name, '/'), 1), 0) >= 2
     and not exists (select 1 from unnest(string_to_array(name, '/')) seg where seg in ('', '.', '..'))
$$;

-- Checks a sample or screenshot record before it is stored. An unknown
-- session is reported as the foreign key reports it (before the access rules
-- can, so that clients tell a deleted session from a refused row). Rows
-- members write into their own sessions must have non-negative counts, lie
-- within the session (from its start to its end, or to now while it runs,
-- give or take the clock skew) and, for screenshots, name a file in the
-- member's own folder. The owner and the service role are trusted; a row of
-- somebody else's session is left to the access rules.
create function app.check_tracked_row() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  sess public.sessions;
  rules app.tracking_rules;
  seg text[];
begin
  select * into sess from public.sessions s where s.id = new.session_id;
  if sess.id is null then
    raise exception 'insert or update on table "%" violates foreign key constraint "%_session_id_fkey"',
      tg_table_name, tg_table_name
      using errcode = '23503', detail = format('Key (session_id)=(%s) is not present in table "sessions".', new.session_id);
  end if;
  if sess.user_id is distinct from app.current_member_id() then
    return new;
  end if;
  select * into rules from app.tracking_rules;
  if tg_table_name = 'activity_samples' then
    if new.mouse_clicks < 0 or new.key_presses < 0 then
      raise exception 'click and key counts cannot be negative' using errcode = '23514';
    end if;
  else
    seg := string_to_array(new.file_url, '/');
    if not app.plain_object_name(new.file_url) or array_length(seg, 1) <> 3
       or seg[1] not in (sess.organization_id::text, 'unknown') or seg[2] <> sess.user_id::text then
      raise exception 'the screenshot file must lie in the member''s own folder' using errcode = '23514';
    end if;
  end if;
  if new.recorded_at is null
     or not new.recorded_at between sess.started_at - rules.clock_skew
                                 and coalesce(sess.ended_at, now()) + rules.clock_skew then
    raise exception 'the record lies outside its session''s time' using errcode = '23514',
      detail = format('The session runs from %s to %s.', sess.started_at, coalesce(sess.ended_at::text, 'now'));
  end if;
  return new;
end $$;

create trigger activity_samples_check before insert on public.activity_samples
  for each row execute function app.check_tracked_row();
create trigger screenshots_check before insert on public.screenshots
  for each row execute function app.check_tracked_row();

-- A session holds about one sample per sampling interval of its length
-- (to its end, or to now while it runs, plus the clock skew). Checked once
-- per statement, so that one insert of many rows is counted whole.
create function app.check_sample_count() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
  over uuid;
begin
  select a.session_id into over
    from (select distinct session_id from added) a
    join public.sessions s on s.id = a.session_id
    cross join app.tracking_rules r
   where s.user_id = app.current_member_id()
     and (select count(*) from public.activity_samples x where x.session_id = a.session_id)
         > floor(extract(epoch from coalesce(s.ended_at, now()) - s.started_at + r.clock_skew) / r.sample_seconds) + 1
   limit 1;
  if over is not null then
    raise exception 'the session holds more samples than its length allows' using errcode = '23514',
      detail = format('Session %s.', over);
  end if;
  return null;
end $$;

create trigger activity_samples_count after insert on public.activity_samples
  referencing new table as added
  for each statement execute function app.check_sample_count();

revoke all on function app.plain_object_name(text), app.check_tracked_row(), app.check_sample_count() from public;
grant execute on function app.plain_object_name(text) to authenticated;

-- ---------------------------------------------------------------------------
-- Sequences: inserts draw identity values without any privilege on them, so
-- the clients get none (setval would break every later insert).
revoke all on all sequences in schema public from anon, authenticated;
alter default privileges in schema public revoke all on sequences from anon, authenticated;

-- ---------------------------------------------------------------------------
-- Read rules the planner drives from the caller's own rows through indexes:
-- each helper is evaluated once per statement (an init plan), and the rows
-- are then found by key, whatever other organisations hold.
create index sessions_org_idx on public.sessions (organization_id);
create index todos_org_idx on public.todos (organization_id);

-- The organisation the caller manages (Owner, Admin or Manager), if any.
create function app.managed_org_id() returns uuid
language sql stable security definer set search_path = '' as $$
  select m.organization_id from public.members m
  where m.auth_user_id = auth.uid() and m.role in ('Owner', 'Admin', 'Manager')
$$;

create or replace function app.readable_session_ids() returns setof uuid
language sql stable security definer set search_path = '' rows 10 as $$
  select s.id from public.sessions s where s.user_id = (select app.current_member_id())
  union all
  select s.id from public.sessions s
  where s.organization_id = (select app.managed_org_id())
    and s.user_id is distinct from (select app.current_member_id())
$$;

-- The caller's own sessions, where samples may be changed and removed.
create function app.own_session_ids() returns setof uuid
language sql stable security definer set search_path = '' rows 10 as $$
  select s.id from public.sessions s where s.user_id = (select app.current_member_id())
$$;

create function app.org_project_ids() returns setof uuid
language sql stable security definer set search_path = '' rows 10 as $$
  select p.id from public.projects p where p.organization_id = (select app.current_org_id())
$$;

revoke all on function app.managed_org_id(), app.own_session_ids(), app.org_project_ids() from public;
grant execute on function app.managed_org_id(), app.own_session_ids(), app.org_project_ids() to authenticated;

drop policy organizations_read on public.organizations;
create policy organizations_read on public.organizations for select to authenticated
  using (id = (select app.current_org_id()) or id = any (array(select app.claimable_org_ids())));

drop policy members_read on public.members;
create policy members_read on public.members for select to authenticated
  using (organization_id = (select app.current_org_id())
         or auth_user_id = (select auth.uid())
         or (auth_user_id is null and lower(email) = lower((select auth.jwt()) ->> 'email')));

drop policy projects_read on public.projects;
create policy projects_read on public.projects for select to authenticated
  using (organization_id = (select app.current_org_id()));

drop policy project_members_read on public.project_members;
create policy project_members_read on public.project_members for select to authenticated
  using (project_id = any (array(select app.org_project_ids())));

drop policy sessions_read on public.sessions;
create policy sessions_read on public.sessions for select to authenticated
  using (user_id = (select app.current_member_id()) or organization_id = (select app.managed_org_id()));

-- Stored rows always have their session (an unknown session is refused
-- before these rules are asked, see app.check_tracked_row).
drop policy samples_read on public.activity_samples;
create policy samples_read on public.activity_samples for select to authenticated
  using (session_id = any (array(select app.readable_session_ids())));
drop policy samples_update on public.activity_samples;
create policy samples_update on public.activity_samples for update to authenticated
  using (session_id = any (array(select app.own_session_ids())))
  with check (session_id = any (array(select app.own_session_ids())));
drop policy samples_delete on public.activity_samples;
create policy samples_delete on public.activity_samples for delete to authenticated
  using (session_id = any (array(select app.own_session_ids())));

drop policy screenshots_read on public.screenshots;
create policy screenshots_read on public.screenshots for select to authenticated
  using (session_id = any (array(select app.readable_session_ids())));

drop policy todos_read on public.todos;
create policy todos_read on public.todos for select to authenticated
  using (organization_id = (select app.current_org_id()));
drop policy todos_update_own on public.todos;
create policy todos_update_own on public.todos for update to authenticated
  using (assignee_id = (select app.current_member_id()))
  with check (assignee_id = (select app.current_member_id()));

-- ---------------------------------------------------------------------------
-- Storage: names of plain segments only; managers also read the screenshots
-- their members stored without a known organisation ("unknown/<member>/").

-- True when the caller manages the organisation of the member with this id
-- (given as the text of a folder name).
create function app.manages_member(member text) returns boolean
language sql stable security definer set search_path = '' as $$
  select exists (
    select 1 from public.members m
    where m.id::text = member and m.organization_id = (select app.managed_org_id()))
$$;
revoke all on function app.manages_member(text) from public;
grant execute on function app.manages_member(text) to authenticated;

drop policy screenshots_upload on storage.objects;
create policy screenshots_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'screenshots'
              and app.plain_object_name(name)
              and (storage.foldername(name))[1] in (app.current_org_id()::text, 'unknown')
              and (storage.foldername(name))[2] = app.current_member_id()::text);

drop policy screenshots_read on storage.objects;
create policy screenshots_read on storage.objects for select to authenticated
  using (bucket_id = 'screenshots'
         and ((storage.foldername(name))[2] = app.current_member_id()::text
              or ((storage.foldername(name))[1] = app.current_org_id()::text
                  and app.is_org_admin(app.current_org_id()))
              or ((storage.foldername(name))[1] = 'unknown'
                  and app.manages_member((storage.foldername(name))[2]))));

drop policy avatars_upload on storage.objects;
create policy avatars_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars'
              and app.plain_object_name(name)
              and (storage.foldername(name))[1] = app.current_org_id()::text
              and (storage.foldername(name))[2] = app.current_member_id()::text);

drop policy avatars_replace on storage.objects;
create policy avatars_replace on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and (storage.foldername(name))[2] = app.current_member_id()::text)
  with check (bucket_id = 'avatars'
              and app.plain_object_name(name)
              and (storage.foldername(name))[1] = app.current_org_id()::text
              and (storage.foldername(name))[2] = app.current_member_id()::text);

-- ---------------------------------------------------------------------------
-- Text caps on new and changed values only: a row stored before the caps
-- keeps its long text, and updates of its other columns still succeed.
alter table public.activity_samples drop constraint activity_samples_text_size;
alter table public.screenshots drop constraint screenshots_text_size;
alter table public.members drop constraint members_text_size;
alter table public.todos drop constraint todos_status_size;

create function app.check_text_caps() returns trigger
language plpgsql set search_path = '' as $$
declare
  caps jsonb := tg_argv[0]::jsonb;
  col text;
  cap integer;
  now_val jsonb := to_jsonb(new);
  was_val jsonb := case when tg_op = 'UPDATE' then to_jsonb(old) end;
  size integer;
begin
  for col, cap in select key, value::integer from jsonb_each_text(caps) loop
    continue when now_val -> col is null or jsonb_typeof(now_val -> col) = 'null';
    continue when was_val is not null and was_val -> col is not distinct from now_val -> col;
    size := case when jsonb_typeof(now_val -> col) = 'string' then char_length(now_val ->> col)
                 else octet_length((now_val -> col)::text) end;
    if size > cap then
      raise exception 'new row for relation "%" violates check constraint "%_text_size"', tg_table_name, tg_table_name
        using errcode = '23514', detail = format('%s holds %s characters; at most %s are kept.', col, size, cap);
    end if;
  end loop;
  return new;
end $$;
revoke all on function app.check_text_caps() from public;

create trigger activity_samples_text_size before insert or update on public.activity_samples
  for each row execute function app.check_text_caps('{"app_name": 2000, "window_title": 2000, "domain": 2000}');
create trigger screenshots_text_size before insert or update on public.screenshots
  for each row execute function app.check_text_caps('{"file_url": 2000}');
create trigger members_text_size before insert or update on public.members
  for each row execute function app.check_text_caps(
    '{"full_name": 1000, "phone": 1000, "work_phone": 1000, "personal_phone": 1000, "avatar_url": 2000,
      "timezone": 1000, "location": 1000, "custom_fields": 262144}');
create trigger todos_status_size before insert or update on public.todos
  for each row execute function app.check_text_caps('{"status": 200}');
