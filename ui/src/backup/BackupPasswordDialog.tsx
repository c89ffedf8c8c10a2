// The password of a backup: chosen (with its rules and a confirmation) when
// exporting, entered when restoring.

import { useRef, useState, type FormEvent, type RefObject } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { meetsAllPasswordRequirements } from '../auth/client';
import { PasswordRequirementsChecklist } from '../auth/PasswordRequirementsChecklist';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';

export interface BackupPasswordDialogProps {
  mode: 'export' | 'import';
  open: boolean;
  onSubmit: (password: string) => void;
  onCancel: () => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
  skippedNoTranscript?: number;
}

export function BackupPasswordDialog(props: BackupPasswordDialogProps) {
  if (!props.open) return null;
  return <OpenDialog {...props} />;
}

function OpenDialog({ mode, onSubmit, onCancel, returnFocusRef, skippedNoTranscript = 0 }: BackupPasswordDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [confirmLeft, setConfirmLeft] = useState(false);
  const [show, setShow] = useState({ password: false, confirm: false });
  const exporting = mode === 'export';

  const clear = () => {
    setPassword('');
    setConfirm('');
    setConfirmLeft(false);
    setShow({ password: false, confirm: false });
  };
  const cancel = () => {
    clear();
    onCancel();
  };
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: cancel, returnFocusRef });

  const canSubmit = exporting
    ? meetsAllPasswordRequirements(password) && confirm !== '' && confirm === password
    : password !== '';
  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (!canSubmit) return;
    const chosen = password;
    clear();
    onSubmit(chosen);
  };
  const mismatch = confirmLeft && confirm !== '' && confirm !== password;

  const toggle = (field: 'password' | 'confirm') => (
    <button type="button" className="link-button" onClick={() => setShow((s) => ({ ...s, [field]: !s[field] }))}>
      {show[field] ? 'Wachtwoord verbergen' : 'Wachtwoord tonen'}
    </button>
  );

  return (
    <div className="dialog-overlay" style={overlayStyle} onMouseDown={(e) => e.target === e.currentTarget && cancel()}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="backup-password-title" className="dialog" style={dialogStyle}>
        <form className="form-stack" onSubmit={submit} noValidate>
          <h2 id="backup-password-title">{exporting ? 'Back-up beveiligen met wachtwoord' : 'Back-up herstellen'}</h2>
          <p>
            {exporting
              ? 'Kies een wachtwoord om deze back-up te versleutelen. U heeft dit wachtwoord nodig om de back-up later te herstellen — ook op een andere computer.'
              : 'Voer het wachtwoord in waarmee het gekozen back-upbestand is versleuteld.'}
          </p>
          {exporting && skippedNoTranscript > 0 && (
            <p className="backup-skipped-notice">
              {skippedNoTranscript} {skippedNoTranscript === 1 ? 'gesprek' : 'gesprekken'} zonder transcript overgeslagen —
              exporteer met audio-opnames om deze mee te nemen.
            </p>
          )}
          <label htmlFor="backup-password">{exporting ? 'Back-upwachtwoord' : 'Wachtwoord'}</label>
          <input
            id="backup-password"
            type={show.password ? 'text' : 'password'}
            autoComplete={exporting ? 'new-password' : 'current-password'}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          {toggle('password')}
          {exporting && (
            <>
              <PasswordRequirementsChecklist password={password} />
              <label htmlFor="backup-password-confirm">Wachtwoord bevestigen</label>
              <input
                id="backup-password-confirm"
                type={show.confirm ? 'text' : 'password'}
                autoComplete="new-password"
                value={confirm}
                aria-invalid={mismatch || undefined}
                aria-describedby={mismatch ? 'backup-password-mismatch' : undefined}
                onChange={(e) => setConfirm(e.target.value)}
                onBlur={() => setConfirmLeft(true)}
              />
              {toggle('confirm')}
              {mismatch && (
                <p id="backup-password-mismatch" role="alert" style={{ color: 'var(--danger-600)' }}>
                  Wachtwoorden komen niet overeen
                </p>
              )}
              <div className="warning-box" style={{ background: 'var(--warning-50)', padding: 12, borderRadius: 'var(--radius-md)' }}>
                <strong>Let op:</strong> bewaar dit wachtwoord zorgvuldig. Als u het kwijtraakt, kan de back-up niet meer
                worden hersteld — ook niet door Scribolant. Er is geen herstelmogelijkheid.
              </div>
            </>
          )}
          <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
            <button type="button" className="button button-secondary" onClick={cancel}>
              Annuleren
            </button>
            <button type="submit" className="button button-primary" disabled={!canSubmit}>
              {exporting ? 'Back-up versleutelen en opslaan' : 'Herstellen'}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
