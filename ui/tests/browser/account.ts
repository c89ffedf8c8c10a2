// A fresh core's account: registered, signed in, and the frame reached.
import type { Page } from 'playwright-core';

import type { WalkPage } from '../window/page';

import { inPage } from './harness';

export const EMAIL = 'test@example.nl';
export const PASSWORD = 'Geheim!2024x';

// Whichever of the model screen's "Later" or the frame comes first leads to the frame
// (the model screen's button, not the "Later" of an update notice over the frame).
export async function reachFrame(page: WalkPage): Promise<void> {
  const nav = page.getByRole('navigation', { name: 'Hoofdnavigatie' });
  const later = page.locator('main.full-window').getByRole('button', { name: 'Later' });
  await Promise.race([nav.waitFor({ timeout: 60_000 }), later.waitFor({ timeout: 60_000 })]);
  if (await later.isVisible()) await later.click();
  await nav.waitFor({ timeout: 60_000 });
}

export async function registerAndSignIn(page: WalkPage, url: string): Promise<void> {
  await page.goto(url);
  await page.evaluate(() => localStorage.setItem('setupCompleted', 'true'));
  await page.reload();
  await page.getByRole('heading', { name: 'Nieuw account' }).waitFor({ timeout: 60_000 });
  await page.locator('#unlock-register-email').fill(EMAIL);
  await page.locator('#unlock-register-password').fill(PASSWORD);
  await page.locator('#unlock-register-confirm').fill(PASSWORD);
  await page.getByRole('button', { name: 'Account aanmaken' }).click();
  await page.getByRole('heading', { name: 'Log in bij Scribolant' }).waitFor({ timeout: 30_000 });
  await page.locator('#unlock-login-password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Inloggen', exact: true }).click();
  await reachFrame(page);
}

// Registers through the bridge and installs the storage key, past no screen: for walks and
// benches that use the page's storage rather than its screens.
export async function registerQuietly(page: Page, url: string): Promise<void> {
  await page.goto(url);
  await inPage(page, `await main.invoke('register_user', arg);
                      await main.storage.loadAndInstallKey();`, { email: EMAIL, password: PASSWORD });
}

// Stores meetings through the page's own storage (encrypted, like a recording's) and reloads
// so the list shows them.
export async function seedMeetings(page: Page, records: unknown[]): Promise<void> {
  await page.evaluate(async (list) => {
    const main = (window as unknown as { __scribolant: { storage: { putSession: (r: unknown) => Promise<void> } } }).__scribolant;
    for (const r of list) await main.storage.putSession(r);
  }, records);
  await page.reload();
  await reachFrame(page);
}

export async function storedRecord(page: Page, id: string): Promise<Record<string, unknown> | undefined> {
  return page.evaluate(async (sessionId) => {
    const main = (window as unknown as { __scribolant: { storage: { getSession: (id: string) => Promise<unknown> } } }).__scribolant;
    return (await main.storage.getSession(sessionId)) as Record<string, unknown> | undefined;
  }, id);
}

export interface StoredChunk {
  chunkId: string;
  samples: number;
  startTime: number;
  endTime: number;
}

// The meeting's chunk records, without their audio, in order.
export function storedChunks(page: Page, id: string): Promise<StoredChunk[]> {
  return inPage(
    page,
    `return (await main.storage.getSessionChunks(arg)).map((c) => ({ chunkId: c.chunkId, samples: c.samples, startTime: c.startTime, endTime: c.endTime }));`,
    id,
  );
}
