// The member's open tasks: loaded at sign-in or restore, kept current by a
// realtime channel of new assignments, marked done from the tasks panel.

import { useCallback, useEffect } from 'react';
import { getClient } from '../lib/backend';
import { subscribeChanges } from '../lib/realtime';
import { TrackerApi } from '../lib/trackerApi';

export interface Task {
  id: string;
  title: string;
  description?: string | null;
  status?: string | null;
  due_date?: string | null;
  project_id?: string | null;
  assignee_id?: string | null;
  projectName?: string | null;
  projectColor?: string | null;
}

const TASK_COLUMNS = 'id, title, description, status, due_date, project_id, assignee_id, projects(name, color)';

function fromRow(row: any): Task {
  const { projects, ...rest } = row ?? {};
  return { ...rest, projectName: projects?.name ?? null, projectColor: projects?.color ?? null };
}

/** "Jan 5" for a due date; a date-only value is taken as that calendar day. */
export function dueDateText(value: string): string {
  const day = /^(\d{4})-(\d{2})-(\d{2})(?:$|T00:00:00(?:\.0+)?(?:Z|[+-]00:?00)?$)/.exec(value);
  if (day) {
    const at = new Date(Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3])));
    return at.toLocaleDateString('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' });
  }
  const at = new Date(value);
  if (Number.isNaN(at.getTime())) return value;
  return at.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

export function newTaskBody(task: Task): string {
  return task.projectName ? `${task.title} — ${task.projectName}` : `${task.title}`;
}

/**
 * Loads the tasks of `memberId` and follows new assignments while the member
 * is signed in; the list empties and the channel goes when the member does.
 */
export function useTaskFeed(memberId: string | null, setTodos: (update: Task[] | ((list: Task[]) => Task[])) => void) {
  useEffect(() => {
    if (!memberId) {
      setTodos([]);
      return;
    }
    let closed = false;
    let remove: (() => void) | null = null;
    (async () => {
      try {
        const client = await getClient();
        if (closed) return;
        try {
          const { data, error } = await client
            .from('todos')
            .select(TASK_COLUMNS)
            .eq('assignee_id', memberId)
            .neq('status', 'Done')
            .order('created_at', { ascending: false });
          if (!error && data && !closed) setTodos(data.map(fromRow));
        } catch (err) {
          console.error('[App] Task load failed:', err);
        }
        if (closed) return;
        remove = subscribeChanges(
          client,
          `my-todos-${memberId}`,
          { event: 'INSERT', schema: 'public', table: 'todos', filter: `assignee_id=eq.${memberId}` },
          async (payload: any) => {
            const row = payload?.new ?? {};
            let projectName: string | null = null;
            let projectColor: string | null = null;
            try {
              if (row.project_id) {
                const { data } = await client.from('projects').select('name, color').eq('id', row.project_id).single();
                projectName = data?.name ?? null;
                projectColor = data?.color ?? null;
              }
            } catch {
              // the task is shown without its project
            }
            if (closed) return;
            const task: Task = { ...row, projectName, projectColor };
            setTodos((list) => [task, ...list]);
            TrackerApi.showNotification('📋 New Task Assigned', newTaskBody(task)).catch(() => undefined);
          },
        );
        if (closed) remove();
      } catch (err) {
        console.error('[App] Task channel failed:', err);
      }
    })();
    return () => {
      closed = true;
      remove?.();
    };
  }, [memberId, setTodos]);

  /** Removes the task at once and marks it done on the backend. */
  return useCallback(
    (id: string) => {
      setTodos((list) => list.filter((t) => t.id !== id));
      getClient()
        .then((client) => client.from('todos').update({ status: 'Done' }).eq('id', id))
        .catch(() => undefined);
    },
    [setTodos],
  );
}
