// Unplugging the external microphone in the middle of a recording, against the real core
// (`scribolant --serve --dialog-answers`) and Chromium's fake microphone. The page sees a stubbed
// device list — a USB microphone behind the system default and a built-in laptop microphone —
// whose streams are the fake microphone's; unplugging removes the USB entry and ends its track.
// The walk: lost (banners in order, announced), the laptop fallback (confirmed from the answer
// file), the automatic switch back with its 5 s notice, a second loss resumed by "Hervatten", a
// manual switch in the device menu, the stop — and every chunk id used once.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, dialogAnswers, launchWithFakeMicrophone, startCore, type Core } from './harness';
import { registerAndSignIn, storedChunks, storedRecord } from './account';

let core: Core;
let browser: Browser;
let page: Page;

const USB_LABEL = 'Microfoon (USB Audio Device) (0d8c:0014)';
const LAPTOP_LABEL = 'Microfoonmatrix (Realtek(R) Audio)';

// Runs before the page's own scripts: the device list and the streams the page gets.
function stubDevices(labels: { usb: string; laptop: string }) {
  const media = navigator.mediaDevices;
  const realGetUserMedia = media.getUserMedia.bind(media);
  const devices = [
    { deviceId: 'usb-ext', groupId: 'g-usb', label: labels.usb },
    { deviceId: 'laptop-1', groupId: 'g-laptop', label: labels.laptop },
  ];
  const present = new Set(['usb-ext', 'laptop-1']);
  const live: Array<{ deviceId: string; track: MediaStreamTrack }> = [];
  const physical = () => devices.filter((d) => present.has(d.deviceId));
  const info = (d: { deviceId: string; groupId: string; label: string }) =>
    ({ ...d, kind: 'audioinput', toJSON: () => d }) as unknown as MediaDeviceInfo;
  media.enumerateDevices = async () => {
    const list = physical();
    const first = list[0];
    const alias = first ? [info({ deviceId: 'default', groupId: first.groupId, label: `Standaard - ${first.label}` })] : [];
    return [...alias, ...list.map(info)];
  };
  media.getUserMedia = async (constraints?: MediaStreamConstraints) => {
    const audio = constraints?.audio;
    const wanted = typeof audio === 'object' && audio && 'deviceId' in audio ? (audio.deviceId as { exact: string }).exact : undefined;
    if (wanted !== undefined && !present.has(wanted)) throw new DOMException('gone', 'OverconstrainedError');
    const device = wanted !== undefined ? devices.find((d) => d.deviceId === wanted)! : physical()[0];
    if (!device) throw new DOMException('no device', 'NotFoundError');
    const rest = typeof audio === 'object' && audio ? { ...audio } : audio;
    if (typeof rest === 'object' && rest) delete (rest as { deviceId?: unknown }).deviceId;
    const stream = await realGetUserMedia({ audio: rest ?? true });
    const track = stream.getAudioTracks()[0];
    const settings = track.getSettings.bind(track);
    track.getSettings = () => ({ ...settings(), deviceId: device.deviceId, groupId: device.groupId });
    Object.defineProperty(track, 'label', { value: device.label });
    live.push({ deviceId: device.deviceId, track });
    return stream;
  };
  (window as unknown as { __mic: unknown }).__mic = {
    unplug(id: string) {
      present.delete(id);
      for (const entry of live.filter((l) => l.deviceId === id && l.track.readyState === 'live')) {
        entry.track.stop();
        entry.track.dispatchEvent(new Event('ended'));
      }
      media.dispatchEvent(new Event('devicechange'));
    },
    plug(id: string) {
      present.add(id);
      media.dispatchEvent(new Event('devicechange'));
    },
  };
}

const mic = (action: 'plug' | 'unplug', id: string) =>
  page.evaluate(([a, d]) => (window as unknown as { __mic: Record<string, (id: string) => void> }).__mic[a](d), [action, id] as const);

const banners = () => page.locator('[data-banner]').evaluateAll((list) => list.map((b) => b.getAttribute('data-banner')));
const micState = () => page.locator('main.recording-screen').getAttribute('data-mic-state');
const waitMicState = (state: string) => expect.poll(micState, { timeout: 60_000 }).toBe(state);
const announced = (politeness: 'polite' | 'assertive') => page.getByTestId(`recording-announce-${politeness}`).textContent();

beforeAll(async () => {
  const folder = mkdtempSync(join(tmpdir(), 'mic-loss-'));
  const answers = dialogAnswers(folder);
  answers.answer('yes');
  core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path]);
  browser = await launchWithFakeMicrophone(folder);
  const context = await browser.newContext();
  await context.addInitScript(stubDevices, { usb: USB_LABEL, laptop: LAPTOP_LABEL });
  page = await context.newPage();
  await registerAndSignIn(page, core.url);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

it('unplug, laptop fallback, switch back, resume, manual switch: one session, no chunk id twice', { timeout: 300_000 }, async () => {
  await page.getByLabel('Titel gesprek').fill('Microfoontest');
  await page.getByRole('button', { name: 'Start opname' }).click();
  const screen = page.locator('main.recording-screen[data-session^="session-"]');
  await screen.waitFor({ timeout: 60_000 });
  const id = (await screen.getAttribute('data-session'))!;
  // The system default is the USB microphone: the menu names it.
  await page.getByRole('button', { name: /^Microfoon: USB Audio Device/ }).waitFor({ timeout: 30_000 });
  await page.getByTestId('elapsed').getByText('00:00:03').waitFor({ timeout: 60_000 });

  // Lost: paused and waiting; the laptop is offered; the tip stays below the microphone banner.
  const firstLoss = await page.evaluate(() => Date.now());
  await mic('unplug', 'usb-ext');
  await waitMicState('waiting_for_original');
  await page
    .getByText('Uw microfoon USB Audio Device is losgekoppeld. Sluit deze opnieuw aan om verder te gaan, of ga door met de laptopmicrofoon.')
    .waitFor({ timeout: 30_000 });
  expect(await banners()).toEqual(['mic-status', 'recording-tip']);
  expect(await announced('assertive')).toBe('Microfoon losgekoppeld. De opname is gepauzeerd.');
  expect(await page.locator('button.recording-pause').isDisabled()).toBe(true);
  expect(await page.getByRole('button', { name: /^Microfoon:/ }).count()).toBe(0);
  expect(await storedRecord(page, id)).toMatchObject({ state: 'paused' });

  // The fallback, confirmed in the native dialog (answered "yes" from the file).
  await page.locator('[data-banner="mic-status"]').getByRole('button', { name: 'Doorgaan met laptopmicrofoon' }).click();
  await core.waitForLine((line) => line.includes('[Dialog] ask "Doorgaan met laptopmicrofoon?"') && line.endsWith('-> yes'), 30_000);
  await waitMicState('switched_to_fallback');
  expect(await banners()).not.toContain('mic-status');
  await expect.poll(async () => (await storedRecord(page, id))?.state, { timeout: 30_000 }).toBe('recording');
  const afterFallback = await page.getByTestId('elapsed').textContent();
  await expect.poll(() => page.getByTestId('elapsed').textContent(), { timeout: 30_000 }).not.toBe(afterFallback);

  // The USB microphone returns: back on it without a click, the notice for 5 s, then normal.
  await mic('plug', 'usb-ext');
  await page
    .getByText('Uw microfoon USB Audio Device is weer verbonden en wordt nu gebruikt voor het vervolg van de opname.')
    .waitFor({ timeout: 30_000 });
  expect(await micState()).toBe('just_switched_back');
  expect((await banners())[0]).toBe('mic-status');
  expect(await announced('polite')).toBe('Microfoon weer verbonden. U kunt de opname hervatten.');
  await waitMicState('normal');
  expect(await banners()).not.toContain('mic-status');

  // Lost again and back at once: only the probe after the cool-down sees it; "Hervatten" resumes.
  const secondLoss = await page.evaluate(() => Date.now());
  await mic('unplug', 'usb-ext');
  await waitMicState('waiting_for_original');
  await mic('plug', 'usb-ext');
  await page.getByText('Microfoon USB Audio Device weer verbonden. Klik op Hervatten om door te gaan.').waitFor({ timeout: 30_000 });
  await page.locator('[data-banner="mic-status"]').getByRole('button', { name: 'Hervatten' }).click();
  await waitMicState('normal');

  // The device menu: the laptop microphone by its friendly name; the choice is remembered.
  await page.getByRole('button', { name: /^Microfoon: USB Audio Device/ }).click();
  const menu = page.getByRole('menu', { name: 'Microfoon' });
  const entries = menu.getByRole('menuitemradio');
  expect(await entries.allTextContents()).toEqual(['USB Audio DeviceUSB-apparaat', 'Realtek AudioIngebouwde microfoon']);
  expect(await entries.evaluateAll((all) => all.map((e) => e.getAttribute('aria-checked')))).toEqual(['true', 'false']);
  await menu.getByRole('menuitemradio', { name: /Realtek Audio/ }).click();
  await page.getByText('Microfoon gewijzigd naar Realtek Audio').waitFor({ timeout: 30_000 });
  await page.getByRole('button', { name: /^Microfoon: Realtek Audio/ }).waitFor();
  expect(await page.evaluate(() => localStorage.getItem('preferredMicDeviceId'))).toBe('laptop-1');
  const afterSwitch = await page.getByTestId('elapsed').textContent();
  await expect.poll(() => page.getByTestId('elapsed').textContent(), { timeout: 30_000 }).not.toBe(afterSwitch);

  await page.getByRole('button', { name: 'Opname stoppen' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Opname stoppen' }).click();
  await page.getByRole('heading', { name: 'Microfoontest' }).waitFor({ timeout: 60_000 });

  // Each loss flushed a short chunk and the switches carried the samples on: the ids count up from 0
  // without a gap, in time order, the first one still the audio from before the first loss, and
  // the audio after the second loss has ids of its own.
  const chunks = await storedChunks(page, id);
  expect(chunks.length).toBeGreaterThanOrEqual(3);
  expect(chunks.map((c) => c.chunkId)).toEqual(chunks.map((_, n) => `${id}-chunk-${n}`));
  for (let k = 1; k < chunks.length; k++) expect(chunks[k].startTime).toBeGreaterThan(chunks[k - 1].startTime);
  expect(chunks[0].startTime).toBeLessThan(firstLoss);
  expect(chunks.some((c) => c.startTime > firstLoss && c.startTime < secondLoss)).toBe(true);
  expect(chunks[chunks.length - 1].startTime).toBeGreaterThan(secondLoss);
  chunks.forEach((c) => expect(c.samples).toBeGreaterThan(0));
  expect(await storedRecord(page, id)).toMatchObject({ state: 'stopped' });

  // Settings: the remembered laptop is gone now, so the row falls back to the default and says so.
  await mic('unplug', 'laptop-1');
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Instellingen' }).click();
  await page.getByText('De eerder geselecteerde microfoon is niet beschikbaar. De standaard systeemmicrofoon wordt gebruikt.').waitFor({ timeout: 30_000 });
  const row = page.getByLabel('Microfoon', { exact: true });
  expect(await row.getAttribute('data-value')).toBe('default');
  expect(await page.locator(`[id="${await row.getAttribute('aria-controls')}"] [role="option"]`).allTextContents()).toEqual([
    'Systeem standaard (Microfoon (USB Audio Device) (0d8c:0014))',
    USB_LABEL,
  ]);
  expect(await page.evaluate(() => [localStorage.getItem('preferredMicDeviceId'), localStorage.getItem('selectedMicrophone')])).toEqual([null, null]);
});
