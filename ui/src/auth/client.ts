// The page's side of the local account: thin wrappers over the core's sign-in
// commands, the three browser-storage keys, and the signal that sends the
// user back to the sign-in screen. The core is authoritative; the stored
// user is only a hint.

import { errorText, invoke, isInsideShell } from '../lib/bridge';
import { logger } from '../lib/logger';
import { readKey, removeKey, writeKey } from '../ui/localStore';

export const CURRENT_USER_KEY = 'currentUser';
export const LAST_LOGIN_EMAIL_KEY = 'lastLoginEmail';
export const HELLO_ENABLED_KEY = 'windowsHelloEnabled';
export const AUTH_EXPIRED_EVENT = 'auth-session-expired';

const NOT_IN_WEB = 'Niet beschikbaar in webversie';
const HELLO_NOT_IN_WEB = 'Windows Hello niet beschikbaar in webversie';

export interface AuthResult {
  success: boolean;
  error?: string;
}

export interface PasswordRequirement {
  id: 'length' | 'uppercase' | 'lowercase' | 'number' | 'special';
  text: string;
  test: (password: string) => boolean;
}

const SPECIAL = `!@#$%^&*()_+-=[]{};':"\\|,.<>/?`;

export const passwordRequirements: PasswordRequirement[] = [
  { id: 'length', text: 'Minimaal 8 tekens', test: (p) => [...p].length >= 8 },
  { id: 'uppercase', text: 'Minimaal 1 hoofdletter (A-Z)', test: (p) => /[A-Z]/.test(p) },
  { id: 'lowercase', text: 'Minimaal 1 kleine letter (a-z)', test: (p) => /[a-z]/.test(p) },
  { id: 'number', text: 'Minimaal 1 cijfer (0-9)', test: (p) => /[0-9]/.test(p) },
  { id: 'special', text: 'Minimaal 1 speciaal teken (!@#$%^&*)', test: (p) => [...p].some((c) => SPECIAL.includes(c)) },
];

export function meetsAllPasswordRequirements(password: string): boolean {
  return passwordRequirements.every((r) => r.test(password));
}

export function validateEmail(email: string): string | null {
  if (email.trim() === '') return 'E-mailadres is verplicht';
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) return 'Ongeldig e-mailadres format';
  return null;
}

export function validateAccountPassword(password: string): string | null {
  if (password === '') return 'Wachtwoord is verplicht';
  if ([...password].length < 8) return 'Wachtwoord moet minimaal 8 karakters lang zijn';
  if (!/[A-Z]/.test(password)) return 'Wachtwoord moet minimaal 1 hoofdletter bevatten';
  if (!/[a-z]/.test(password)) return 'Wachtwoord moet minimaal 1 kleine letter bevatten';
  if (!/[0-9]/.test(password)) return 'Wachtwoord moet minimaal 1 cijfer bevatten';
  return null;
}

// ---- the stored user ------------------------------------------------------

export interface CurrentUser {
  email: string;
}

export function getCurrentUser(): CurrentUser | null {
  const text = readKey(CURRENT_USER_KEY);
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as unknown;
    const email = (value as { email?: unknown } | null)?.email;
    if (typeof email !== 'string' || email === '') throw new Error('no e-mail address');
    return { email };
  } catch (error) {
    logger.error('Auth', 'Failed to get current user', { error: errorText(error) });
    removeKey(CURRENT_USER_KEY);
    return null;
  }
}

export function setCurrentUser(email: string | null): void {
  if (email === null) {
    removeKey(CURRENT_USER_KEY);
    return;
  }
  try {
    writeKey(CURRENT_USER_KEY, JSON.stringify({ email: email.toLowerCase() }));
  } catch (error) {
    logger.error('Auth', 'Failed to set current user', { error: errorText(error) });
    throw new Error('Gebruiker opslaan mislukt');
  }
}

export function hasCurrentUser(): boolean {
  return getCurrentUser() !== null;
}

function rememberLogin(email: string): void {
  setCurrentUser(email);
  writeKey(LAST_LOGIN_EMAIL_KEY, email);
}

// ---- checks -----------------------------------------------------------------

export function isAuthExpiredError(failure: unknown): boolean {
  if (!errorText(failure).includes('Niet geauthenticeerd')) return false;
  window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT));
  return true;
}

export async function getAuthMethods(): Promise<{ windowsHello: boolean }> {
  if (!isInsideShell()) return { windowsHello: false };
  try {
    const answer = await invoke<{ available?: boolean }>('check_windows_hello_available');
    return { windowsHello: answer?.available === true };
  } catch (error) {
    logger.warn('WindowsHello', 'Check availability failed', { error: errorText(error) });
    return { windowsHello: false };
  }
}

export async function hasRegisteredUser(): Promise<boolean> {
  if (!isInsideShell()) return false;
  try {
    return (await invoke<boolean>('has_registered_user')) === true;
  } catch (error) {
    logger.error('Auth', 'Failed to check registered user', { error: errorText(error) });
    return false;
  }
}

export async function isPasswordVerifiedOnce(email: string): Promise<boolean> {
  if (!isInsideShell()) return false;
  try {
    return (await invoke<boolean>('is_password_verified_once', { email })) === true;
  } catch (error) {
    logger.warn('Auth', 'Failed to check password_verified_once', { error: errorText(error) });
    return false;
  }
}

export async function isHelloResetAvailable(email: string): Promise<boolean> {
  if (!isInsideShell()) return false;
  try {
    return (await invoke<boolean>('is_hello_reset_available', { email })) === true;
  } catch (error) {
    logger.warn('Auth', 'Failed to check hello reset availability', { error: errorText(error) });
    return false;
  }
}

export async function restorePersistentSession(): Promise<string | null> {
  if (!isInsideShell()) return null;
  try {
    const email = await invoke<string | null>('check_persistent_session');
    return typeof email === 'string' && email !== '' ? email : null;
  } catch (error) {
    logger.warn('Auth', 'Failed to check persistent session', { error: errorText(error) });
    return null;
  }
}

// ---- actions ----------------------------------------------------------------

function failureText(error: unknown, fallback: string): string {
  const text = errorText(error);
  return text === '' ? fallback : text;
}

// The password goes to the core exactly as given: whatever the user typed
// at registration is what signs in later.
export async function registerAccount(email: string, password: string, confirmation: string): Promise<AuthResult> {
  if (!isInsideShell()) return { success: false, error: NOT_IN_WEB };
  const invalid = validateEmail(email) ?? validateAccountPassword(password);
  if (invalid) return { success: false, error: invalid };
  if (password !== confirmation) return { success: false, error: 'Wachtwoorden komen niet overeen' };
  const lower = email.trim().toLowerCase();
  try {
    await invoke('register_user', { email: lower, password });
    rememberLogin(lower);
    logger.info('Auth', 'User registered successfully');
    return { success: true };
  } catch (error) {
    logger.error('Auth', 'Registration failed', { error: errorText(error) });
    return { success: false, error: failureText(error, 'Registratie mislukt') };
  }
}

export async function unlockWithPassword(email: string, password: string): Promise<AuthResult> {
  if (!isInsideShell()) return { success: false, error: NOT_IN_WEB };
  const lower = email.trim().toLowerCase();
  try {
    const invalid = validateEmail(email) ?? (password === '' ? 'Wachtwoord is verplicht' : null);
    if (invalid) throw new Error(invalid);
    await invoke('verify_password', { email: lower, password });
    rememberLogin(lower);
  } catch (error) {
    logger.error('Auth', 'Password unlock failed', { error: errorText(error) });
    return { success: false, error: failureText(error, 'Ontgrendelen met wachtwoord mislukt') };
  }
  try {
    await invoke('enroll_windows_hello');
    logger.info('Auth', 'Windows Hello enrolled after password login');
  } catch (error) {
    logger.warn('Auth', 'Windows Hello enrollment failed (non-fatal)', { error: errorText(error) });
  }
  logger.info('Auth', 'Vault unlocked with password');
  return { success: true };
}

export async function unlockWithWindowsHello(email: string): Promise<AuthResult> {
  if (!isInsideShell()) return { success: false, error: HELLO_NOT_IN_WEB };
  try {
    const answer = await invoke<{ token?: string } | null>('authenticate_windows_hello', { userId: email });
    if (!answer?.token) return { success: false, error: 'Windows Hello authenticatie mislukt' };
    rememberLogin(email.toLowerCase());
    writeKey(HELLO_ENABLED_KEY, 'true');
    logger.info('Auth', 'Vault unlocked with Windows Hello');
    return { success: true };
  } catch (error) {
    logger.error('Auth', 'Windows Hello unlock failed', { error: errorText(error) });
    return { success: false, error: failureText(error, 'Ontgrendelen met Windows Hello mislukt') };
  }
}

export async function resetPasswordWithWindowsHello(email: string, newPassword: string): Promise<AuthResult> {
  if (!isInsideShell()) return { success: false, error: HELLO_NOT_IN_WEB };
  const invalid = validateEmail(email) ?? validateAccountPassword(newPassword);
  if (invalid) return { success: false, error: invalid };
  const lower = email.trim().toLowerCase();
  try {
    const answer = await invoke<{ token?: string } | null>('reset_password_via_hello', {
      email: lower,
      newPassword,
    });
    if (!answer?.token) return { success: false, error: 'Wachtwoord opnieuw instellen mislukt' };
  } catch (error) {
    logger.error('Auth', 'Password reset via Windows Hello failed', { error: errorText(error) });
    return { success: false, error: failureText(error, 'Wachtwoord opnieuw instellen mislukt') };
  }
  try {
    rememberLogin(lower);
    writeKey(HELLO_ENABLED_KEY, 'true');
  } catch (error) {
    logger.warn('Auth', 'Local state update after reset failed (non-fatal)', { error: errorText(error) });
  }
  logger.info('Auth', 'Password reset via Windows Hello');
  return { success: true };
}

export async function logoutUser(): Promise<{ backendCleared: boolean }> {
  let backendCleared = false;
  if (isInsideShell()) {
    try {
      await invoke('logout');
      backendCleared = true;
    } catch (error) {
      logger.warn('Auth', 'Backend logout failed, attempting fallback session clear', { error: errorText(error) });
      try {
        await invoke('clear_auth_session');
      } catch (fallback) {
        logger.error('Auth', 'Fallback session clear also failed', { error: errorText(fallback) });
      }
    }
  } else {
    backendCleared = true;
  }
  removeKey(CURRENT_USER_KEY);
  logger.info('Auth', 'User logged out', { backendCleared });
  return { backendCleared };
}
