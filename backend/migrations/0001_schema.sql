-- Core tables of the tracker. Times are timestamptz; ids are uuids except
-- the sample id, which is an identity column.

create schema if not exists app;

create table public.organizations (
  id          uuid primary key default gen_random_uuid(),
  name        text not null,
  plan_type   text not null default 'Basic' check (plan_type in ('Basic', 'Trial', 'Premium')),
  settings    jsonb not null default '{}'::jsonb,
  created_at  timestamptz not null default now()
);

create table public.members (
  id               uuid primary key default gen_random_uuid(),
  organization_id  uuid not null references public.organizations (id) on delete cascade,
  auth_user_id     uuid unique references auth.users (id) on delete set null,
  email            text not null,
  full_name        text,
  role             text not null default 'Member'
                   check (role in ('Owner', 'Admin', 'Manager', 'Member', 'Client')),
  weekly_limit     numeric check (weekly_limit is null or weekly_limit >= 0),
  daily_limit      numeric check (daily_limit is null or daily_limit >= 0),
  idle_limit       integer check (idle_limit is null or idle_limit >= 0),
  idle_enabled     boolean not null default true,
  keep_idle_mode   text not null default 'prompt' check (keep_idle_mode in ('prompt', 'always', 'never')),
  keep_idle        boolean,
  tracking_enabled boolean not null default true,
  avatar_url       text,
  timezone         text,
  location         text,
  phone            text,
  work_phone       text,
  personal_phone   text,
  custom_fields    jsonb not null default '{}'::jsonb,
  created_at       timestamptz not null default now(),
  updated_at       timestamptz not null default now(),
  unique (organization_id, email)
);
create index members_email_idx on public.members (lower(email));

create table public.projects (
  id               uuid primary key default gen_random_uuid(),
  organization_id  uuid not null references public.organizations (id) on delete cascade,
  name             text not null,
  description      text,
  color            text,
  status           text not null default 'active',
  created_at       timestamptz not null default now()
);
create index projects_org_idx on public.projects (organization_id);

create table public.project_members (
  project_id  uuid not null references public.projects (id) on delete cascade,
  member_id   uuid not null references public.members (id) on delete cascade,
  created_at  timestamptz not null default now(),
  primary key (project_id, member_id)
);
create index project_members_member_idx on public.project_members (member_id);

create table public.sessions (
  id               uuid primary key default gen_random_uuid(),
  organization_id  uuid not null references public.organizations (id) on delete cascade,
  project_id       uuid not null references public.projects (id) on delete cascade,
  user_id          uuid not null references public.members (id) on delete cascade,
  started_at       timestamptz not null default now(),
  ended_at         timestamptz,
  ip_address       text,
  os_platform      text,
  app_version      text,
  created_at       timestamptz not null default now()
);
create index sessions_user_started_idx on public.sessions (user_id, started_at);

-- One row per sampled minute. The key (session_id, recorded_at) is also the
-- conflict target of an upsert without an explicit one, so a re-sent batch
-- is ignored row by row instead of failing as a whole.
create table public.activity_samples (
  id                bigint generated always as identity unique,
  session_id        uuid not null references public.sessions (id) on delete cascade,
  recorded_at       timestamptz not null,
  mouse_clicks      integer not null default 0,
  key_presses       integer not null default 0,
  app_name          text,
  window_title      text,
  domain            text,
  idle              boolean not null default false,
  activity_percent  integer check (activity_percent is null or activity_percent between 0 and 100),
  is_offline        boolean not null default false,
  created_at        timestamptz not null default now(),
  primary key (session_id, recorded_at)
);
create index activity_samples_recorded_idx on public.activity_samples (recorded_at);

create table public.screenshots (
  id           uuid primary key default gen_random_uuid(),
  session_id   uuid not null references public.sessions (id) on delete cascade,
  file_url     text not null,
  recorded_at  timestamptz not null,
  created_at   timestamptz not null default now()
);
create index screenshots_session_idx on public.screenshots (session_id);

create table public.todos (
  id               uuid primary key default gen_random_uuid(),
  organization_id  uuid not null references public.organizations (id) on delete cascade,
  project_id       uuid references public.projects (id) on delete set null,
  assignee_id      uuid references public.members (id) on delete set null,
  title            text not null,
  description      text,
  status           text not null default 'To Do',
  due_date         date,
  created_at       timestamptz not null default now()
);
create index todos_assignee_idx on public.todos (assignee_id, created_at desc);

create function app.touch_updated_at() returns trigger
language plpgsql as $$
begin
  new.updated_at := now();
  return new;
end $$;

create trigger members_touch before update on public.members
  for each row execute function app.touch_updated_at();
