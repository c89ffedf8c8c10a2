// A microphone unplugged during a recording, in the real window with the
// walk's own sound server as the microphone. The sound server moves the
// stream to another source and the track never ends; the recording screen
// still notices the device has gone, pauses with the "losgekoppeld" notice,
// and offers "Hervatten" once the same microphone is back. Before that, the
// sound settings start the desktop's sound panel (a stand-in that leaves a
// mark) through the window's own opener, though the walk's dialogs answer
// from a file.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { registerAndSignIn } from '../browser/account';
import { until } from './page';
import { WINDOW_URL, startWindow, type WindowSession } from './harness';

// The harness plays the tone at the asked peak through the source's volume.
const PEAK_DB = -20;
const VOLUME = `${PEAK_DB + 6}dB`;

let w: WindowSession;
let files: string;
let panelMark: string;

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), 'window-microphone-unplugged-'));
  // The sound panel the application starts: a stand-in that only leaves a mark.
  const stubs = join(files, 'bin');
  mkdirSync(stubs);
  panelMark = join(files, 'sound-panel-started');
  writeFileSync(join(stubs, 'pavucontrol'), `#!/bin/sh\ntouch '${panelMark}'\n`);
  chmodSync(join(stubs, 'pavucontrol'), 0o755);
  w = await startWindow({
    walk: 'microphone-unplugged',
    microphone: { peakDb: PEAK_DB },
    env: { PATH: `${stubs}:${process.env.PATH ?? '/usr/bin:/bin'}` },
  });
  await registerAndSignIn(w.page, WINDOW_URL);
}, 240_000);

afterAll(async () => {
  await w?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

const elapsed = () => w.page.getByTestId('elapsed').textContent();
const micState = () => w.page.locator('main.recording-screen').getAttribute('data-mic-state');

it('the window\'s opener starts the desktop\'s sound panel, dialog answers or not', async () => {
  // What "Geluidsinstellingen openen" asks of the core.
  await w.inPage(`await main.openUrl('ms-settings:sound');`);
  await until(async () => existsSync(panelMark), 30_000, () => 'the sound panel was not started');
  await w.expectAlive();
});

it('unplugging the microphone pauses the recording with the disconnect notice; plugged back in, "Hervatten" goes on', async () => {
  await w.page.getByLabel('Titel gesprek').fill('Microfoon eruit');
  await w.page.getByRole('button', { name: 'Start opname' }).click();
  await w.page.locator('main.recording-screen[data-session^="session-"]').waitFor({ timeout: 60_000 });
  await w.page.getByTestId('elapsed').getByText('00:00:03').waitFor({ timeout: 60_000 });
  expect(await w.pactl('unload-module', 'module-sine-source')).toBe(true);
  const notice = w.page.locator('[data-banner="mic-status"]');
  await notice.getByText('is losgekoppeld', { exact: false }).waitFor({ timeout: 60_000 });
  expect(await micState()).toBe('waiting_for_original');
  expect(await w.page.getByRole('img', { name: 'Opname gepauzeerd' }).isVisible()).toBe(true);
  await w.screenshot('microphone-unplugged');
  const stopped = await elapsed();

  expect(await w.pactl('load-module', 'module-sine-source', 'source_name=tone', 'rate=48000', 'frequency=440')).toBe(true);
  expect(await w.pactl('set-default-source', 'tone')).toBe(true);
  expect(await w.pactl('set-source-volume', 'tone', VOLUME)).toBe(true);
  const resume = notice.getByRole('button', { name: 'Hervatten' });
  await resume.waitFor({ timeout: 60_000 });
  await w.screenshot('microphone-back');
  await resume.click();
  await until(async () => (await micState()) === 'normal', 30_000, () => 'the recording did not resume');
  await until(async () => (await elapsed()) !== stopped, 30_000, () => 'the recording did not go on');
  await w.expectAlive();
});
