import { passwordRequirements } from './client';
import { Icon } from '../ui/icons';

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
