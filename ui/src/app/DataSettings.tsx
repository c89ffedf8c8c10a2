// The retention control ("Privacy & AVG") and the wipe ("Gegevens") that the
// settings screen places.

import { useState } from 'react';

import { errorText } from '../lib/bridge';
import { wipeMeetingDataAndRekey } from '../storage/bootstrap';
import { RETENTION_KEY } from '../storage/retention';
import { readKey, writeKey } from '../ui/localStore';
import { CONFIRM_WORD, ConfirmWordField } from './LockedDataDialog';
import { FieldRow } from '../ui/layout';
import { Select } from '../ui/controls';

const PRESETS: { value: number; label: string }[] = [
  { value: 30, label: '30 dagen' },
  { value: 90, label: '90 dagen' },
  { value: 365, label: '1 jaar' },
  { value: 0, label: 'Onbeperkt' },
];
const CUSTOM = 'custom';
const MAX_DAYS = 3650;

function storedDays(): number {
  const text = readKey(RETENTION_KEY);
  if (text === null) return 365;
  const n = parseInt(text, 10);
  return Number.isFinite(n) ? n : 365;
}

export function RetentionControl() {
  const [days, setDays] = useState(storedDays);
  const [custom, setCustom] = useState(() => days > 0 && !PRESETS.some((p) => p.value === days));
  const [field, setField] = useState(String(days));

  const store = (value: number) => {
    writeKey(RETENTION_KEY, String(value));
    setDays(value);
    setField(String(value));
  };

  const choose = (choice: string) => {
    if (choice === CUSTOM) {
      setCustom(true);
      store(days > 0 ? days : 60);
      return;
    }
    setCustom(false);
    store(Number(choice));
  };

  const commit = () => {
    const n = Number(field);
    if (field.trim() === '' || !Number.isFinite(n) || n < 1) {
      setField(String(days));
      return;
    }
    store(Math.min(MAX_DAYS, Math.max(1, Math.round(n))));
  };

  const preset = PRESETS.find((p) => p.value === days);
  const label = !custom && preset ? preset.label : `${days} dagen`;
  return (
    <div className="retention-control form-column">
      <FieldRow
        label="Bewaartermijn"
        htmlFor="retention-select"
        control={
          <>
            <Select
              id="retention-select"
              style={{ width: 180 }}
              value={custom ? CUSTOM : String(days)}
              onChange={choose}
              options={[...PRESETS.map((p) => ({ value: String(p.value), label: p.label })), { value: CUSTOM, label: 'Aangepast' }]}
            />
            {custom && (
              <span style={{ display: 'inline-flex', alignItems: 'center', gap: 'var(--space-2)' }}>
                <input
                  style={{ width: 96 }}
                  type="number"
                  min={1}
                  max={MAX_DAYS}
                  aria-label="Aangepaste bewaartermijn in dagen"
                  value={field}
                  onChange={(e) => setField(e.target.value)}
                  onBlur={commit}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') commit();
                  }}
                />
                dagen
              </span>
            )}
          </>
        }
      />
      {days > 0 && (
        <p className="retention-note" style={{ color: 'var(--text-secondary)' }}>
          Vergaderingen ouder dan {label} worden automatisch verwijderd bij het starten van de app.
        </p>
      )}
    </div>
  );
}

export function WipeSection({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const [typed, setTyped] = useState('');
  const [running, setRunning] = useState(false);
  const [status, setStatus] = useState('');

  const wipe = async () => {
    if (typed !== CONFIRM_WORD || running) return;
    setRunning(true);
    try {
      await wipeMeetingDataAndRekey();
      reload();
    } catch (error) {
      setStatus(`Fout: ${errorText(error)}`);
      setRunning(false);
    }
  };

  return (
    <div className="wipe-section form-column">
      <p>Verwijder al uw vergaderdata op deze computer. Uw account blijft behouden.</p>
      <div role="note" style={{ background: 'var(--warning-50)', color: 'var(--warning-700)', padding: 12, borderRadius: 'var(--radius-md)' }}>
        Dit verwijdert al uw opnames, transcripten en notulen op deze computer. Deze actie kan niet ongedaan worden
        gemaakt. Maak eerst een backup als u uw gegevens wilt bewaren.
      </div>
      <ConfirmWordField
        id="d7b-wipe-confirm"
        value={typed}
        onChange={(value) => {
          setTyped(value);
          setStatus('');
        }}
      />
      <button type="button" className="button button-danger" disabled={typed !== CONFIRM_WORD || running} onClick={() => void wipe()}>
        {running ? 'Bezig met verwijderen…' : 'Verwijder alle vergaderdata'}
      </button>
      {status && <span style={{ color: 'var(--danger-600)' }}>{status}</span>}
    </div>
  );
}
