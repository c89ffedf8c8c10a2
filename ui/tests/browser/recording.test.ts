// A recording against the real core (`scribolant --serve`) with Chromium's fake microphone playing
// a −20 dBFS tone: 60 s become chunks 0…2 of 400000, 400000 and about 160000 samples and a stopped
// meeting; a reload in the middle of a second recording is asked first, then offers it for recovery.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, launchWithFakeMicrophone, startCore, type Core } from './harness';
import { reachFrame, registerAndSignIn, storedChunks, storedRecord } from './account';

let core: Core;
let browser: Browser;
let page: Page;

const chunksOf = (id: string) => storedChunks(page, id);

const sessionOnScreen = async () => {
  const screen = page.locator('main.recording-screen[data-session^="session-"]');
  await screen.waitFor({ timeout: 60_000 });
  return (await screen.getAttribute('data-session'))!;
};

beforeAll(async () => {
  const folder = mkdtempSync(join(tmpdir(), 'fake-mic-'));
  core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
  browser = await launchWithFakeMicrophone(folder);
  page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

it('60 s of recording: three chunks, a stopped meeting opened in the conversation view', { timeout: 240_000 }, async () => {
  await page.getByLabel('Titel gesprek').fill('Proefopname');
  await page.getByRole('button', { name: 'Start opname' }).click();
  const id = await sessionOnScreen();
  await page.getByTestId('elapsed').getByText('00:01:00').waitFor({ timeout: 120_000 });
  await page.getByRole('button', { name: 'Opname stoppen' }).click();
  await page.getByRole('heading', { name: 'Opname stoppen?' }).waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Opname stoppen' }).click();
  await page.getByRole('heading', { name: 'Proefopname' }).waitFor({ timeout: 60_000 });

  const chunks = await chunksOf(id);
  expect(chunks.map((c) => c.chunkId)).toEqual([0, 1, 2].map((n) => `${id}-chunk-${n}`));
  expect(chunks.slice(0, 2).map((c) => c.samples)).toEqual([400000, 400000]);
  // The elapsed clock and the audio clock start apart by the start-up; the rest is about 10 s.
  expect(chunks[2].samples).toBeGreaterThan(100000);
  expect(chunks[2].samples).toBeLessThan(220000);
  expect(await storedRecord(page, id)).toMatchObject({ state: 'stopped', metadata: { name: 'Proefopname' } });
});

it('a reload in the middle of a recording is asked first, then offers it; "Herstellen" makes it stopped', { timeout: 240_000 }, async () => {
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Dashboard' }).click();
  await page.getByRole('button', { name: 'Start opname' }).click();
  const id = await sessionOnScreen();
  await page.getByTestId('elapsed').getByText('00:00:27').waitFor({ timeout: 120_000 });
  await expect.poll(async () => (await chunksOf(id)).length, { timeout: 60_000 }).toBeGreaterThan(0);
  // The browser asks before it leaves a running recording; the walk leaves anyway.
  const asked = new Promise<string>((resolve) =>
    page.once('dialog', (dialog) => {
      resolve(dialog.type());
      void dialog.accept();
    }),
  );
  await page.reload();
  expect(await asked).toBe('beforeunload');
  await reachFrame(page);
  await page.getByRole('heading', { name: 'Onvoltooide Opnames Gevonden' }).waitFor({ timeout: 60_000 });
  await page.getByRole('button', { name: 'Herstellen' }).click();
  await page.getByRole('heading', { name: 'Onvoltooide Opnames Gevonden' }).waitFor({ state: 'detached' });
  expect(await storedRecord(page, id)).toMatchObject({ state: 'stopped', totalDuration: 25000 });
});
