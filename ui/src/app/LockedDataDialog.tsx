// Shown when the storage key cannot be had. The only way on is to delete the
// encrypted meeting data and start with a new key; the account stays.

import { useRef, useState } from 'react';

import { errorText } from '../lib/bridge';
import type { IdbLockedReason } from '../storage/bootstrap';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { dialogStyle, overlayStyle } from './slots';

export const CONFIRM_WORD = 'VERWIJDER';

// "Typ VERWIJDER om te bevestigen:" with its field; data is wiped only
// while the field holds exactly the word.
export function ConfirmWordField(props: {
  id: string;
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  autoCapitalize?: string;
  errorId?: string;
}) {
  return (
    <>
      <label htmlFor={props.id}>
        Typ <strong>{CONFIRM_WORD}</strong> om te bevestigen:
      </label>
      <input
        id={props.id}
        autoComplete="off"
        spellCheck={false}
        autoCapitalize={props.autoCapitalize}
        value={props.value}
        disabled={props.disabled}
        aria-invalid={props.errorId ? true : undefined}
        aria-describedby={props.errorId}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </>
  );
}

export interface LockedDataDialogProps {
  reason: IdbLockedReason;
  detail?: string;
  onWipeConfirmed: () => Promise<void>;
}

export function LockedDataDialog({ reason, detail, onWipeConfirmed }: LockedDataDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [typed, setTyped] = useState('');
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState('');
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: () => {}, closeOnEscape: false });

  const missing = reason === 'key-missing-encrypted-data';
  const wipe = async () => {
    if (typed !== CONFIRM_WORD || running) return;
    setRunning(true);
    setFailure('');
    try {
      await onWipeConfirmed();
    } catch (error) {
      setFailure(errorText(error));
      setRunning(false);
    }
  };

  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby="locked-data-title"
        aria-describedby="locked-data-explanation"
        className="dialog"
        style={dialogStyle}
      >
        <h2 id="locked-data-title">
          {missing
            ? 'Uw vergaderdata is versleuteld maar de sleutel ontbreekt'
            : 'De versleutelingssleutel kan niet worden geladen'}
        </h2>
        <p id="locked-data-explanation">
          {missing
            ? 'Scribolant heeft versleutelde vergaderdata op deze computer gevonden, maar het sleutelbestand ontbreekt. Dit gebeurt bijvoorbeeld na een nieuwe installatie van het besturingssysteem of wanneer uw gebruikersprofiel is gewijzigd. Zonder de originele sleutel is deze data niet leesbaar.'
            : 'Het sleutelbestand kon op deze computer niet worden ontsleuteld. Dit wijst op een beschadigd gebruikersprofiel, een wijziging in uw gebruikersaccount, of knoeien met het bestand.'}
        </p>
        <div style={{ background: 'var(--warning-50)', color: 'var(--warning-700)', padding: 12, borderRadius: 'var(--radius-md)' }}>
          U kunt alleen doorgaan door alle versleutelde vergaderdata te verwijderen. Opnames, transcripten en notulen die
          onder de oude sleutel waren opgeslagen gaan definitief verloren. Uw account blijft behouden.
        </div>
        <ConfirmWordField
          id="wp6-locked-confirm"
          value={typed}
          onChange={setTyped}
          disabled={running}
          autoCapitalize="characters"
          errorId={failure ? 'locked-data-error' : undefined}
        />
        {failure && (
          <p role="alert" id="locked-data-error" style={{ color: 'var(--danger-600)' }}>
            Verwijderen mislukt: {failure}
          </p>
        )}
        {reason === 'key-unprotect-failed' && detail && (
          <p style={{ fontSize: 'var(--text-caption-size)' }}>Technisch detail: {detail}</p>
        )}
        <button type="button" className="button button-danger" disabled={typed !== CONFIRM_WORD || running} onClick={() => void wipe()}>
          {running ? 'Bezig met verwijderen…' : 'Verwijderen en doorgaan'}
        </button>
      </div>
    </div>
  );
}
