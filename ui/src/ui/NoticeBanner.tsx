// A lasting condition shown as a strip above the page.

import type { ReactNode } from 'react';

import { visuallyHidden } from './toast';

export type Severity = 'info' | 'warning' | 'danger';

const COLOURS: Record<Severity, { bg: string; text: string; border: string; button: string }> = {
  info: { bg: 'var(--primary-50)', text: 'var(--primary-700)', border: 'var(--primary-200)', button: 'var(--primary-600)' },
  warning: { bg: 'var(--warning-50)', text: 'var(--warning-700)', border: 'var(--warning-500)', button: 'var(--warning-700)' },
  danger: { bg: 'var(--danger-50)', text: 'var(--danger-900)', border: 'var(--danger-600)', button: 'var(--danger-600)' },
};

export interface NoticeBannerProps {
  severity: Severity;
  icon?: ReactNode;
  text: ReactNode;
  action?: { label: ReactNode; onClick: () => void; disabled?: boolean; busy?: boolean; ariaLabel?: string };
  onDismiss?: () => void;
  announcement?: string;
  politeness?: 'polite' | 'assertive';
}

export function NoticeBanner({ severity, icon, text, action, onDismiss, announcement, politeness }: NoticeBannerProps) {
  const c = COLOURS[severity];
  const assertive = politeness === 'assertive' || (politeness === undefined && severity === 'danger');
  const inactive = !!action && (action.disabled || action.busy);
  return (
    <div
      className="notice-banner"
      style={{
        display: 'flex',
        alignItems: 'center',
        gap: 12,
        margin: '0 auto 12px',
        padding: '10px 16px',
        background: c.bg,
        color: c.text,
        border: `1px solid ${c.border}`,
        borderRadius: 'var(--radius-lg)',
      }}
    >
      {icon && <span aria-hidden="true">{icon}</span>}
      <span style={{ flex: 1 }}>{text}</span>
      {action && (
        <button
          type="button"
          onClick={action.onClick}
          disabled={action.disabled || action.busy}
          aria-busy={action.busy || undefined}
          aria-label={action.ariaLabel}
          style={{
            background: c.button,
            color: 'var(--text-on-primary)',
            border: 'none',
            borderRadius: 'var(--radius-md)',
            padding: '6px 12px',
            opacity: inactive ? 0.6 : 1,
            cursor: inactive ? 'not-allowed' : 'pointer',
          }}
        >
          {action.label}
        </button>
      )}
      {onDismiss && (
        <button type="button" onClick={onDismiss} aria-label="Sluiten" style={{ background: 'none', border: 'none', color: c.text }}>
          ×
        </button>
      )}
      {announcement !== undefined && (
        <div role={assertive ? 'alert' : 'status'} aria-live={assertive ? 'assertive' : 'polite'} style={visuallyHidden}>
          {announcement}
        </div>
      )}
    </div>
  );
}
