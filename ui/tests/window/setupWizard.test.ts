// The first-run wizard in the real window, with the same steps as its
// Chromium walk: a demo home (every model present), a microphone that is a
// −20 dBFS tone from the walk's own sound server, the export folder from the
// dialog answers. A fresh installation creates its account, hears the tone
// as "healthy", stores its choices and ends on the main screen, with the
// core alive.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { EMAIL, PASSWORD } from '../browser/account';
import { buildDir } from '../browser/harness';
import { SETUP_KEYS, button, chooseExportFolder, createAccount, finishUnlimited, throughWelcome, toMicrophone, verdictOf } from '../steps/setupWizard';
import { startWindow, type WindowSession } from './harness';

let home: string;
let w: WindowSession;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'window-setup-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  w = await startWindow({ walk: 'setup-wizard', home, microphone: { peakDb: -20 } });
});

afterAll(async () => {
  await w?.stop();
  rmSync(home, { recursive: true, force: true });
});

it('a fresh installation in the window: account, models, a healthy tone, a chosen folder, the main screen', async () => {
  const { page } = w;
  await throughWelcome(page);
  await w.screenshot('account');
  await createAccount(page, EMAIL, PASSWORD);

  await toMicrophone(page, 'Stap 3 van 8');
  await w.screenshot('microphone');
  // The engine's capture starts a few seconds late under a loaded virtual
  // screen, so the first verdict may be "too-low"; the tone then turns it.
  expect(['healthy', 'too-low']).toContain(await verdictOf(page, 'tone'));
  await page.locator('[data-verdict="healthy"]').waitFor({ timeout: 30_000 });
  await page.getByText('Uw microfoonniveau is goed ingesteld.').waitFor();
  await w.screenshot('microphone-healthy');
  const device = await page.locator('#setup-microphone').getAttribute('data-value');
  await button(page, 'Volgende').click();

  const folder = join(home, 'Notulen');
  mkdirSync(folder);
  await chooseExportFolder(page, folder, w.answers.answer);
  await w.screenshot('export-folder');
  await finishUnlimited(page);
  await w.screenshot('dashboard');
  expect(await w.inPage(`return arg.map((k) => localStorage.getItem(k));`, SETUP_KEYS)).toEqual(['0', 'true', 'true', folder, device]);
  await w.expectAlive();
});
