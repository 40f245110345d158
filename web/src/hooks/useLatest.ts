// A state value whose latest value async flows can read at any time.

import { useCallback, useRef, useState } from 'react';

export type Setter<T> = (v: T | ((prev: T) => T)) => void;

export function useLatest<T>(initial: T): [T, Setter<T>, { current: T }] {
  const [value, setValue] = useState<T>(initial);
  const ref = useRef<T>(initial);
  const set = useCallback((v: T | ((prev: T) => T)) => {
    const next = typeof v === 'function' ? (v as (prev: T) => T)(ref.current) : v;
    ref.current = next;
    setValue(next);
  }, []);
  return [value, set, ref];
}
