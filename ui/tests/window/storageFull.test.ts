// A full store in the real window: the application runs with its page's
// store made small (an option of `--automation` only), the walk fills it as
// earlier meetings would, and then does what a user does next. An import is
// refused before any of its work with the room it needs, in Dutch; a
// file whose length shows only once decoded is stopped at the store's room; a
// recording says at once that it cannot be saved, goes on, and after the stop
// the meeting the core receives holds every recorded second, and the whole
// recording can still be saved as a WAV file. (Deleting records does not give
// the engine's quota back, so the retry after making room is proved by the
// unit tests; on a user's disk the freed space is reused.)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { registerAndSignIn } from '../browser/account';
import { toneWav } from '../browser/audioFiles';
import { buildDir } from '../browser/harness';
import { fillStore } from './fillStore';
import { until } from './page';
import { WINDOW_URL, startWindow, type WindowSession } from './harness';

const QUOTA = 12 * 1024 * 1024;
const CHUNK_SAMPLES = 400_000;

let w: WindowSession;
let files: string;
let home: string;

const room = () => w.inPage<{ quota: number; usage: number }>(`const e = await navigator.storage.estimate(); return { quota: e.quota, usage: e.usage };`);

const fill = (first: number, samples: number, above: number) => fillStore(w, first, samples, above);

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), 'window-storage-full-'));
  // A home with the models in place: the import needs them.
  home = join(files, 'home');
  execFileSync(join(buildDir, 'demo-home'), [home]);
  w = await startWindow({ walk: 'storage-full', home, microphone: { peakDb: -20 }, storageQuota: QUOTA });
  await registerAndSignIn(w.page, WINDOW_URL);
  // An earlier meeting fills the store to a little room: enough for the next
  // meeting's own record, not for a chunk of audio.
  await w.inPage(`await main.storage.putSession({ sessionId: 'session-1000', startTime: 1000, state: 'stopped', chunks: [], totalDuration: 0, metadata: { name: 'Oud overleg' } });`);
  await fill(0, CHUNK_SAMPLES, 0);
  await fill(1000, 50_000, 300_000);
  // The store's limit is the one asked for, not the engine's default.
  const left = await room();
  expect(left.quota).toBeGreaterThan(QUOTA * 0.95);
  expect(left.quota).toBeLessThan(QUOTA * 1.05);
  expect(left.quota - left.usage).toBeGreaterThan(150_000);
  expect(left.quota - left.usage).toBeLessThanOrEqual(300_000);
}, 240_000);

afterAll(async () => {
  await w?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

it('refuses an import before its work, saying in Dutch how much room it needs', async () => {
  // Two minutes of 16 kHz mono: the header says how much it decodes to.
  const wav = join(files, 'overleg.wav');
  toneWav(wav, 120);

  await w.page.getByLabel('Titel gesprek').fill('Te groot');
  await w.page.getByTestId('audio-file').setInputFiles(wav);
  const dialog = w.page.getByRole('dialog', { name: 'Opname toevoegen' });
  await dialog.getByRole('button', { name: 'Toevoegen' }).click();
  await w.page.getByText('Fout: Er is niet genoeg opslagruimte om deze opname te importeren: nodig is ongeveer', { exact: false }).waitFor({ timeout: 30_000 });
  await w.screenshot('import-refused');
  // No meeting appeared.
  const names = await w.inPage<string[]>(`return (await main.storage.getAllConversations()).map((c) => c.name);`);
  expect(names).not.toContain('Te groot');
  await w.expectAlive();
});

// A compressed file says nothing of its length before it is decoded: an
// hour of silence is some 20 KB of FLAC. The core is told the room the store
// has and stops the decode there, before the disk fills.
it('stops the decode of a small file of a long silence at the store\'s room', async () => {
  const flac = join(files, 'stilte.flac');
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', '3600', '-c:a', 'flac', '-frame_size', '65535', flac]);
  expect(statSync(flac).size).toBeLessThan(100_000);

  await w.page.getByLabel('Titel gesprek').fill('Stilte');
  await w.page.getByTestId('audio-file').setInputFiles(flac);
  const dialog = w.page.getByRole('dialog', { name: 'Opname toevoegen' });
  await dialog.getByRole('button', { name: 'Toevoegen' }).click();
  await w.page.getByText('en de opname is groter. Maak ruimte vrij', { exact: false }).waitFor({ timeout: 60_000 });
  expect(await w.page.getByText('Fout: Er is niet genoeg opslagruimte om deze opname te importeren: vrij is ', { exact: false }).count()).toBe(1);
  await w.screenshot('import-stopped-at-room');
  const names = await w.inPage<string[]>(`return (await main.storage.getAllConversations()).map((c) => c.name);`);
  expect(names).not.toContain('Stilte');
  await w.expectAlive();
});

let recorded = '';
// The samples of every chunk of the meeting, read as playback and the
// hand-off read them (held audio included).
const meetingSamples = () =>
  w.inPage<number>(
    `let all = 0;
     for (const c of await main.storage.getSessionChunks(arg)) all += (await main.storage.getAudioChunk(c.chunkId)).int16Data.length;
     return all;`,
    recorded,
  );

it('a recording that meets the full store says so at once and keeps every second through the stop', async () => {
  await w.page.getByLabel('Titel gesprek').fill('Volle schijf');
  await w.page.getByRole('button', { name: 'Start opname' }).click();
  const screen = w.page.locator('main.recording-screen[data-session^="session-"]');
  await screen.waitFor({ timeout: 60_000 });
  recorded = (await screen.getAttribute('data-session'))!;
  // The first chunk is refused at 25 s: the alert is there before 30 s.
  const alert = w.page.locator('[role="alert"][data-banner="storage-full"]');
  await alert.waitFor({ timeout: 60_000 });
  expect(await alert.textContent()).toContain('De opname kan niet op de schijf worden opgeslagen');
  expect(await w.page.getByTestId('elapsed').textContent()).toMatch(/^00:00:(2[3-9]|3[0-4])$/);
  expect(await alert.textContent()).toContain('25 seconden audio staat nog niet op de schijf');
  await w.screenshot('recording-store-full');
  await w.page.getByTestId('elapsed').getByText('00:00:35').waitFor({ timeout: 60_000 });
  await w.page.getByRole('button', { name: 'Opname stoppen' }).click();
  await w.page.getByRole('dialog').getByRole('button', { name: 'Opname stoppen' }).click();
  await w.page.getByRole('heading', { name: 'Volle schijf' }).waitFor({ timeout: 60_000 });
  // The page keeps saying how much is only in memory, and what to do.
  const notice = w.page.locator('[role="alert"].storage-held-notice');
  await notice.waitFor({ timeout: 30_000 });
  expect(await notice.textContent()).toContain('Audio nog niet opgeslagen');
  expect(await notice.textContent()).toMatch(/Van de opname ‘Volle schijf’ staat 3\d seconden audio nog niet op de schijf/);
  await w.screenshot('stopped-audio-held');

  // The meeting as every reader sees it, and as the core receives it.
  const session = await w.inPage<{ state: string; totalDuration: number }>(`return await main.storage.getSession(arg);`, recorded);
  expect(session.state).toBe('stopped');
  const all = await meetingSamples();
  expect(all).toBeGreaterThan(34 * 16000);
  expect(Math.abs(all / 16 - session.totalDuration)).toBeLessThan(3000);
  const path = await w.inPage<string>(`return await main.audio.handOffSessionWav(arg);`, recorded);
  expect(statSync(path).size).toBe(44 + 2 * all);
  await w.expectAlive();
});

it('the held audio can be saved as a WAV file from the notice', async () => {
  const wav = join(files, 'volle-schijf.wav');
  w.answers.answer(wav);
  await w.page.getByRole('button', { name: 'Opname als WAV opslaan' }).click();
  const expected = 44 + 2 * (await meetingSamples());
  await until(async () => size(wav) === expected, 60_000, () => `the WAV has ${size(wav)} bytes, not ${expected}`);
  await w.screenshot('held-audio-saved-as-wav');
  await w.expectAlive();
});

it('a close request while audio is held asks, and "Annuleren" keeps the window and the audio', async () => {
  const held = await meetingSamples();
  await w.closeRequest();
  const question = w.page.getByRole('alertdialog', { name: 'Scribolant afsluiten?' });
  await question.waitFor({ timeout: 30_000 });
  // The meeting's name is read from the store after the question opens.
  await expect.poll(() => question.textContent(), { timeout: 30_000 }).toMatch(/Van de opname ‘Volle schijf’ staat \d+ seconden audio nog niet op de schijf/);
  await w.screenshot('close-request-audio-held');
  await question.getByRole('button', { name: 'Annuleren' }).click();
  await question.waitFor({ state: 'detached' });
  await w.expectAlive();
  expect(await meetingSamples()).toBe(held);
  expect(await w.page.locator('[role="alert"].storage-held-notice').isVisible()).toBe(true);
});

function size(path: string): number {
  try {
    return statSync(path).size;
  } catch {
    return 0;
  }
}
