// Places where screens of later versions plug into the frame. Until a
// screen is there, its place says so plainly.

import { useRef } from 'react';

import { useDialogFocusTrap } from '../ui/DialogFocusTrap';

export const UNAVAILABLE_TEXT = 'Deze pagina is in deze versie nog niet beschikbaar.';

export function UnavailablePage({ name }: { name: string }) {
  return (
    <section className="unavailable-page" data-slot={name} style={{ padding: 32 }}>
      <p>{UNAVAILABLE_TEXT}</p>
    </section>
  );
}

// A dialog that is not there yet; it only closes.
export function UnavailableDialog({ name, onClose }: { name: string; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose });
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div ref={ref} role="dialog" aria-modal="true" data-slot={name} className="dialog" style={dialogStyle}>
        <p>{UNAVAILABLE_TEXT}</p>
        <button type="button" className="button button-secondary" onClick={onClose}>
          Sluiten
        </button>
      </div>
    </div>
  );
}

export const overlayStyle: React.CSSProperties = {
  position: 'fixed',
  inset: 0,
  display: 'grid',
  placeItems: 'center',
  background: 'var(--surface-overlay)',
  zIndex: 'var(--z-modal)' as unknown as number,
};

export const dialogStyle: React.CSSProperties = {
  maxWidth: 520,
  background: 'var(--surface-base)',
  padding: 24,
  borderRadius: 'var(--radius-xl)',
  boxShadow: 'var(--shadow-xl)',
};
