-- The stand-in's own objects, outside anything the migrations describe.
-- Applied at every start; each statement may run again.

-- Bounds of one REST request (see LIMITS in rest.js): a counter of the rows
-- read in embeds (a request notes its value when it starts), and the checks
-- that raise an error when a bound is passed.
create schema if not exists standin;
create unlogged sequence if not exists standin.request_rows;
drop function if exists standin.refuse(text, text);
-- The bounds, checked once for every row a statement reads. Declared
-- (nearly) free, so that the planner checks them before any other condition
-- of the row, the access rules included: rows the rules remove count too.
create or replace function standin.within_time(ms integer) returns boolean
language plpgsql volatile cost 0.0001 as $$
begin
  if clock_timestamp() > statement_timestamp() + make_interval(secs => ms / 1000.0) then
    raise exception using errcode = '57014', message = 'canceling statement due to statement timeout';
  end if;
  return true;
end $$;
create or replace function standin.within_rows(base bigint, max_rows bigint, ms integer) returns boolean
language plpgsql volatile cost 0.0001 as $$
begin
  if nextval('standin.request_rows') - base > max_rows then
    raise exception using errcode = '54000', message = format('the request reads more than %s embedded rows', max_rows);
  end if;
  return standin.within_time(ms);
end $$;
grant usage on schema standin to anon, authenticated, service_role;
grant execute on function standin.within_time(integer), standin.within_rows(bigint, bigint, integer)
  to anon, authenticated, service_role;
grant usage on sequence standin.request_rows to anon, authenticated, service_role;

-- When a refresh token was used, so that a second use soon after (a retried
-- or concurrent refresh) is told apart from a stolen token's.
alter table auth.refresh_tokens add column if not exists revoked_at timestamptz;
