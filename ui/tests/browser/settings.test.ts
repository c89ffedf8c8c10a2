// The settings screen against the real core (`--serve --dialog-answers` in a demo home,
// whose three models are vouched): the export folder chosen, cancelled and failed; the
// model status; the background-transcription switch and the hardware panel over a routed
// `get_system_info`; the developer reset only where `get_version_info` is routed to
// "internal-test".
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page, Route } from 'playwright-core';

import { registerAndSignIn } from './account';
import { buildDir, dialogAnswers, inPage, launchBrowser, startCore, type Core } from './harness';
import { modelDisplayInfo } from '../../src/models/client';
import { formatModelSize } from '../../src/models/integrity';

const MODELS = ['whisper-large-v3', 'qwen3-4b-instruct', 'qwen3-1.7b-instruct'];

let core: Core;
let browser: Browser;
let page: Page;
let dir: string;
let answer: (line: string) => void;

const stored = (key: string) => page.evaluate((k) => localStorage.getItem(k), key);
const folderRow = () => page.getByTestId('export-folder');
const backgroundSwitch = () => page.getByRole('switch', { name: 'Achtergrondtranscriptie' });

// The screen reads everything as it opens, so each visit starts from the dashboard.
async function openSettings(): Promise<void> {
  const nav = page.getByRole('navigation', { name: 'Hoofdnavigatie' });
  await nav.getByRole('button', { name: 'Dashboard' }).click();
  await nav.getByRole('button', { name: 'Instellingen' }).click();
  await page.getByRole('heading', { name: 'AI-modelstatus' }).waitFor();
}

// The core's own answer to `command`, changed by `change` (or replaced by a failure).
async function reroute(command: string, change: ((answer: Record<string, unknown>) => void) | 'fail'): Promise<void> {
  await page.unroute(`**/ipc/${command}`);
  await page.route(`**/ipc/${command}`, async (route: Route) => {
    if (change === 'fail') return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('Systeeminformatie niet beschikbaar') });
    const response = await route.fetch();
    const body = (await response.json()) as Record<string, unknown>;
    change(body);
    await route.fulfill({ response, json: body });
  });
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'scribolant-settings-'));
  const home = join(dir, 'home');
  mkdirSync(home);
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const answers = dialogAnswers(dir);
  answer = answers.answer;
  core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path], { home });
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(dir, { recursive: true, force: true });
});

it('shows the core\'s export folder until one is chosen; a cancelled or failed choice keeps it; lists the models; no developer section', { timeout: 120_000 }, async () => {
  const versionAnswers: Promise<unknown>[] = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/ipc/get_version_info')) versionAnswers.push(request.response());
  });
  await openSettings();
  const coreFolder = await inPage<string>(page, `return await main.invoke('get_default_export_path');`);
  await folderRow().getByText(coreFolder, { exact: true }).waitFor();
  expect(await stored('exportDefaultPath')).toBeNull();
  // The microphone row leads the section, above the folder row.
  const microphone = page.locator('[data-section="recording-export"]').getByTestId('microphone-row');
  await microphone.getByText('Microfoon', { exact: true }).waitFor();
  expect((await microphone.boundingBox())!.y).toBeLessThan((await folderRow().boundingBox())!.y);

  const chosen = join(dir, 'Notulen export');
  mkdirSync(chosen);
  answer(chosen);
  await page.getByRole('button', { name: 'Map kiezen' }).click();
  await folderRow().getByText(chosen, { exact: true }).waitFor();
  expect(await stored('exportDefaultPath')).toBe(chosen);

  answer(''); // cancelled; the next has no answer left and fails
  for (const outcome of ['cancel', 'unavailable']) {
    await page.getByRole('button', { name: 'Map kiezen' }).click();
    // The dialog opens in the folder shown.
    await core.waitForLine((l) => l === `[Dialog] folder "Selecteer exportmap" ${chosen} -> ${outcome}`);
  }
  await openSettings();
  await folderRow().getByText(chosen, { exact: true }).waitFor();
  expect(await stored('exportDefaultPath')).toBe(chosen);

  const status = await inPage<{ modelId: string; expectedSize: number; isDownloaded: boolean }[]>(
    page,
    `return await main.invoke('get_all_model_status');`,
  );
  expect(status.map((m) => m.modelId).sort()).toEqual([...MODELS].sort());
  const rows = page.locator('li[data-model-id]');
  await rows.first().waitFor();
  expect(await rows.allInnerTexts()).toEqual(
    status.map((m) => expect.stringMatching(new RegExp(
      `^${modelDisplayInfo(m.modelId).friendlyName}\\s*${formatModelSize(m.expectedSize)}\\s*Geïnstalleerd$`,
    ))),
  );
  expect(await rows.first().getByTitle(/ — Gedownload van Hugging Face$/).count()).toBe(1);

  // Every version answer is in and drawn before the developer section is looked for.
  await page.getByText('Scribolant 1.0.0', { exact: true }).waitFor();
  await Promise.all(versionAnswers);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  expect(await page.getByRole('heading', { name: 'Ontwikkelaar' }).count()).toBe(0);
});

it('gates the background-transcription switch by the installed memory', { timeout: 120_000 }, async () => {
  const GENERAL = 'Verwerk het transcript al tijdens de opname. Vereist minimaal 12 GB werkgeheugen.';
  const cases: { ram: number | 'fail'; storedBefore: string | null; enabled: boolean; on: boolean; description: string; storedAfter: string | null }[] = [
    { ram: 8, storedBefore: 'true', enabled: false, on: false, description: 'Achtergrondtranscriptie vereist minimaal 12 GB werkgeheugen. Uw systeem beschikt over 8 GB.', storedAfter: 'true' },
    { ram: 'fail', storedBefore: null, enabled: false, on: false, description: GENERAL, storedAfter: null },
    { ram: 16, storedBefore: null, enabled: true, on: true, description: GENERAL, storedAfter: 'false' },
  ];
  for (const c of cases) {
    await reroute('get_system_info', c.ram === 'fail' ? 'fail' : (info) => Object.assign(info, { totalRamGb: c.ram, ramInstalledKnown: true }));
    await page.evaluate((value) => (value === null ? localStorage.removeItem('backgroundTranscriptionEnabled') : localStorage.setItem('backgroundTranscriptionEnabled', value)), c.storedBefore);
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/get_system_info'));
    await openSettings();
    await answered;
    await page.locator('#background-transcription-description').getByText(c.description, { exact: true }).waitFor();
    const toggle = backgroundSwitch();
    if (c.enabled) await expect.poll(() => toggle.isEnabled()).toBe(true);
    expect(await toggle.isEnabled()).toBe(c.enabled);
    expect(await toggle.getAttribute('aria-checked')).toBe(String(c.on));
    await toggle.click({ force: true });
    expect(await toggle.getAttribute('aria-checked')).toBe(String(c.enabled ? !c.on : c.on));
    expect(await stored('backgroundTranscriptionEnabled')).toBe(c.storedAfter);
    // The hardware section's panel reads the same answer.
    const hardware = page.locator('[data-section="hardware"]');
    if (c.ram === 'fail') await hardware.getByRole('alert').getByText('Systeeminformatie kon niet worden opgehaald.').waitFor();
    else await hardware.getByTestId('system-info-panel').getByText(`${c.ram} GB`, { exact: true }).waitFor();
  }
  await page.unroute('**/ipc/get_system_info');
});

it('offers the developer reset to an "internal-test" build: a yes deletes the three models and reloads into the wizard', { timeout: 180_000 }, async () => {
  await reroute('get_version_info', (info) => (info.build_type = 'internal-test'));
  await openSettings();
  await page.getByRole('heading', { name: 'Ontwikkelaar' }).waitFor();
  await page.getByText('Tijdelijke ontwikkelaarsfunctie — wist setupCompleted-key + verwijdert alle AI-modellen', { exact: false }).waitFor();

  // A no keeps everything.
  answer('no');
  const reset = page.getByRole('button', { name: 'Setup wizard opnieuw starten' });
  await reset.click();
  await core.waitForLine((l) => l === '[Dialog] ask "Setup wizard resetten" Weet u zeker dat u de setup wizard opnieuw wilt starten? Alle AI-modellen worden verwijderd en opnieuw gedownload. -> no');
  expect(await stored('setupCompleted')).toBe('true');

  const deleted: string[] = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/ipc/delete_model')) deleted.push(JSON.parse(request.postData() ?? '{}').modelId);
  });
  answer('yes');
  const reloaded = page.waitForEvent('load');
  await reset.click();
  await reloaded;
  expect(deleted).toEqual(MODELS);
  // Past the splash and the loading screen, the start-up has chosen its screen: the wizard.
  await expect
    .poll(() => page.locator('#root').innerText(), { timeout: 60_000 })
    .toMatch(/^(?![\s\S]*wordt geladen)[\s\S]*\S/);
  expect(await stored('setupCompleted')).toBeNull();
  expect(await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).count()).toBe(0);
  expect(await page.getByRole('heading', { name: 'Log in bij Scribolant' }).count()).toBe(0);
  const status = await inPage<{ isDownloaded: boolean }[]>(page, `return await main.invoke('get_all_model_status');`);
  expect(status.map((m) => m.isDownloaded)).toEqual([false, false, false]);
});
