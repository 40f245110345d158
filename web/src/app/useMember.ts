// The signed-in member: the member record, the project list and the task
// list, and the one place where everything that belongs to a member is
// dropped when the member leaves (sign-out, account deletion).

import { useCallback, useEffect, useRef } from 'react';
import { useLatest, type Setter } from '../hooks/useLatest';
import type { Member } from '../lib/session';
import type { Task } from '../screens/tasks';
import type { Project } from '../types';

export interface MemberState {
  user: Member | null;
  setUser: Setter<Member | null>;
  userRef: { current: Member | null };
  projects: Project[];
  setProjects: Setter<Project[]>;
  projectsRef: { current: Project[] };
  todos: Task[];
  setTodos: Setter<Task[]>;
  /** Changes whenever a member arrives or leaves, so late results of a former member can be told apart. */
  generation: () => number;
  /** A member signs in or is restored: publishes the record (and the list, when given). */
  enter: (user: Member, projects?: Project[]) => void;
  /** The member leaves: record and lists are cleared and every registered reset runs. */
  leave: () => void;
  /** Registers a reset of per-member state kept by another hook; returns what unregisters it. */
  onLeave: (reset: () => void) => () => void;
}

export function useMember(): MemberState {
  const [user, setUser, userRef] = useLatest<Member | null>(null);
  const [projects, setProjects, projectsRef] = useLatest<Project[]>([]);
  const [todos, setTodos] = useLatest<Task[]>([]);
  const gen = useRef(0);
  const resets = useRef(new Set<() => void>());

  const generation = useCallback(() => gen.current, []);

  const enter = useCallback(
    (u: Member, list?: Project[]) => {
      gen.current += 1;
      setUser(u);
      if (list) setProjects(list);
    },
    [setUser, setProjects],
  );

  const leave = useCallback(() => {
    gen.current += 1;
    setUser(null);
    setProjects([]);
    setTodos([]);
    for (const reset of resets.current) reset();
  }, [setUser, setProjects, setTodos]);

  const onLeave = useCallback((reset: () => void) => {
    resets.current.add(reset);
    return () => void resets.current.delete(reset);
  }, []);

  return { user, setUser, userRef, projects, setProjects, projectsRef, todos, setTodos, generation, enter, leave, onLeave };
}

/** Runs `reset` whenever the member leaves (the latest `reset` given). */
export function useResetOnLeave(member: Pick<MemberState, 'onLeave'>, reset: () => void) {
  const latest = useRef(reset);
  latest.current = reset;
  const { onLeave } = member;
  useEffect(() => onLeave(() => latest.current()), [onLeave]);
}

/** A piece of per-member state: back to `initial` whenever the member leaves. */
export function useMemberValue<T>(member: Pick<MemberState, 'onLeave'>, initial: T): [T, Setter<T>, { current: T }] {
  const state = useLatest<T>(initial);
  const set = state[1];
  useResetOnLeave(member, () => set(initial));
  return state;
}
