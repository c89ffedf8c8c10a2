// The frame's passing notice: one toast at a time at the bottom right; a new
// one replaces the current one and restarts its timer. An announcement goes
// to the frame's polite live region.

import { useEffect, useState } from 'react';

export interface ToastState {
  text: string | null;
  announcement: string;
}

type Listener = (state: ToastState) => void;

let state: ToastState = { text: null, announcement: '' };
let timer: ReturnType<typeof setTimeout> | null = null;
let alternate = false;
const listeners = new Set<Listener>();

function publish(next: ToastState): void {
  state = next;
  for (const listener of [...listeners]) listener(state);
}

export function showToast(message: string, durationMs = 5000, announcement?: string): void {
  if (timer) clearTimeout(timer);
  let spoken = state.announcement;
  if (announcement !== undefined) {
    // Repeating the same text is announced again thanks to the alternating
    // zero-width space.
    alternate = !alternate;
    spoken = alternate ? announcement + '\u200b' : announcement;
  }
  publish({ text: message, announcement: spoken });
  timer = setTimeout(() => {
    timer = null;
    publish({ ...state, text: null });
  }, durationMs);
}

export function useToast(): ToastState {
  const [current, setCurrent] = useState(state);
  useEffect(() => {
    listeners.add(setCurrent);
    setCurrent(state);
    return () => {
      listeners.delete(setCurrent);
    };
  }, []);
  return current;
}

const visuallyHidden: React.CSSProperties = {
  position: 'absolute',
  width: 1,
  height: 1,
  padding: 0,
  margin: -1,
  overflow: 'hidden',
  clip: 'rect(0, 0, 0, 0)',
  whiteSpace: 'nowrap',
  border: 0,
};

export function ToastHost() {
  const { text, announcement } = useToast();
  return (
    <>
      <div role="status" aria-live="polite" aria-atomic="true" style={visuallyHidden} data-testid="live-region">
        {announcement}
      </div>
      {text !== null && (
        <div
          className="toast"
          data-testid="toast"
          style={{
            position: 'fixed',
            right: 32,
            bottom: 32,
            maxWidth: 380,
            display: 'flex',
            gap: 10,
            alignItems: 'flex-start',
            padding: '12px 16px',
            background: 'var(--surface-base)',
            borderRadius: 'var(--radius-xl)',
            boxShadow: 'var(--shadow-lg)',
            border: '1px solid var(--border-subtle)',
            animation: 'fadeIn var(--duration-slow)',
            zIndex: 'var(--z-modal)' as unknown as number,
          }}
        >
          <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true" style={{ color: 'var(--primary-500)', flex: 'none' }}>
            <circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" strokeWidth="2" />
            <path d="M12 11v6M12 7h.01" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
          </svg>
          <span>{text}</span>
        </div>
      )}
    </>
  );
}

export { visuallyHidden };
