// The page's shared layout pieces: a card, a section (heading, description,
// card), a field row (label and description on the left, the control on the
// right) and an on/off switch. Their spacing lives in styles/layout.css, on
// the --space-* grid, so screens do not carry their own padding numbers.

import type { HTMLAttributes, ReactNode } from 'react';

type DivProps = HTMLAttributes<HTMLDivElement>;

export function Card({ className, tone, children, ...rest }: DivProps & { tone?: 'plain' | 'danger' | 'warning' | 'primary' }) {
  return (
    <div className={['card', tone && tone !== 'plain' ? `card-${tone}` : '', className].filter(Boolean).join(' ')} {...rest}>
      {children}
    </div>
  );
}

export interface SectionProps {
  id: string;
  title: ReactNode;
  description?: ReactNode;
  // The id of the heading; the section is labelled by it.
  headingId?: string;
  className?: string;
  children: ReactNode;
}

// A titled block of a screen: the heading and its one-line description above
// a card that holds the rows.
export function Section({ id, title, description, headingId = `settings-${id}-heading`, className, children }: SectionProps) {
  return (
    <section className={['page-section', className].filter(Boolean).join(' ')} aria-labelledby={headingId} data-section={id}>
      <h2 id={headingId} className="page-section-title">
        {title}
      </h2>
      {description && <p className="page-section-description">{description}</p>}
      <Card className="page-section-card">{children}</Card>
    </section>
  );
}

export interface FieldRowProps {
  label: ReactNode;
  labelId?: string;
  // The element the label names, when it is a form field.
  htmlFor?: string;
  description?: ReactNode;
  descriptionId?: string;
  // The control on the right (a switch, a button, a select).
  control?: ReactNode;
  className?: string;
  children?: ReactNode;
}

export function FieldRow({ label, labelId, htmlFor, description, descriptionId, control, className, children }: FieldRowProps) {
  return (
    <div className={['field-row', className].filter(Boolean).join(' ')}>
      <div className="field-row-text">
        {htmlFor ? (
          <label id={labelId} htmlFor={htmlFor} className="field-row-label">
            {label}
          </label>
        ) : (
          <div id={labelId} className="field-row-label">
            {label}
          </div>
        )}
        {description !== undefined && (
          <div id={descriptionId} className="field-row-description">
            {description}
          </div>
        )}
        {children}
      </div>
      {control !== undefined && <div className="field-row-control">{control}</div>}
    </div>
  );
}

export interface SwitchProps {
  checked: boolean;
  onChange: () => void;
  disabled?: boolean;
  labelledBy?: string;
  describedBy?: string;
  label?: string;
}

// An on/off switch: a button with the switch role, drawn as a track and a
// knob, with "Aan" or "Uit" beside it.
export function Switch({ checked, onChange, disabled, labelledBy, describedBy, label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      className="switch"
      aria-checked={checked}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      aria-label={labelledBy ? undefined : label}
      disabled={disabled}
      onClick={onChange}
    >
      <span className="switch-track" aria-hidden="true">
        <span className="switch-knob" />
      </span>
      <span className="switch-text">{checked ? 'Aan' : 'Uit'}</span>
    </button>
  );
}

// A thin determinate progress bar with its accessible name.
export function ProgressBar({ label, percent }: { label: string; percent: number }) {
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      style={{ height: 4, background: 'var(--neutral-200)' }}
    >
      <div style={{ width: `${percent}%`, height: '100%', background: 'var(--primary-600)' }} />
    </div>
  );
}
