// The hardware gate at a first start against the real core (`scribolant
// --serve`, a fresh HOME), with the eligibility answers routed: a disk that
// is too full shows its numbers, "Opnieuw controleren" asks again, and a
// supported answer lets the set-up begin.
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, launchBrowser, startCore, SUPPORTED_MACHINE, type Core } from './harness';

let core: Core;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

const DISK_ONLY = {
  verdict: {
    verdict: 'blocked',
    reasons: [{ type: 'insufficientDisk', available_gb: 2.46, required_gb: 7.5, drive: '/home' }],
  },
  diskRecoverable: true,
};

it('a disk-only block shows the numbers; "Opnieuw controleren" asks again and proceeds', { timeout: 180_000 }, async () => {
  const answers = [DISK_ONLY, SUPPORTED_MACHINE];
  let calls = 0;
  await page.route('**/ipc/check_hardware_eligibility', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers[Math.min(calls++, 1)]) }),
  );
  await page.goto(core.url);

  await page.getByRole('heading', { name: 'Onvoldoende vrije schijfruimte' }).waitFor({ timeout: 60_000 });
  await page
    .getByText('Er is 2,5 GB vrije ruimte beschikbaar op uw /home-schijf. Scribolant heeft minimaal 7,5 GB nodig voor de AI-modellen.')
    .waitFor();
  await page.getByText('Maak voldoende ruimte vrij en klik op Opnieuw controleren.').waitFor();
  const retry = page.getByRole('button', { name: 'Opnieuw controleren' });
  expect(await retry.evaluate((button) => button === document.activeElement)).toBe(true);
  expect(await page.getByRole('button', { name: 'Afsluiten' }).count()).toBe(1);
  expect(calls).toBe(1);

  await retry.click();
  await page.getByRole('heading', { name: 'Welkom bij Scribolant' }).waitFor({ timeout: 60_000 });
  expect(calls).toBe(2);
  expect(await page.getByTestId('hardware-gate').count()).toBe(0);
});
