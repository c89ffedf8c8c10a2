// The device menu of the recording screen: the current microphone on a
// button, a menu of the real microphones above it, and the input meter.

import { useEffect, useRef, useState } from 'react';

import { useDismiss, within } from '../ui/useDismiss';
import { friendlyMicrophoneName, microphoneKindHint } from './levels';
import { meterSegments, menuKeyTarget } from './micState';
import type { PhysicalMicrophone } from './microphones';
import { Icon } from '../ui/icons';

export function InputMeter({ level }: { level: number }) {
  const { fills, active } = meterSegments(level);
  const value = Math.round(Math.min(1, Math.max(0, level || 0)) * 100);
  return (
    <div role="meter" aria-label="Ingangsniveau" aria-valuemin={0} aria-valuemax={100} aria-valuenow={value} style={{ display: 'flex', gap: 2 }}>
      {fills.map((fill, i) => (
        <span
          key={i}
          data-fill={fill}
          style={{
            width: 8,
            height: 10,
            borderRadius: 2,
            background: `linear-gradient(to right, ${active ? 'var(--primary-600, #2563eb)' : 'var(--gray-400, #9ca3af)'} ${fill * 100}%, var(--gray-200, #e5e7eb) ${fill * 100}%)`,
          }}
        />
      ))}
    </div>
  );
}

export interface MicrophoneMenuProps {
  devices: PhysicalMicrophone[];
  current: string;
  disabled: boolean;
  switching: boolean;
  level: number;
  onChoose: (deviceId: string) => void;
}

export function MicrophoneMenu({ devices, current, disabled, switching, level, onChoose }: MicrophoneMenuProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const items = useRef<Array<HTMLButtonElement | null>>([]);
  const currentEntry = devices.find((d) => d.deviceId === current);
  const label = currentEntry?.label ?? '';

  // A finished switch or a disabled selector closes the menu.
  useEffect(() => {
    if (disabled || switching) setOpen(false);
  }, [disabled, switching]);

  useEffect(() => {
    if (!open) return;
    const index = Math.max(0, devices.findIndex((d) => d.deviceId === current));
    items.current[index]?.focus();
    // Focus moves to the current item only when the menu opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  // Escape is the items' own key: it also gives the focus back to the button.
  useDismiss(open, (target) => within(menu)(target) || within(button)(target), () => setOpen(false), false);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };

  const onKey = (event: React.KeyboardEvent, index: number) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    const target = menuKeyTarget(event.key, index, devices.length);
    if (target !== null) {
      event.preventDefault();
      items.current[target]?.focus();
    }
  };

  return (
    <div className="microphone-selector" style={{ position: 'relative', display: 'inline-block' }}>
      <button
        ref={button}
        type="button"
        className="button button-secondary"
        title={label}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="microphone" size={16} />
        Microfoon: {switching ? 'Wisselen…' : currentEntry ? friendlyMicrophoneName(currentEntry.label) : 'Onbekende microfoon'}
        <Icon name="chevron-down" size={16} />
      </button>
      {open && (
        <div
          ref={menu}
          role="menu"
          aria-label="Microfoon"
          className="card"
          style={{ position: 'absolute', bottom: '100%', left: 0, minWidth: 280, zIndex: 20, padding: 8, background: 'var(--surface, #fff)' }}
        >
          <div style={{ fontWeight: 600, padding: '4px 8px' }}>Microfoon</div>
          {devices.map((device, index) => {
            const hint = microphoneKindHint(device.label);
            return (
              <button
                key={device.deviceId}
                ref={(el) => {
                  items.current[index] = el;
                }}
                type="button"
                role="menuitemradio"
                aria-checked={device.deviceId === current}
                onKeyDown={(e) => onKey(e, index)}
                onClick={() => {
                  if (device.deviceId === current) close();
                  else onChoose(device.deviceId);
                }}
                style={{ display: 'block', width: '100%', textAlign: 'left', padding: '6px 8px', background: 'none', border: 'none' }}
              >
                <Icon name={device.deviceId === current ? 'circle-selected' : 'circle-empty'} size={14} style={{ marginRight: 'var(--space-2)' }} />
                {friendlyMicrophoneName(device.label)}
                {hint && <span style={{ display: 'block', fontSize: '0.8em', opacity: 0.7 }}>{hint}</span>}
              </button>
            );
          })}
          <div style={{ borderTop: '1px solid var(--border-color, #e5e7eb)', marginTop: 4, padding: '6px 8px', display: 'flex', alignItems: 'center', gap: 8 }}>
            <span>Ingangsniveau</span>
            <InputMeter level={level} />
          </div>
        </div>
      )}
    </div>
  );
}
