// The set-up wizard's account step: the password that unlocks this device's
// meeting data. The wizard gives the e-mail address of the account to create.

import { useState, type FormEvent, type ReactNode } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { meetsAllPasswordRequirements, registerAccount } from './client';
import { MismatchNote, PasswordRequirementsChecklist } from './PasswordRequirementsChecklist';
import { Icon } from '../ui/icons';

const FAILED = 'Het instellen van uw wachtwoord is mislukt. Probeer het opnieuw.';

// `emailField`: the wizard's own field for the address, shown above the password.
// `stepText`: the wizard's "Stap n van m", shown beside the button.
export function VaultPasswordStep({
  email,
  onComplete,
  emailField,
  stepText,
}: {
  email: string;
  onComplete: () => void;
  emailField?: ReactNode;
  stepText?: string;
}) {
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [confirmTouched, setConfirmTouched] = useState(false);
  const [show, setShow] = useState({ password: false, confirm: false });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const canSubmit = meetsAllPasswordRequirements(password) && confirm !== '' && confirm === password && !busy;

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!canSubmit) return;
    const address = email.trim();
    if (address === '') {
      setError('Geen e-mailadres beschikbaar. Start de installatie opnieuw.');
      return;
    }
    setBusy(true);
    setError('');
    try {
      const result = await registerAccount(address, password, confirm);
      if (result.success) {
        logger.info('VaultPasswordStep', 'Local vault password set');
        onComplete();
      } else {
        setError(result.error || FAILED);
      }
    } catch (failure) {
      logger.error('VaultPasswordStep', 'Vault password submit failed', { error: errorText(failure) });
      setError(FAILED);
    } finally {
      setBusy(false);
    }
  };

  const toggle = (field: 'password' | 'confirm') => (
    <button type="button" className="link-button" onClick={() => setShow((s) => ({ ...s, [field]: !s[field] }))}>
      {show[field] ? 'Wachtwoord verbergen' : 'Wachtwoord tonen'}
    </button>
  );

  return (
    <form className="form-stack" onSubmit={submit} noValidate>
      <h2>Toegangswachtwoord instellen</h2>
      <p>
        Scribolant versleutelt al uw vergaderdata op dit apparaat. Stel een wachtwoord in om die opslag te ontgrendelen.
        Dit wachtwoord blijft op uw apparaat en wordt nooit verstuurd.
      </p>
      {emailField}
      <label htmlFor="vault-password">Wachtwoord</label>
      <input
        id="vault-password"
        type={show.password ? 'text' : 'password'}
        autoComplete="new-password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />
      {toggle('password')}
      <PasswordRequirementsChecklist password={password} />
      <label htmlFor="vault-confirm-password">Bevestig wachtwoord</label>
      <input
        id="vault-confirm-password"
        type={show.confirm ? 'text' : 'password'}
        autoComplete="new-password"
        value={confirm}
        onChange={(e) => setConfirm(e.target.value)}
        onBlur={() => setConfirmTouched(true)}
      />
      {toggle('confirm')}
      <MismatchNote id="vault-confirm-error" shown={confirmTouched && confirm !== '' && confirm !== password} />
      {error && <p role="alert" style={{ color: 'var(--danger-600)' }}>{error}</p>}
      <div className="wizard-footer">
        <span>{stepText}</span>
        <button type="submit" className="button button-primary" disabled={!canSubmit}>
          {busy ? (
            <>
              <Icon name="spinner" size={16} style={{ animation: 'spin 0.8s linear infinite' }} />
              Bezig...
            </>
          ) : (
            'Opslaan en doorgaan'
          )}
        </button>
      </div>
    </form>
  );
}
