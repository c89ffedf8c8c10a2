// The sign-in screen: sign in, create the account, or reset the password
// through Windows Hello. Called back once after a successful sign-in or reset.

import { useEffect, useRef, useState, type FormEvent } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { readKey } from '../ui/localStore';
import {
  LAST_LOGIN_EMAIL_KEY,
  getAuthMethods,
  getCurrentUser,
  hasRegisteredUser,
  isHelloResetAvailable,
  isPasswordVerifiedOnce,
  meetsAllPasswordRequirements,
  registerAccount,
  resetPasswordWithWindowsHello,
  unlockWithPassword,
  unlockWithWindowsHello,
} from './client';
import { MismatchNote, PasswordRequirementsChecklist } from './PasswordRequirementsChecklist';
import { Icon } from '../ui/icons';

type Mode = 'login' | 'register' | 'recover';
export type HelloState = 'checking' | 'prompting' | 'succeeded' | 'idle' | 'cancelled' | 'failed' | 'unavailable';
type RecoverState = 'checking' | 'available' | 'unavailable' | 'failed';

const HELLO_TEXT: Record<Exclude<HelloState, 'unavailable'>, string> = {
  checking: 'Verifiëren met Windows Hello...',
  prompting: 'Verifiëren met Windows Hello...',
  succeeded: 'Identiteit geverifieerd. Een moment geduld...',
  idle: 'Verifieer uw identiteit met Windows Hello.',
  cancelled: 'Windows Hello verificatie is geannuleerd.',
  failed: 'Windows Hello verificatie is niet gelukt. Probeer het opnieuw.',
};

export const SUPPORT_ADDRESS = 'support@scribolant.nl';

function helloAddressFromStorage(): string | null {
  return readKey(LAST_LOGIN_EMAIL_KEY) || getCurrentUser()?.email || null;
}

export function UnlockScreen({ onUnlocked }: { onUnlocked: () => void | Promise<void> }) {
  const [mode, setMode] = useState<Mode | null>(null);
  const [hello, setHello] = useState<HelloState>('checking');
  const [helloAvailable, setHelloAvailable] = useState(false);
  const [helloAddress, setHelloAddress] = useState<string | null>(null);
  const [passwordChosen, setPasswordChosen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');

  const [loginEmail, setLoginEmail] = useState('');
  const [loginPassword, setLoginPassword] = useState('');
  const [regEmail, setRegEmail] = useState('');
  const [regPassword, setRegPassword] = useState('');
  const [regConfirm, setRegConfirm] = useState('');
  const [recPassword, setRecPassword] = useState('');
  const [recConfirm, setRecConfirm] = useState('');
  const [recover, setRecover] = useState<RecoverState>('checking');
  const [recoverNote, setRecoverNote] = useState('');

  // Raised whenever a pending Hello result must be dropped.
  const attempt = useRef(0);
  const done = useRef(false);
  const switchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    hasRegisteredUser().then((registered) => {
      if (live) setMode(registered ? 'login' : 'register');
    });
    return () => {
      live = false;
      if (switchTimer.current) clearTimeout(switchTimer.current);
    };
  }, []);

  useEffect(() => {
    if (mode !== 'login') {
      if (mode) setHello('unavailable');
      return;
    }
    let live = true;
    const address = helloAddressFromStorage();
    setHelloAddress(address);
    if (address) setLoginEmail(address);
    (async () => {
      const methods = await getAuthMethods();
      const verified = methods.windowsHello && address ? await isPasswordVerifiedOnce(address) : false;
      if (!live) return;
      setHelloAvailable(methods.windowsHello);
      setHello(methods.windowsHello && address && verified ? 'idle' : 'unavailable');
    })();
    return () => {
      live = false;
    };
  }, [mode]);

  const succeed = async () => {
    if (done.current) return;
    done.current = true;
    await onUnlocked();
  };

  const switchMode = (next: Mode) => {
    setError('');
    setSuccess('');
    setPasswordChosen(false);
    setHello('checking');
    attempt.current++;
    if (next === 'recover') {
      setRecPassword('');
      setRecConfirm('');
      setRecoverNote('');
      setRecover('checking');
      const address = helloAddress ?? (loginEmail.trim() || null);
      if (!address) setRecover('unavailable');
      else isHelloResetAvailable(address.toLowerCase()).then((ok) => setRecover(ok ? 'available' : 'unavailable'));
    }
    setMode(next);
  };

  const tryHello = async () => {
    if (!helloAddress) return;
    const mine = ++attempt.current;
    setHello('prompting');
    const result = await unlockWithWindowsHello(helloAddress);
    if (mine !== attempt.current || done.current) return;
    if (result.success) {
      setHello('succeeded');
      await succeed();
    } else {
      setHello(/geannuleerd/i.test(result.error ?? '') ? 'cancelled' : 'failed');
    }
  };

  const choosePassword = () => {
    attempt.current++;
    setPasswordChosen(true);
  };

  const chooseHello = () => {
    setPasswordChosen(false);
    setHello('checking');
    void tryHello();
  };

  const submitLogin = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError('');
    const result = await unlockWithPassword(loginEmail, loginPassword);
    setBusy(false);
    if (result.success) await succeed();
    else setError(result.error || 'Inloggen mislukt');
  };

  // Registered exactly as typed, like the wizard's account step: trimming
  // here would leave an edge blank that the sign-in form (which sends what
  // is typed) never matches.
  const regMatches = regPassword === regConfirm;
  const canRegister =
    regEmail.trim() !== '' && regPassword !== '' && regConfirm !== '' && meetsAllPasswordRequirements(regPassword) && regMatches && !busy;

  const submitRegister = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (!meetsAllPasswordRequirements(regPassword)) return setError('Wachtwoord voldoet niet aan alle eisen');
    if (!regMatches) return setError('Wachtwoorden komen niet overeen');
    setBusy(true);
    setError('');
    const result = await registerAccount(regEmail, regPassword, regConfirm);
    setBusy(false);
    if (!result.success) return setError(result.error || 'Registratie mislukt');
    setSuccess('Account succesvol aangemaakt! U kunt nu inloggen.');
    setRegEmail('');
    setRegPassword('');
    setRegConfirm('');
    switchTimer.current = setTimeout(() => {
      setPasswordChosen(false);
      setHello('checking');
      setMode('login');
    }, 3000);
  };

  const recMatches = recPassword === recConfirm;
  const canReset = meetsAllPasswordRequirements(recPassword) && recConfirm !== '' && recMatches && !busy;

  const submitRecover = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (!meetsAllPasswordRequirements(recPassword)) return setError('Wachtwoord voldoet niet aan alle eisen');
    if (!recMatches) return setError('Wachtwoorden komen niet overeen');
    const address = helloAddress ?? loginEmail.trim();
    setBusy(true);
    setError('');
    const result = await resetPasswordWithWindowsHello(address, recPassword);
    setBusy(false);
    if (!result.success) {
      if (/zelfservice-herstel is niet beschikbaar/i.test(result.error ?? '')) setRecover('unavailable');
      else setRecover('failed');
      return;
    }
    try {
      done.current = true;
      await onUnlocked();
    } catch (failure) {
      logger.error('UnlockScreen', 'Post-reset app open failed', { error: errorText(failure) });
      setRecoverNote(
        'Uw wachtwoord is opnieuw ingesteld, maar Scribolant kon niet worden geopend. Sluit de app en meld u opnieuw aan.',
      );
    }
  };

  const edit = (setter: (value: string) => void) => (event: { target: { value: string } }) => {
    setter(event.target.value);
    setError('');
  };

  if (mode === null)
    return (
      <main className="unlock-screen full-window full-window-centred">
        <p>Scribolant wordt geladen...</p>
      </main>
    );

  const showHelloPanel = mode === 'login' && !passwordChosen && hello !== 'unavailable';
  const title = mode === 'login' ? 'Log in bij Scribolant' : mode === 'register' ? 'Nieuw account' : 'Wachtwoord opnieuw instellen';
  const subtitle =
    mode === 'login'
      ? showHelloPanel
        ? 'Verifieer uw identiteit met Windows Hello.'
        : 'Vul hieronder uw e-mailadres en uw eerder gekozen wachtwoord in.'
      : mode === 'register'
        ? 'Vul hieronder uw e-mailadres en een zelfgekozen wachtwoord in.'
        : null;

  return (
    <main className="unlock-screen full-window full-window-centred">
      <section style={cardStyle}>
        <h1 style={{ fontSize: 'var(--text-heading-size)', marginTop: 0 }}>{title}</h1>
        {subtitle && <p style={{ color: 'var(--text-secondary)' }}>{subtitle}</p>}
        <div role="status">{success && <p className="success-box">{success}</p>}</div>
        <div role="alert" id="unlock-error">
          {error && <p style={{ color: 'var(--danger-600)' }}>{error}</p>}
        </div>

        {showHelloPanel && (
          <div className="hello-panel">
            <Icon name="fingerprint" size={40} color={hello === 'cancelled' || hello === 'failed' ? 'var(--danger-600)' : 'var(--primary-600)'} />
            <p>{HELLO_TEXT[hello as Exclude<HelloState, 'unavailable'>]}</p>
            {hello === 'idle' && (
              <button type="button" className="button button-primary" onClick={() => void tryHello()}>
                Inloggen met Windows Hello
              </button>
            )}
            {(hello === 'cancelled' || hello === 'failed') && (
              <button type="button" className="button button-primary" onClick={() => void tryHello()}>
                Probeer opnieuw met Windows Hello
              </button>
            )}
            <button type="button" className="link-button" onClick={choosePassword}>
              Inloggen met wachtwoord
            </button>
          </div>
        )}

        {mode === 'login' && !showHelloPanel && (
          <form onSubmit={submitLogin} className="form-stack" noValidate>
            <label htmlFor="unlock-login-email">E-mailadres</label>
            <input
              id="unlock-login-email"
              type="email"
              autoComplete="username"
              value={loginEmail}
              onChange={edit(setLoginEmail)}
              aria-describedby={error ? 'unlock-error' : undefined}
            />
            <label htmlFor="unlock-login-password">Wachtwoord</label>
            <input
              id="unlock-login-password"
              type="password"
              autoComplete="current-password"
              autoFocus
              value={loginPassword}
              onChange={edit(setLoginPassword)}
              aria-describedby={error ? 'unlock-error' : undefined}
            />
            <button type="button" className="link-button" onClick={() => switchMode('recover')}>
              Wachtwoord vergeten?
            </button>
            <button type="submit" className="button button-primary" disabled={busy || loginEmail === '' || loginPassword === ''}>
              {busy ? 'Aanmelden...' : 'Inloggen'}
            </button>
            {helloAvailable && helloAddress && hello !== 'unavailable' && (
              <button type="button" className="link-button" onClick={chooseHello}>
                Inloggen met Windows Hello
              </button>
            )}
            <button type="button" className="link-button" onClick={() => switchMode('register')}>
              Nog geen account? Registreer u hier
            </button>
          </form>
        )}

        {mode === 'register' && (
          <form onSubmit={submitRegister} className="form-stack" noValidate>
            <label htmlFor="unlock-register-email">E-mailadres</label>
            <input id="unlock-register-email" type="email" autoComplete="username" value={regEmail} onChange={edit(setRegEmail)} />
            <NewPasswordFields
              idPrefix="unlock-register"
              labels={['Wachtwoord', 'Bevestig wachtwoord']}
              password={regPassword}
              confirm={regConfirm}
              onPassword={edit(setRegPassword)}
              onConfirm={edit(setRegConfirm)}
            />
            <button type="submit" className="button button-primary" disabled={!canRegister}>
              {busy ? 'Account aanmaken...' : 'Account aanmaken'}
            </button>
            <button type="button" className="link-button" onClick={() => switchMode('login')}>
              Al een account? Log hier in
            </button>
          </form>
        )}

        {mode === 'recover' && (
          <div className="recover-view">
            {recover === 'checking' && <p>Beschikbaarheid controleren…</p>}
            {recover === 'unavailable' && (
              <p>
                Zelfservice-herstel van uw wachtwoord is alleen mogelijk wanneer Windows Hello op dit apparaat aan uw
                Scribolant-account is gekoppeld. Dat is hier niet het geval, daarom kunt u uw wachtwoord niet zelf opnieuw
                instellen. Uw opgeslagen gegevens blijven onveranderd en veilig versleuteld. Neem contact op met{' '}
                {SUPPORT_ADDRESS} als u hulp nodig heeft.
              </p>
            )}
            {recover === 'failed' && (
              <>
                <p>Windows Hello-verificatie is mislukt of geannuleerd. Uw wachtwoord is niet gewijzigd.</p>
                <button type="button" className="button button-secondary" onClick={() => setRecover('available')}>
                  Probeer opnieuw
                </button>
              </>
            )}
            {recover === 'available' && (
              <form onSubmit={submitRecover} className="form-stack" noValidate>
                <p>
                  U kunt uw wachtwoord opnieuw instellen door uw identiteit te bevestigen met Windows Hello. Stel hieronder
                  een nieuw wachtwoord in — uw opgeslagen gesprekken en gegevens blijven volledig behouden.
                </p>
                <NewPasswordFields
                  idPrefix="unlock-recover"
                  labels={['Nieuw wachtwoord', 'Bevestig nieuw wachtwoord']}
                  password={recPassword}
                  confirm={recConfirm}
                  onPassword={edit(setRecPassword)}
                  onConfirm={edit(setRecConfirm)}
                  autoFocus
                />
                <button type="submit" className="button button-primary" disabled={!canReset}>
                  {busy ? 'Verifiëren met Windows Hello…' : 'Verifiëren met Windows Hello en wachtwoord instellen'}
                </button>
              </form>
            )}
            {recoverNote && <p role="alert">{recoverNote}</p>}
            <button type="button" className="link-button" onClick={() => switchMode('login')}>
              Terug naar inloggen
            </button>
          </div>
        )}
      </section>
    </main>
  );
}

// A new password with its requirements, its confirmation and the live
// mismatch note (exact comparison).
function NewPasswordFields(props: {
  idPrefix: string;
  labels: [string, string];
  password: string;
  confirm: string;
  onPassword: (event: { target: { value: string } }) => void;
  onConfirm: (event: { target: { value: string } }) => void;
  autoFocus?: boolean;
}) {
  const { idPrefix, labels, password, confirm } = props;
  return (
    <>
      <label htmlFor={`${idPrefix}-password`}>{labels[0]}</label>
      <input
        id={`${idPrefix}-password`}
        type="password"
        autoComplete="new-password"
        autoFocus={props.autoFocus}
        value={password}
        onChange={props.onPassword}
      />
      <PasswordRequirementsChecklist password={password} />
      <label htmlFor={`${idPrefix}-confirm`}>{labels[1]}</label>
      <input id={`${idPrefix}-confirm`} type="password" autoComplete="new-password" value={confirm} onChange={props.onConfirm} />
      <MismatchNote id={`${idPrefix}-mismatch`} shown={confirm !== '' && confirm !== password} />
    </>
  );
}

const cardStyle: React.CSSProperties = {
  width: 420,
  display: 'flex',
  flexDirection: 'column',
  gap: 8,
  background: 'var(--surface-base)',
  padding: 32,
  borderRadius: 'var(--radius-xl)',
  boxShadow: 'var(--shadow-lg)',
};
