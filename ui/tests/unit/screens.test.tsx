// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useRef, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { chooseOption, optionLabels, selectedValue } from './selectControl';
import { LockedDataDialog } from '../../src/app/LockedDataDialog';
import { RetentionControl, WipeSection } from '../../src/app/DataSettings';
import { signOut } from '../../src/app/Frame';
import { isAuthExpiredError } from '../../src/auth/client';
import { UnlockScreen } from '../../src/auth/UnlockScreen';
import { VaultPasswordStep } from '../../src/auth/VaultPasswordStep';
import { useDialogFocusTrap } from '../../src/ui/DialogFocusTrap';
import { showToast, ToastHost } from '../../src/ui/toast';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Dialog({ name, children, onClose }: { name: string; children?: React.ReactNode; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose });
  return (
    <div ref={ref} role="dialog" aria-label={name}>
      <button type="button">{`${name} ok`}</button>
      {children}
    </div>
  );
}

function TwoDialogs() {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOuter(true)}>
        open outer
      </button>
      {outer && (
        <Dialog name="outer" onClose={() => setOuter(false)}>
          <button type="button" onClick={() => setInner(true)}>
            open inner
          </button>
          {inner && <Dialog name="inner" onClose={() => setInner(false)} />}
        </Dialog>
      )}
    </>
  );
}

describe('shared frame helpers', () => {
  it('Escape closes only the top dialog, and focus returns to the element that opened it', async () => {
    render(<TwoDialogs />);
    const openOuter = screen.getByText('open outer');
    openOuter.focus();
    fireEvent.click(openOuter);
    const openInner = screen.getByText('open inner');
    openInner.focus();
    fireEvent.click(openInner);
    await waitFor(() => expect(document.activeElement?.textContent).toBe('inner ok'));

    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'inner' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'outer' })).toBeTruthy();
    expect(document.activeElement).toBe(openInner);

    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(openOuter);
  });

  it('focus already inside the dialog when it opens stays there', async () => {
    const frames: FrameRequestCallback[] = [];
    const raf = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((run) => frames.push(run));
    render(<Dialog name="d" onClose={() => {}}><input aria-label="second field" /></Dialog>);
    const second = screen.getByLabelText('second field');
    second.focus();
    act(() => frames.forEach((run) => run(0)));
    expect(document.activeElement).toBe(second);
    raf.mockRestore();
  });

  it('Tab cycles inside the dialog', async () => {
    render(<Dialog name="d" onClose={() => {}}><button type="button">second</button></Dialog>);
    await waitFor(() => expect(document.activeElement?.textContent).toBe('d ok'));
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('second');
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('d ok');
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement?.textContent).toBe('second');
  });

  it('a second toast replaces the first and shows for its own full duration', () => {
    vi.useFakeTimers();
    render(<ToastHost />);
    act(() => showToast('Eerste', 5000));
    act(() => vi.advanceTimersByTime(4000));
    act(() => showToast('Tweede', 5000, 'Tweede'));
    expect(screen.getByTestId('toast').textContent).toBe('Tweede');
    act(() => vi.advanceTimersByTime(4500));
    expect(screen.getByTestId('toast').textContent).toBe('Tweede');
    act(() => vi.advanceTimersByTime(600));
    expect(screen.queryByTestId('toast')).toBeNull();
    // The same announcement twice differs by a zero-width space, so it is read again.
    const first = screen.getByTestId('live-region').textContent;
    act(() => showToast('Tweede', 5000, 'Tweede'));
    expect(screen.getByTestId('live-region').textContent).not.toBe(first);
  });
});

describe('confirming a wipe', () => {
  it.each([
    ['VERWIJDER ', false],
    ['verwijder', false],
    ['VERWIJDER', true],
  ])('typing %j enables the buttons: %s', (typed, enabled) => {
    render(
      <>
        <LockedDataDialog reason="key-missing-encrypted-data" onWipeConfirmed={async () => {}} />
        <WipeSection reload={() => {}} />
      </>,
    );
    fireEvent.change(document.getElementById('wp6-locked-confirm')!, { target: { value: typed } });
    fireEvent.change(document.getElementById('d7b-wipe-confirm')!, { target: { value: typed } });
    expect((screen.getByText('Verwijderen en doorgaan') as HTMLButtonElement).disabled).toBe(!enabled);
    expect((screen.getByText('Verwijder alle vergaderdata') as HTMLButtonElement).disabled).toBe(!enabled);
  });

  it('the locked dialog shows its texts by reason, the detail, and a failed wipe stays retryable', async () => {
    const wipe = vi.fn().mockRejectedValueOnce(new Error('schijf vol')).mockResolvedValueOnce(undefined);
    render(<LockedDataDialog reason="key-unprotect-failed" detail="IDB-sleutel laden mislukt: x" onWipeConfirmed={wipe} />);
    expect(screen.getByText('De versleutelingssleutel kan niet worden geladen')).toBeTruthy();
    expect(screen.getByText('Technisch detail: IDB-sleutel laden mislukt: x')).toBeTruthy();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.change(document.getElementById('wp6-locked-confirm')!, { target: { value: 'VERWIJDER' } });
    fireEvent.click(screen.getByText('Verwijderen en doorgaan'));
    await screen.findByText('Verwijderen mislukt: schijf vol');
    expect(document.getElementById('wp6-locked-confirm')!.getAttribute('aria-invalid')).toBe('true');
    fireEvent.click(screen.getByText('Verwijderen en doorgaan'));
    await waitFor(() => expect(wipe).toHaveBeenCalledTimes(2));
  });
});

describe('retention control', () => {
  it('shows "1 jaar" without storing it, stores a preset at once, and limits a custom value', () => {
    render(<RetentionControl />);
    const select = screen.getByLabelText('Bewaartermijn');
    expect(select.getAttribute('role')).toBe('combobox');
    expect(selectedValue(select)).toBe('365');
    expect(optionLabels(select)).toEqual(['30 dagen', '90 dagen', '1 jaar', 'Onbeperkt', 'Aangepast']);
    expect(localStorage.getItem('dataRetentionDays')).toBeNull();
    expect(screen.getByText('Vergaderingen ouder dan 1 jaar worden automatisch verwijderd bij het starten van de app.')).toBeTruthy();
    chooseOption(select, 'Onbeperkt');
    expect(localStorage.getItem('dataRetentionDays')).toBe('0');
    chooseOption(select, 'Aangepast');
    expect(localStorage.getItem('dataRetentionDays')).toBe('60');
    const field = screen.getByLabelText('Aangepaste bewaartermijn in dagen') as HTMLInputElement;
    for (const [typed, stored] of [['abc', '60'], ['-5', '60'], ['5000', '3650'], ['45', '45']]) {
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.blur(field);
      expect(localStorage.getItem('dataRetentionDays')).toBe(stored);
      expect(field.value).toBe(stored);
    }
  });
});

describe('sign-in screen', () => {
  const password = 'Geheim!2024 ';

  it('registers the password exactly as typed, then signs in with the same text', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fakeCore
      .on('has_registered_user', false)
      .on('register_user', { token: 't', timestamp: 1 })
      .on('check_windows_hello_available', { available: false, error: 'Windows Hello niet beschikbaar op dit apparaat' })
      .on('verify_password', { token: 't', timestamp: 1 });
    const unlocked = vi.fn();
    render(<UnlockScreen onUnlocked={unlocked} />);
    await screen.findByText('Nieuw account');
    expect(screen.getByText('Vul hieronder uw e-mailadres en een zelfgekozen wachtwoord in.')).toBeTruthy();
    fireEvent.change(document.getElementById('unlock-register-email')!, { target: { value: 'Anna@Example.nl' } });
    fireEvent.change(document.getElementById('unlock-register-password')!, { target: { value: 'Geheim2024' } });
    expect(screen.getByText('Wachtwoord eisen:')).toBeTruthy();
    fireEvent.change(document.getElementById('unlock-register-confirm')!, { target: { value: 'Geheim2024' } });
    // Without a special character the button stays off although the core would accept it.
    expect((screen.getByText('Account aanmaken') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(document.getElementById('unlock-register-password')!, { target: { value: password } });
    expect(screen.getByText('Wachtwoorden komen niet overeen')).toBeTruthy();
    fireEvent.change(document.getElementById('unlock-register-confirm')!, { target: { value: password } });
    fireEvent.click(screen.getByText('Account aanmaken'));
    await screen.findByText('Account succesvol aangemaakt! U kunt nu inloggen.');
    expect(fakeCore.called('register_user')).toEqual([{ email: 'anna@example.nl', password }]);
    expect(localStorage.getItem('currentUser')).toBe('{"email":"anna@example.nl"}');

    await act(async () => vi.advanceTimersByTime(3000));
    await screen.findByText('Log in bij Scribolant');
    expect((document.getElementById('unlock-login-email') as HTMLInputElement).value).toBe('anna@example.nl');
    fireEvent.change(document.getElementById('unlock-login-password')!, { target: { value: password } });
    fireEvent.click(screen.getByText('Inloggen'));
    await waitFor(() => expect(unlocked).toHaveBeenCalledTimes(1));
    expect(fakeCore.called('verify_password')).toEqual([{ email: 'anna@example.nl', password }]);
  });

  it.each([
    ['Authenticatie geannuleerd door gebruiker', 'Windows Hello verificatie is geannuleerd.'],
    ['Windows Hello verificatie mislukt', 'Windows Hello verificatie is niet gelukt. Probeer het opnieuw.'],
  ])('a Hello rejection %j shows its state, not its text', async (rejection, shown) => {
    localStorage.setItem('lastLoginEmail', 'anna@example.nl');
    fakeCore
      .on('has_registered_user', true)
      .on('check_windows_hello_available', { available: true, error: null })
      .on('is_password_verified_once', true)
      .fail('authenticate_windows_hello', rejection);
    render(<UnlockScreen onUnlocked={() => {}} />);
    fireEvent.click(await screen.findByText('Inloggen met Windows Hello'));
    await screen.findByText(shown);
    expect(screen.queryByText(rejection)).toBeNull();
    expect(screen.getByText('Probeer opnieuw met Windows Hello')).toBeTruthy();
  });

  it('opens on the password form when the password was never used on this device', async () => {
    localStorage.setItem('lastLoginEmail', 'anna@example.nl');
    fakeCore
      .on('has_registered_user', true)
      .on('check_windows_hello_available', { available: true, error: null })
      .on('is_password_verified_once', false);
    render(<UnlockScreen onUnlocked={() => {}} />);
    await screen.findByText('Vul hieronder uw e-mailadres en uw eerder gekozen wachtwoord in.');
    expect(document.getElementById('unlock-login-password')).toBeTruthy();
  });
});

describe('account step of the wizard', () => {
  it.each([
    ['  ', 'Geen e-mailadres beschikbaar. Start de installatie opnieuw.', []],
    [' Anna@Example.nl ', null, [{ email: 'anna@example.nl', password: ' Geheim!2024 ' }]],
  ])('with the address %j', async (email, shown, registered) => {
    fakeCore.on('register_user', { token: 't', timestamp: 1 });
    const done = vi.fn();
    render(<VaultPasswordStep email={email} onComplete={done} />);
    fireEvent.change(document.getElementById('vault-password')!, { target: { value: ' Geheim!2024 ' } });
    fireEvent.change(document.getElementById('vault-confirm-password')!, { target: { value: ' Geheim!2024' } });
    fireEvent.blur(document.getElementById('vault-confirm-password')!);
    expect(document.getElementById('vault-confirm-error')).toBeTruthy();
    fireEvent.change(document.getElementById('vault-confirm-password')!, { target: { value: ' Geheim!2024 ' } });
    fireEvent.click(screen.getByText('Opslaan en doorgaan'));
    if (shown) await screen.findByText(shown);
    else await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(fakeCore.called('register_user')).toEqual(registered);
  });
});

describe('session end', () => {
  it.each([
    ['a gate refusal', 'Niet geauthenticeerd — ontgrendel de app eerst', true],
    ['another failure', new Error('Onjuist wachtwoord'), false],
  ])('isAuthExpiredError on %s', (_n, failure, expired) => {
    const seen = vi.fn();
    window.addEventListener('auth-session-expired', seen);
    expect(isAuthExpiredError(failure)).toBe(expired);
    expect(seen).toHaveBeenCalledTimes(expired ? 1 : 0);
    window.removeEventListener('auth-session-expired', seen);
  });

  it('a sign-out whose logout fails still forgets the user, warns, and returns to the sign-in screen', async () => {
    localStorage.setItem('currentUser', '{"email":"anna@example.nl"}');
    fakeCore
      .fail('logout', 'Uitgelogd uit actieve sessie, maar persistent token kon niet worden verwijderd. Herstart de applicatie om volledig uit te loggen.')
      .on('clear_auth_session', null)
      .on('plugin:dialog|message', null);
    const seen = vi.fn();
    window.addEventListener('auth-session-expired', seen);
    await signOut();
    window.removeEventListener('auth-session-expired', seen);
    expect(localStorage.getItem('currentUser')).toBeNull();
    expect(fakeCore.called('clear_auth_session')).toHaveLength(1);
    expect(fakeCore.called('plugin:dialog|message')).toEqual([
      {
        message: 'De backend-sessie kon niet volledig worden gewist. Start de applicatie opnieuw om volledig uit te loggen.',
        options: { title: 'Waarschuwing', kind: 'warning' },
      },
    ]);
    expect(seen).toHaveBeenCalledTimes(1);
  });
});
