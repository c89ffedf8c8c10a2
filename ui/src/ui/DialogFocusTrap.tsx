// The focus trap of every modal dialog of the page. Open dialogs form a
// stack and only the top one reacts to keys, so Escape in a dialog opened
// over another closes only that one. Focus returns on closing to where it
// was when the dialog opened (or to a given element).

import { useEffect, useRef, type RefObject } from 'react';

export interface DialogFocusTrapProps {
  open: boolean;
  dialogRef: RefObject<HTMLElement | null>;
  onClose: () => void;
  // Whether Escape closes the dialog (true by default).
  closeOnEscape?: boolean | (() => boolean);
  onEscape?: () => void;
  initialFocusRef?: RefObject<HTMLElement | null>;
  returnFocusRef?: RefObject<HTMLElement | null>;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

const stack: object[] = [];

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el.tagName === 'A' && !el.getAttribute('href')) && el.getAttribute('tabindex') !== '-1',
  );
}

export function useDialogFocusTrap(props: DialogFocusTrapProps): void {
  const latest = useRef(props);
  latest.current = props;
  const { open, dialogRef } = props;

  useEffect(() => {
    if (!open) return;
    const token = {};
    stack.push(token);
    const opener = document.activeElement as HTMLElement | null;
    const dialog = dialogRef.current;
    if (dialog && !dialog.hasAttribute('tabindex')) dialog.setAttribute('tabindex', '-1');
    const frame = requestAnimationFrame(() => {
      const d = dialogRef.current;
      if (!d) return;
      // Focus already inside (a field that focuses itself, or one the user
      // clicked or tabbed to on a slow machine) stays where it is: moving it
      // would send what is being typed into another field.
      const active = document.activeElement;
      if (active && active !== d && d.contains(active)) return;
      const first = latest.current.initialFocusRef?.current ?? focusableIn(d)[0] ?? d;
      first.focus();
    });

    const onKey = (event: KeyboardEvent) => {
      if (stack[stack.length - 1] !== token) return;
      const d = dialogRef.current;
      if (!d) return;
      const p = latest.current;
      if (event.key === 'Escape') {
        if (p.onEscape) {
          p.onEscape();
          return;
        }
        const rule = p.closeOnEscape ?? true;
        if (typeof rule === 'function' ? rule() : rule) {
          event.preventDefault();
          p.onClose();
        }
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusableIn(d);
      event.preventDefault();
      if (items.length === 0) {
        d.focus();
        return;
      }
      const active = document.activeElement as HTMLElement | null;
      const at = active ? items.indexOf(active) : -1;
      if (at < 0) items[event.shiftKey ? items.length - 1 : 0].focus();
      else if (event.shiftKey) items[at === 0 ? items.length - 1 : at - 1].focus();
      else items[at === items.length - 1 ? 0 : at + 1].focus();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener('keydown', onKey);
      const at = stack.indexOf(token);
      if (at >= 0) stack.splice(at, 1);
      const target = latest.current.returnFocusRef?.current ?? opener;
      target?.focus?.();
    };
  }, [open, dialogRef]);
}

// Component form for screens that prefer to render it.
export function DialogFocusTrap(props: DialogFocusTrapProps) {
  useDialogFocusTrap(props);
  return null;
}
