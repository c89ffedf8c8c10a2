import { passwordRequirements } from './client';
import { Icon } from '../ui/icons';

// The list shows once the user types; before that it keeps its place
// (invisible), so the fields and buttons below do not move at the first key.
export function PasswordRequirementsChecklist({ password }: { password: string }) {
  const shown = password !== '';
  return (
    <div
      className="password-checklist"
      aria-hidden={!shown}
      style={{ fontSize: 'var(--text-caption-size)', marginTop: 6, visibility: shown ? 'visible' : 'hidden' }}
    >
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
