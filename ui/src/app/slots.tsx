// The overlay and frame styles every modal dialog of the page shares.

export const overlayStyle: React.CSSProperties = {
  position: 'fixed',
  inset: 0,
  display: 'grid',
  placeItems: 'center',
  padding: 'var(--space-6)',
  background: 'var(--surface-overlay)',
  zIndex: 'var(--z-modal)' as unknown as number,
};

export const dialogStyle: React.CSSProperties = {
  width: '100%',
  maxWidth: 520,
  maxHeight: '100%',
  overflow: 'auto',
  background: 'var(--surface-base)',
  padding: 24,
  borderRadius: 'var(--radius-xl)',
  boxShadow: 'var(--shadow-xl)',
};
