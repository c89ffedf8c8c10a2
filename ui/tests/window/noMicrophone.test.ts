// A recording started on a machine without any capture device (no sound
// server at all), in the real window at 1280×800 and 1024×700: set-up completes without a
// microphone, "Start opname" opens the recording screen, and the microphone
// error is a modal dialog inside the window over an overlay that covers the
// screen; closing it leads back to the dashboard, and no empty meeting is
// left in the list or in the page's storage.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterEach, expect, it } from 'vitest';

import { EMAIL, PASSWORD } from '../browser/account';
import { buildDir } from '../browser/harness';
import { button, chooseExportFolder, createAccount, finishUnlimited, throughWelcome, toMicrophone } from '../steps/setupWizard';
import { startWindow, type WindowSession } from './harness';

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

let home: string | undefined;
let w: WindowSession | undefined;

afterEach(async () => {
  await w?.stop();
  w = undefined;
  if (home) rmSync(home, { recursive: true, force: true });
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

it.each(SIZES)('no microphone at $width×$height: "Start opname" shows the error as a modal dialog; closing it returns to the dashboard with no meeting left', async (size) => {
  home = mkdtempSync(join(tmpdir(), 'window-no-mic-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const session = (w = await startWindow({ walk: 'no-microphone', home, ...size }));
  const { page } = session;
  await throughWelcome(page);
  await createAccount(page, EMAIL, PASSWORD);
  await toMicrophone(page, 'Stap 3 van 8', false);
  await page.locator('[data-testid="no-microphone-hint"]').waitFor({ timeout: 60_000 });
  await button(page, 'Volgende').click();
  const folder = join(home, 'Notulen');
  mkdirSync(folder);
  await chooseExportFolder(page, folder, session.answers.answer);
  await finishUnlimited(page);

  await page.locator('#new-recording-title').fill('Overleg zonder microfoon');
  await button(page, 'Start opname').click();
  const dialog = page.getByRole('alertdialog', { name: 'Fout bij microfoon' });
  await dialog.waitFor({ timeout: 60_000 });
  expect(await dialog.textContent()).toMatch(/Geen microfoon gevonden|Opname starten mislukt|Microfoon toegang geweigerd/);
  const place = await session.inPage<{ inside: boolean; corners: string[]; overlayBackground: string; dialogBackground: string; focusInside: boolean }>(DIALOG_PLACE);
  expect(place.inside).toBe(true);
  expect(place.corners).toEqual(['overlay', 'overlay', 'overlay', 'overlay']);
  expect(place.overlayBackground).not.toMatch(/^(rgba\(0, 0, 0, 0\)|transparent)$/);
  expect(place.dialogBackground).not.toMatch(/^(rgba\(0, 0, 0, 0\)|transparent)$/);
  expect(place.focusInside).toBe(true);
  await session.screenshot('microphone-error');

  await dialog.getByRole('button', { name: 'Sluiten' }).click();
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).waitFor({ timeout: 30_000 });
  await page.locator('#new-recording-title').waitFor();
  await page.locator('main.recording-screen').waitFor({ state: 'detached' });
  expect(await session.inPage<number>(`return (await main.storage.getAllConversations()).length;`)).toBe(0);
  await session.screenshot('dashboard-after-error');
  await session.expectAlive();
});
