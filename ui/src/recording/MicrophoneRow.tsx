// The settings row "Microfoon": the system default (named after the device
// behind it) or one of the real microphones. The choice is stored at once;
// a stored device that is gone is forgotten and said so.

import { useEffect, useState } from 'react';

import {
  listPhysicalMicrophones,
  readPreferredMicrophone,
  resolveDefaultMicrophone,
  settingsSelection,
  storePreferredMicrophone,
  type MediaLike,
  type PhysicalMicrophone,
} from './microphones';
import { Select } from '../ui/controls';

export const MISSING_MICROPHONE_TEXT =
  'De eerder geselecteerde microfoon is niet beschikbaar. De standaard systeemmicrofoon wordt gebruikt.';

export function MicrophoneRow({ devices }: { devices?: MediaLike }) {
  const [list, setList] = useState<PhysicalMicrophone[] | null>(null);
  const [defaultLabel, setDefaultLabel] = useState<string | null>(null);
  const [selected, setSelected] = useState('default');
  const [status, setStatus] = useState('');

  useEffect(() => {
    let live = true;
    void Promise.all([listPhysicalMicrophones(devices), resolveDefaultMicrophone(devices)]).then(([found, behindDefault]) => {
      if (!live) return;
      const choice = settingsSelection(readPreferredMicrophone(), found);
      if (choice.missing) {
        storePreferredMicrophone(null);
        setStatus(MISSING_MICROPHONE_TEXT);
      }
      setSelected(choice.selected);
      setDefaultLabel(behindDefault?.label ?? null);
      setList(found);
    });
    return () => {
      live = false;
    };
    // The devices are read once when the screen opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const choose = (deviceId: string) => {
    setSelected(deviceId);
    storePreferredMicrophone(deviceId === 'default' ? null : deviceId);
    if (deviceId !== 'default') setStatus('');
  };

  return (
    <div className="settings-row field-row" data-testid="microphone-row">
      <label htmlFor="settings-microphone" className="field-row-label">
        Microfoon
      </label>
      <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'flex-end', gap: 'var(--space-1)' }}>
        {list === null ? (
          <span>Laden...</span>
        ) : (
          <Select
            id="settings-microphone"
            style={{ width: 280 }}
            value={selected}
            onChange={choose}
            options={[
              { value: 'default', label: defaultLabel ? `Systeem standaard (${defaultLabel})` : 'Systeem standaard' },
              ...list.map((m) => ({ value: m.deviceId, label: m.label })),
            ]}
          />
        )}
        {status && (
          <span role="status" style={{ color: 'var(--warning-900)' }}>
            {status}
          </span>
        )}
      </div>
    </div>
  );
}
