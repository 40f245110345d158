-- Object storage: two private buckets. Objects sit under
-- "<organisation id>/<member id>/..."; screenshots taken without a known
-- organisation go under "unknown/<member id>/...".

insert into storage.buckets (id, name, public) values
  ('screenshots', 'screenshots', false),
  ('avatars', 'avatars', false)
on conflict (id) do nothing;

create policy screenshots_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'screenshots'
              and (storage.foldername(name))[1] in (app.current_org_id()::text, 'unknown')
              and (storage.foldername(name))[2] = app.current_member_id()::text);

create policy screenshots_read on storage.objects for select to authenticated
  using (bucket_id = 'screenshots'
         and ((storage.foldername(name))[2] = app.current_member_id()::text
              or ((storage.foldername(name))[1] = app.current_org_id()::text
                  and app.is_org_admin(app.current_org_id()))));

create policy avatars_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars'
              and (storage.foldername(name))[1] = app.current_org_id()::text
              and (storage.foldername(name))[2] = app.current_member_id()::text);

create policy avatars_replace on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and (storage.foldername(name))[2] = app.current_member_id()::text)
  with check (bucket_id = 'avatars'
              and (storage.foldername(name))[1] = app.current_org_id()::text
              and (storage.foldername(name))[2] = app.current_member_id()::text);

create policy avatars_read on storage.objects for select to authenticated
  using (bucket_id = 'avatars' and (storage.foldername(name))[1] = app.current_org_id()::text);

-- Realtime change feeds the clients subscribe to.
alter publication supabase_realtime add table public.organizations, public.members, public.todos;
