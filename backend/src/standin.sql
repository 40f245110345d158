-- The stand-in's own objects, outside anything the migrations describe.
-- Applied at every start; each statement may run again.

-- Bounds of one REST request (see LIMITS in rest.js): a counter of the rows
-- read in embeds (a request notes its value when it starts), and the error
-- raised when a bound is passed.
create schema if not exists standin;
create unlogged sequence if not exists standin.request_rows;
create or replace function standin.refuse(code text, message text) returns boolean
language plpgsql as $$
begin
  raise exception using errcode = code, message = message;
end $$;
grant usage on schema standin to anon, authenticated, service_role;
grant usage on sequence standin.request_rows to anon, authenticated, service_role;
grant execute on function standin.refuse(text, text) to anon, authenticated, service_role;

-- When a refresh token was used, so that a second use soon after (a retried
-- or concurrent refresh) is told apart from a stolen token's.
alter table auth.refresh_tokens add column if not exists revoked_at timestamptz;
