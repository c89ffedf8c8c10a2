// Steps of the first-run wizard, shared by its Chromium walk and its walk in
// the real window: they use only what a Playwright Page and the window's
// page (tests/window/page.ts) both offer.
import { expect } from 'vitest';

import type { WalkPage } from '../window/page';

export const button = (page: WalkPage, name: string) => page.getByRole('button', { name, exact: true });
export const stepCount = (page: WalkPage) => page.locator('footer').getByText(/^Stap \d+ van \d+$/);

export async function throughWelcome(page: WalkPage): Promise<void> {
  await page.getByRole('heading', { name: 'Welkom bij Scribolant' }).waitFor({ timeout: 60_000 });
  await button(page, 'Volgende').click();
  await button(page, 'Volgende').click();
  await button(page, 'Aan de slag').click();
}

export async function createAccount(page: WalkPage, email: string, password: string): Promise<void> {
  await page.getByRole('heading', { name: 'Toegangswachtwoord instellen' }).waitFor();
  await page.locator('#vault-email').fill(email);
  await page.locator('#vault-password').fill(password);
  await page.locator('#vault-confirm-password').fill(password);
  await button(page, 'Opslaan en doorgaan').click();
}

// From "systemcheck" through the model step to the microphone, checking the count on the way.
export async function toMicrophone(page: WalkPage, count: string, withDevice = true): Promise<void> {
  await page.getByRole('heading', { name: 'Systeemcheck' }).waitFor({ timeout: 60_000 });
  expect(await stepCount(page).textContent()).toBe(count);
  expect(await button(page, 'Vorige').isDisabled()).toBe(true);
  await button(page, 'Volgende').click();
  await page.getByRole('heading', { name: 'Wat kunt u verwachten?' }).waitFor();
  await button(page, 'Volgende').click();
  // Every model lies in the demo home: both rows complete and only "Volgende".
  // The rows wait for the hardware check and the models' own check in the
  // core, which a starved machine stretched past a minute.
  await page.locator('.model-download-row[data-status="complete"]').nth(1).waitFor({ timeout: 180_000 });
  await button(page, 'Volgende').waitFor();
  expect(await page.locator('.model-download-row').count()).toBe(2);
  expect(await button(page, 'Download & Installeer').count()).toBe(0);
  await button(page, 'Volgende').click();
  await page.getByRole('heading', { name: 'Audio-instellingen' }).waitFor({ timeout: 60_000 });
  if (withDevice) await page.locator('#setup-microphone:not([disabled])').waitFor({ timeout: 30_000 });
}

export async function verdictOf(page: WalkPage, sound: string): Promise<string> {
  await button(page, 'Test microfoon').click();
  await page.getByText('Spreek in de microfoon...').waitFor();
  const block = page.locator('[data-verdict]:not([data-verdict=""])');
  await block.waitFor({ timeout: 30_000 });
  const verdict = (await block.getAttribute('data-verdict'))!;
  expect(verdict, sound).not.toBe('');
  return verdict;
}

// The export step with a folder taken from the dialog: `answer` puts the
// path into the dialog answers before the button opens the dialog.
export async function chooseExportFolder(page: WalkPage, folder: string, answer: (line: string) => void): Promise<void> {
  await page.getByRole('heading', { name: 'Export-instellingen' }).waitFor();
  answer(folder);
  await button(page, 'Bladeren...').click();
  await expect.poll(() => page.locator('#setup-export-path').inputValue(), { timeout: 30_000 }).toBe(folder);
  await button(page, 'Volgende').click();
}

// The last step, "Onbeperkt", and the main screen.
export async function finishUnlimited(page: WalkPage): Promise<void> {
  await page.getByRole('heading', { name: 'Databeheer' }).waitFor();
  expect(await stepCount(page).textContent()).toBe('Stap 8 van 8');
  await button(page, 'Onbeperkt').click();
  await page.getByText('Opnames worden niet automatisch verwijderd — u bent zelf verantwoordelijk voor tijdige verwijdering conform uw AVG-beleid.').waitFor();
  await button(page, 'Afronden').click();
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).waitFor({ timeout: 60_000 });
}

export const SETUP_KEYS = ['dataRetentionDays', 'setupCompleted', 'updateCheckEnabled', 'exportDefaultPath', 'preferredMicDeviceId'];
