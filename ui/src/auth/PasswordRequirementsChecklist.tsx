import { passwordRequirements } from './client';
import { Icon } from '../ui/icons';

// The list is there from the start, every rule still open: a hidden list
// would leave an empty band, a list appearing at the first key would move the
// fields and buttons below it.
export function PasswordRequirementsChecklist({ password }: { password: string }) {
  return (
    <div className="password-checklist" style={{ fontSize: 'var(--text-caption-size)', marginTop: 6 }}>
      <p style={{ margin: '0 0 4px' }}>Wachtwoord eisen:</p>
      <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
        {passwordRequirements.map((r) => {
          const met = r.test(password);
          return (
            <li key={r.id} data-met={met} style={{ color: met ? 'var(--success-600)' : 'var(--text-secondary)' }}>
              <Icon name={met ? 'check' : 'circle-empty'} size={14} style={{ marginRight: 'var(--space-1)' }} />
              {r.text}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// "Wachtwoorden komen niet overeen" under the confirmation. Its line is kept
// while it is empty: the note appears when the field loses focus, which is
// the moment the user presses the button below it.
export function MismatchNote({ id, shown }: { id: string; shown: boolean }) {
  return (
    <p id={shown ? id : undefined} style={{ color: 'var(--danger-600)', minHeight: '1.5em' }}>
      {shown ? 'Wachtwoorden komen niet overeen' : ''}
    </p>
  );
}
