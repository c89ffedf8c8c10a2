// Closing a menu, pop-over or selection: a mouse-down outside it, and Escape unless told otherwise.
import { useEffect, useRef } from 'react';

export function useDismiss(open: boolean, isInside: (target: Element) => boolean, onClose: () => void, escape = true): void {
  const latest = useRef({ isInside, onClose });
  latest.current = { isInside, onClose };
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (!target || !latest.current.isInside(target)) latest.current.onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (escape && e.key === 'Escape') latest.current.onClose();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, escape]);
}

/** Inside test for an element held in a ref. */
export const within = (ref: { current: Element | null }) => (target: Element) => ref.current?.contains(target) === true;
