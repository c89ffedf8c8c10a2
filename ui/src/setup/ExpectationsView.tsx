// What the user can expect of this machine: its processing level, a speed
// label and typical processing times for two meeting lengths.

import { Spinner } from './HardwareGate';
import { FOOTNOTES, type Expectations, type MeetingTimes } from './expectations';
import { Icon } from '../ui/icons';

export function levelColour(level: number): string {
  if (level >= 4) return 'var(--primary-500)';
  if (level >= 1) return 'var(--accent-400)';
  return 'var(--danger-600)';
}

function TimesBlock({ title, times }: { title: string; times: MeetingTimes }) {
  return (
    <div style={{ flex: 1, minWidth: 0 }}>
      <h3 style={{ fontSize: 'var(--text-body-size)', margin: '0 0 8px' }}>{title}</h3>
      <dl style={{ margin: 0 }}>
        {(
          [
            ['Transcript met sprekers', times.transcript],
            ['Notulen', times.minutes],
          ] as const
        ).map(([label, value]) => (
          <div key={label} style={{ display: 'flex', justifyContent: 'space-between', gap: 12, padding: '4px 0' }}>
            <dt style={{ color: 'var(--text-secondary)' }}>{label}</dt>
            <dd style={{ margin: 0, fontWeight: 600 }}>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

export function ExpectationsView({ expectations }: { expectations?: Expectations | null }) {
  if (!expectations)
    return (
      <div role="status" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12, padding: 24 }}>
        <Spinner />
        <p style={{ margin: 0, color: 'var(--text-secondary)' }}>Hardware analyseren...</p>
      </div>
    );
  const { config, level } = expectations;
  const colour = levelColour(level);
  return (
    <div data-testid="expectations" data-level={level} style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
      <div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10, fontSize: 'var(--text-subheading-size)', fontWeight: 600 }}>
          <Icon name={level >= 4 ? 'lightning' : 'laptop'} size={20} color={colour} />
          <span>{config.label}</span>
        </div>
        {expectations.hardwareDetail !== '' && (
          <p style={{ margin: '4px 0 0', color: 'var(--text-secondary)' }}>{expectations.hardwareDetail}</p>
        )}
      </div>
      <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
        <span role="img" aria-label={`${config.filledDots} van 5`} style={{ display: 'flex', gap: 6 }}>
          {[0, 1, 2, 3, 4].map((i) => (
            <span
              key={i}
              data-filled={i < config.filledDots}
              style={{
                width: 12,
                height: 12,
                borderRadius: '50%',
                background: i < config.filledDots ? colour : 'var(--neutral-200)',
              }}
            />
          ))}
        </span>
        {config.speedLabel && <span style={{ fontWeight: 600, color: colour }}>{config.speedLabel}</span>}
      </div>
      {expectations.lowRam && (
        <div
          role="alert"
          style={{ padding: 12, borderRadius: 'var(--radius-md)', background: 'var(--danger-50)', color: 'var(--danger-900)', border: '1px solid var(--danger-600)' }}
        >
          <strong>{expectations.lowRam.title}</strong>
          <p style={{ margin: '4px 0 0' }}>{expectations.lowRam.text}</p>
        </div>
      )}
      {config.times && (
        <div className="card-flat" style={{ display: 'flex', gap: 24, padding: 16 }}>
          <TimesBlock title="Voor een vergadering van 20 minuten" times={config.times.short} />
          <TimesBlock title="Voor een vergadering van 1 uur" times={config.times.hour} />
        </div>
      )}
      {(expectations.text || expectations.tip) && (
        <div style={{ padding: 12, borderRadius: 'var(--radius-md)', background: 'var(--surface-subtle)' }}>
          {expectations.text && <p style={{ margin: 0 }}>{expectations.text}</p>}
          {expectations.tip && <p style={{ margin: expectations.text ? '8px 0 0' : 0 }}>{expectations.tip}</p>}
        </div>
      )}
      {config.times &&
        FOOTNOTES.map((note) => (
          <p key={note} style={{ margin: 0, fontStyle: 'italic', fontSize: 'var(--text-caption-size)', color: 'var(--text-tertiary)' }}>
            {note}
          </p>
        ))}
    </div>
  );
}
