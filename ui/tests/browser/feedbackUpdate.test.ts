// Feedback and the update notice against the real core (`scribolant --serve`)
// talking to the maker's endpoint stand-in (SCRIBOLANT_SERVER_URL).
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';

import { reachFrame, registerAndSignIn } from './account';
import { buildDir, launchBrowser, startCore, type Core } from './harness';
import { startMakerEndpoint, type MakerEndpoint, type Script } from './makerEndpoint';

let endpoint: MakerEndpoint;
let core: Core;
let browser: Browser;
let context: BrowserContext;
let page: Page;

const MANIFEST = JSON.stringify({
  schema: 1,
  latest_version: '1.1.0',
  announced_version: '1.1.0',
  announcement_text: 'Sneller opstarten\n- Nieuw scherm\n-\n- Betere export',
});
const ANNOUNCED: Script = { '/version.json': { body: MANIFEST }, '/api/feedback': { status: 200, body: '{}' } };

beforeAll(async () => {
  endpoint = await startMakerEndpoint(ANNOUNCED);
  core = await startCore(join(buildDir, 'scribolant'), ['--serve'], { env: { SCRIBOLANT_SERVER_URL: endpoint.url } });
  browser = await launchBrowser();
  context = await browser.newContext();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: core.origin });
  page = await context.newPage();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  await endpoint?.stop();
});

const updateDialog = () => page.getByRole('dialog', { name: 'Nieuwe versie beschikbaar' });
const feedbackDialog = () => page.getByRole('dialog', { name: 'Feedback geven' });

async function openSettings(): Promise<void> {
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Instellingen' }).click();
  await page.getByRole('heading', { name: 'Versie-info' }).waitFor();
}

async function openFeedback(): Promise<void> {
  await page.getByRole('button', { name: 'Feedback geven' }).click();
  await feedbackDialog().waitFor();
}

// Limits are generous: page loads and Argon2 on a machine other builds share.
it('shows an announced version once at start-up; "Later" keeps it away, the settings keep the block', { timeout: 180_000 }, async () => {
  await registerAndSignIn(page, core.url);

  await updateDialog().waitFor({ timeout: 30_000 });
  const text = await updateDialog().innerText();
  expect(text).toContain('Scribolant 1.1.0 is beschikbaar. U gebruikt versie 1.0.0.');
  expect(text).toContain('Sneller opstarten');
  expect(await updateDialog().locator('li').allInnerTexts()).toEqual(
    expect.arrayContaining(['Nieuw scherm', 'Betere export', 'Sluit Scribolant af.']),
  );
  expect(await page.evaluate(() => document.activeElement?.id)).toBe('update-available-title');
  await endpoint.logged(1, '/version.json');
  expect(endpoint.seen('/version.json')[0].headers['user-agent']).toBe('Scribolant/1.0.0');
  await updateDialog().getByRole('button', { name: 'Later' }).click();
  await updateDialog().waitFor({ state: 'detached' });

  await openSettings();
  await page.locator('#settings-update-title').waitFor();
  await page.getByRole('button', { name: 'Dashboard' }).click();
  expect(await updateDialog().count()).toBe(0);
});

it('sends feedback and closes; counts 5.000; refuses an address without a dot', { timeout: 120_000 }, async () => {
  await openFeedback();
  await page.locator('#feedback-message').fill('Het werkt prima');
  await page.getByRole('button', { name: 'Verzenden' }).click();
  await feedbackDialog().getByText('Feedback verzonden').waitFor();
  await feedbackDialog().waitFor({ state: 'detached', timeout: 60_000 });
  await endpoint.logged(1, '/api/feedback');
  const sent = endpoint.seen('/api/feedback');
  expect(sent).toHaveLength(1);
  expect(sent[0].method).toBe('POST');
  expect(Object.keys(JSON.parse(sent[0].body))).toEqual(
    expect.arrayContaining(['category', 'message', 'app_version', 'idempotency_key']),
  );
  expect(JSON.parse(sent[0].body).message).toBe('Het werkt prima');

  await openFeedback();
  await page.locator('#feedback-message').fill('x'.repeat(5000));
  await feedbackDialog().getByText('5.000 / 5.000').waitFor();
  await page.getByLabel('Mogen wij contact met u opnemen?').check();
  await page.getByLabel('Uw e-mailadres').fill('jan@voorbeeld');
  await page.locator('#feedback-email-error').getByText('Voer een geldig e-mailadres in.').waitFor();
  expect(await page.getByRole('button', { name: 'Verzenden' }).isDisabled()).toBe(true);
  await page.getByLabel('Uw e-mailadres').fill('jan@voorbeeld.nl');
  expect(await page.getByRole('button', { name: 'Verzenden' }).isEnabled()).toBe(true);
  await page.getByRole('button', { name: 'Annuleren' }).click();
  await feedbackDialog().waitFor({ state: 'detached' });
});

it('queues what the endpoint does not take and tells how many wait', { timeout: 120_000 }, async () => {
  endpoint.setScript({ ...ANNOUNCED, '/api/feedback': { status: 500, body: '{}' } });
  for (let k = 1; k <= 3; k++) {
    await openFeedback();
    await page.locator('#feedback-message').fill(`Melding ${k}`);
    await page.getByRole('button', { name: 'Verzenden' }).click();
    await feedbackDialog().getByText('Feedback opgeslagen — wordt later automatisch opnieuw geprobeerd').waitFor();
    await feedbackDialog().waitFor({ state: 'detached', timeout: 60_000 });
  }
  await openFeedback();
  await feedbackDialog().getByText('Er staan nog 3 eerdere feedbacks in de wachtrij.').waitFor();
  await page.getByRole('button', { name: 'Sluiten' }).click();
});

it('a failed manual check hides the block with its warning; five clicks show the details to copy', { timeout: 120_000 }, async () => {
  endpoint.setScript({ ...ANNOUNCED, '/version.json': { status: 500, body: 'kapot' } });
  await openSettings();
  await page.locator('#settings-update-title').waitFor();
  await page.getByRole('button', { name: 'Controleren op nieuwe versie' }).click();
  await page
    .getByText('Controleren is niet gelukt. Controleer uw internetverbinding en probeer het later opnieuw.')
    .waitFor({ timeout: 30_000 });
  expect(await page.locator('#settings-update-title').count()).toBe(0);

  const line = page.getByText('Scribolant 1.0.0', { exact: true });
  for (let k = 0; k < 5; k++) await line.click();
  await page.getByText('Build: ').waitFor();
  await page.getByRole('button', { name: 'Kopieer versie-info' }).click();
  await page.getByText('Gekopieerd naar klembord').waitFor();
  const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
  expect(copied).toHaveLength(3);
  expect(copied[0]).toMatch(/^Scribolant 1\.0\.0 \((Development|Internal Test Build|Release)\)$/);
  expect(copied[1]).toMatch(/^WebKitGTK \S+/);
  expect(copied[2]).toBe(await page.evaluate(() => navigator.userAgent));
});

it('with the start-up check switched off, a new page life asks nothing at start', { timeout: 120_000 }, async () => {
  endpoint.setScript({ ...ANNOUNCED, '/version.json': { body: JSON.stringify({ schema: 1, latest_version: '1.0.0' }) } });
  await page.getByLabel('Bij het starten controleren op een nieuwe versie').uncheck();
  expect(await page.evaluate(() => localStorage.getItem('updateCheckEnabled'))).toBe('false');
  const before = endpoint.seen('/version.json').length;
  await page.reload();
  await reachFrame(page);
  // The manual check is the only request of this page life.
  await openSettings();
  await page.getByRole('button', { name: 'Controleren op nieuwe versie' }).click();
  await page.getByText('Er is geen nieuwe versie beschikbaar. U gebruikt versie 1.0.0.').waitFor({ timeout: 30_000 });
  await endpoint.logged(before + 1, '/version.json');
  expect(endpoint.seen('/version.json').length).toBe(before + 1);
  expect(await updateDialog().count()).toBe(0);
});
