// The first-run wizard against the real core (`scribolant --serve` in a demo
// home, where every model is present, with scripted folder dialogs), past a
// gate that answers as a machine meeting every bound, and Chromium's fake
// microphone: a fresh installation creates its account, counts "Stap 3 van
// 8", passes the model step, hears a −20 dBFS tone as "healthy", takes a
// folder from the dialog, stores "Onbeperkt" as "0" and ends on the main
// screen. A second browser whose microphone plays a full-scale square wave
// gets "too-high". A third browser has no capture device at all: the step
// says so in Dutch and set-up completes without a microphone.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, dialogAnswers, inPage, launchBrowser, launchWithFakeMicrophone, pastHardwareGate, startCore, type Core } from './harness';
import { EMAIL, PASSWORD } from './account';
import { SETUP_KEYS, button, chooseExportFolder, createAccount, finishUnlimited, throughWelcome, toMicrophone, verdictOf } from '../steps/setupWizard';

let core: Core;
let home: string;
let answers: ReturnType<typeof dialogAnswers>;
let sounds: string;
const browsers: Browser[] = [];

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'setup-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  sounds = mkdtempSync(join(tmpdir(), 'setup-mic-'));
  execFileSync('sox', ['-D', '-n', '-r', '48000', '-c', '1', '-b', '16', join(sounds, 'square.wav'), 'synth', '5', 'square', '440']);
  answers = dialogAnswers(home);
  core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path], { home });
}, 120_000);

afterAll(async () => {
  for (const browser of browsers) await browser.close();
  await core?.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(sounds, { recursive: true, force: true });
});

// The tone by default; else the named file in `sounds`.
async function pageWithMicrophone(sound?: string): Promise<Page> {
  const browser = await launchWithFakeMicrophone(sounds, sound && join(sounds, sound));
  browsers.push(browser);
  const page = await (await browser.newContext()).newPage();
  await pastHardwareGate(page);
  await page.goto(core.url);
  return page;
}

const stored = (page: Page, keys: string[]) =>
  page.evaluate((list) => list.map((k) => localStorage.getItem(k)), keys);

it('a fresh installation: account, models, a healthy tone, a chosen folder, "Onbeperkt", the main screen', { timeout: 240_000 }, async () => {
  const page = await pageWithMicrophone();
  await throughWelcome(page);
  await createAccount(page, EMAIL, PASSWORD);

  await toMicrophone(page, 'Stap 3 van 8');
  expect(await inPage(page, `return await main.invoke('get_summarization_config');`)).toMatchObject({ engineType: expect.stringMatching(/^qwen3-/) });
  expect(JSON.parse((await stored(page, ['summarizationConfigCache']))[0]!)).toMatchObject({ maxContextLength: 32768, topK: 20 });

  expect(await verdictOf(page, 'tone')).toBe('healthy');
  await page.getByText('Uw microfoonniveau is goed ingesteld.').waitFor();
  const device = await page.locator('#setup-microphone').getAttribute('data-value');
  await button(page, 'Volgende').click();

  const folder = join(home, 'Notulen');
  mkdirSync(folder);
  await chooseExportFolder(page, folder, answers.answer);
  await finishUnlimited(page);
  expect(await stored(page, SETUP_KEYS)).toEqual(['0', 'true', 'true', folder, device]);
});

it('a microphone that clips is "too-high"; with the account made the wizard has 7 steps', { timeout: 240_000 }, async () => {
  const page = await pageWithMicrophone('square.wav');
  await throughWelcome(page);
  await toMicrophone(page, 'Stap 2 van 7');
  expect(await verdictOf(page, 'square')).toBe('too-high');
  await page.getByText('Uw microfoon vervormt door een te hoog niveau.', { exact: false }).waitFor();
  await button(page, 'Geluidsinstellingen openen').waitFor();
});

it('a machine without a capture device: the step says so in Dutch and set-up completes', { timeout: 240_000 }, async () => {
  // Permission is granted without a prompt, as in the window, but there is no device to open.
  const browser = await launchBrowser(['--use-fake-ui-for-media-stream']);
  browsers.push(browser);
  const page = await (await browser.newContext()).newPage();
  await pastHardwareGate(page);
  await page.goto(core.url);
  await throughWelcome(page);
  await toMicrophone(page, 'Stap 2 van 7', false);
  const hint = page.getByTestId('no-microphone-hint');
  await hint.waitFor({ timeout: 30_000 });
  expect(await hint.textContent()).toContain('audio uploaden werkt ook zonder microfoon');
  const step = (await page.locator('[data-step="microphone"]').textContent()) ?? '';
  // Only the page's own Dutch: none of the engine's English messages.
  expect(step).not.toMatch(/constraint|not found|denied|permission|device/i);
  await button(page, 'Volgende').click();
  await page.getByRole('heading', { name: 'Export-instellingen' }).waitFor();
  await expect.poll(() => page.locator('#setup-export-path').inputValue(), { timeout: 30_000 }).not.toBe('');
  await button(page, 'Volgende').click();
  await page.getByRole('heading', { name: 'Databeheer' }).waitFor();
  await button(page, 'Afronden').click();
  await page.locator('.setup-wizard').waitFor({ state: 'detached', timeout: 60_000 });
  expect(await stored(page, ['setupCompleted', 'preferredMicDeviceId'])).toEqual(['true', null]);
});
