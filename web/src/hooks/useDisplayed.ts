// A value that only the screen needs, read again at every tick of the display
// clock: the component re-renders only when the value differs, so a counter
// that shows seconds renders once a second and nothing around it does.

import { useEffect, useState } from 'react';
import { onDisplayTick } from '../lib/displayClock';

interface Announcer {
  subscribe(listener: () => void): () => void;
}

/**
 * `read` must be stable (or change only when what it reads changes); `jumps`,
 * when given, announces changes that must show at once rather than at the
 * next tick.
 */
export function useDisplayed<T>(read: () => T, jumps?: Announcer): T {
  const [value, setValue] = useState(read);
  useEffect(() => {
    const update = () => setValue(read());
    update();
    const offTick = onDisplayTick(update);
    const offJumps = jumps?.subscribe(update);
    return () => {
      offTick();
      offJumps?.();
    };
  }, [read, jumps]);
  return value;
}
