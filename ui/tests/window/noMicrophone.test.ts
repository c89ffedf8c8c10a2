// A recording started on a machine without any capture device (no sound
// server at all), in the real window at 1280×800: set-up completes without a
// microphone, "Start opname" opens the recording screen, and the microphone
// error is a modal dialog inside the window over an overlay that covers the
// screen; closing it leads back to the dashboard, and no empty meeting is
// left in the list or in the page's storage.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { EMAIL, PASSWORD } from '../browser/account';
import { buildDir } from '../browser/harness';
import { button, chooseExportFolder, createAccount, finishUnlimited, throughWelcome, toMicrophone } from '../steps/setupWizard';
import { startWindow, type WindowSession } from './harness';

let home: string;
let w: WindowSession;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'window-no-mic-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  w = await startWindow({ walk: 'no-microphone', home });
});

afterAll(async () => {
  await w?.stop();
  rmSync(home, { recursive: true, force: true });
});

// Where the dialog lies in the view, and what the view shows at its four
// corners and beside the dialog: the overlay, not the screen below it.
const DIALOG_PLACE = `
  const dialog = document.querySelector('[role="alertdialog"]');
  const box = dialog.getBoundingClientRect();
  const overlay = dialog.closest('.dialog-overlay');
  const at = (x, y) => { const e = document.elementFromPoint(x, y); return e === overlay ? 'overlay' : e ? e.tagName.toLowerCase() + '.' + e.className : 'nothing'; };
  return {
    inside: box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight && box.width > 200,
    corners: [at(2, 2), at(innerWidth - 3, 2), at(2, innerHeight - 3), at(innerWidth - 3, innerHeight - 3)],
    overlayBackground: overlay ? getComputedStyle(overlay).backgroundColor : '',
    dialogBackground: getComputedStyle(dialog).backgroundColor,
    focusInside: dialog.contains(document.activeElement),
  };
`;

it('no microphone: "Start opname" shows the error as a modal dialog; closing it returns to the dashboard with no meeting left', async () => {
  const { page } = w;
  await throughWelcome(page);
  await createAccount(page, EMAIL, PASSWORD);
  await toMicrophone(page, 'Stap 3 van 8', false);
  await page.locator('[data-testid="no-microphone-hint"]').waitFor({ timeout: 60_000 });
  await button(page, 'Volgende').click();
  const folder = join(home, 'Notulen');
  mkdirSync(folder);
  await chooseExportFolder(page, folder, w.answers.answer);
  await finishUnlimited(page);

  await page.locator('#new-recording-title').fill('Overleg zonder microfoon');
  await button(page, 'Start opname').click();
  const dialog = page.getByRole('alertdialog', { name: 'Fout bij microfoon' });
  await dialog.waitFor({ timeout: 60_000 });
  expect(await dialog.textContent()).toMatch(/Geen microfoon gevonden|Opname starten mislukt|Microfoon toegang geweigerd/);
  const place = await w.inPage<{ inside: boolean; corners: string[]; overlayBackground: string; dialogBackground: string; focusInside: boolean }>(DIALOG_PLACE);
  expect(place.inside).toBe(true);
  expect(place.corners).toEqual(['overlay', 'overlay', 'overlay', 'overlay']);
  expect(place.overlayBackground).not.toMatch(/^(rgba\(0, 0, 0, 0\)|transparent)$/);
  expect(place.dialogBackground).not.toMatch(/^(rgba\(0, 0, 0, 0\)|transparent)$/);
  expect(place.focusInside).toBe(true);
  await w.screenshot('microphone-error');

  await dialog.getByRole('button', { name: 'Sluiten' }).click();
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).waitFor({ timeout: 30_000 });
  await page.locator('#new-recording-title').waitFor();
  await page.locator('main.recording-screen').waitFor({ state: 'detached' });
  expect(await w.inPage<number>(`return (await main.storage.getAllConversations()).length;`)).toBe(0);
  await w.screenshot('dashboard-after-error');
  await w.expectAlive();
});
