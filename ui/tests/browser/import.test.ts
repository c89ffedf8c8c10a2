// Audio file import against the real core (`scribolant --serve` in a demo home, so no models are
// missing): files go through the dashboard's form and the date dialog, the core decodes them,
// and the page stores 25-second slices and a stopped meeting that opens in the conversation view.
// A refused file and a failure between two slices leave no slice in storage and no work folder.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, beforeEach, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, inPage, launchBrowser, startCore, type Core } from './harness';
import { registerAndSignIn, storedChunks, storedRecord } from './account';
import { mp3, mp3OfSize, toneWav } from './audioFiles';

const MiB = 1024 * 1024;

let core: Core;
let browser: Browser;
let page: Page;
let files: string;

interface Piece {
  ingestId: string;
  ext: string;
  bytes: number;
}
let pieces: Piece[] = [];

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), 'import-files-'));
  toneWav(join(files, 'weekstart.wav'), 62.5);
  mp3OfSize(join(files, 'lang-overleg.mp3'), 20 * MiB);
  mp3(join(files, 'Overleg.team.MP3'), { seconds: 5, kbps: 128 });
  writeFileSync(join(files, 'notities.mp3'), 'Dit is geen audio, alleen een tekstbestand met de verkeerde naam.\n');

  const home = mkdtempSync(join(tmpdir(), 'import-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  core = await startCore(join(buildDir, 'scribolant'), ['--serve'], { home });
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  page.on('request', (request) => {
    if (!request.url().endsWith('/ipc/ingest_decode_add_chunk')) return;
    const headers = request.headers();
    // The body is a slice of the chosen file, so its size is read from the
    // request's length rather than from the body itself.
    const piece = { ingestId: headers['ingest-id'], ext: headers['ext'], bytes: 0 };
    pieces.push(piece);
    void request.headerValue('content-length').then((length) => (piece.bytes = Number(length ?? 0)));
  });
  await registerAndSignIn(page, core.url);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

beforeEach(async () => {
  pieces = [];
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Dashboard' }).click();
  // Every text the form's status box shows from here on, in order.
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __progress: string[] }).__progress = seen;
    new MutationObserver(() => {
      const text = document.querySelector('.upload-status')?.textContent ?? '';
      if (text !== '' && seen[seen.length - 1] !== text) seen.push(text);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
});

const progressSeen = () => page.evaluate(() => (window as unknown as { __progress: string[] }).__progress);

// The dashboard's form: a title (empty: the file name's), the file, then "Toevoegen" with the proposed date.
async function importFile(name: string, title = ''): Promise<void> {
  await page.getByLabel('Titel gesprek').fill(title);
  await page.getByTestId('audio-file').setInputFiles(join(files, name));
  const dialog = page.getByRole('dialog', { name: 'Opname toevoegen' });
  await dialog.getByText(name).waitFor();
  // A busy machine can hold the page's thread well past the default action limit while it reads the file.
  await dialog.getByRole('button', { name: 'Toevoegen' }).click({ timeout: 120_000 });
}

const ingestId = () => {
  const ids = [...new Set(pieces.map((p) => p.ingestId))];
  expect(ids).toHaveLength(1);
  expect(ids[0]).toMatch(/^session-\d+$/);
  return ids[0];
};

const chunksOf = (id: string) => storedChunks(page, id);

// Encrypted audio records of the meeting, read straight from the page's database.
const audioKeysOf = (id: string) =>
  page.evaluate(
    (sessionId) =>
      new Promise<string[]>((resolve, reject) => {
        const open = indexedDB.open('scribolant-db');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const keys = open.result.transaction('audioData').objectStore('audioData').getAllKeys();
          keys.onerror = () => reject(keys.error);
          keys.onsuccess = () => {
            open.result.close();
            resolve(keys.result.map(String).filter((k) => k.startsWith(`${sessionId}-chunk-`)));
          };
        };
      }),
    id,
  );

// The core's work folders of imports (below its temporary folder in the home).
const ingestFolders = () =>
  (readdirSync(core.home, { recursive: true }) as string[]).filter((p) => /(^|\/)ingest\/session-\d+$/.test(p));

it('a 62.5 s WAV becomes slices ending at 25000, 50000 and 62500 ms and an opened meeting of 62500 ms', { timeout: 180_000 }, async () => {
  await importFile('weekstart.wav', 'Weekstart');
  await page.getByRole('heading', { name: 'Weekstart' }).waitFor({ timeout: 120_000 });

  const id = ingestId();
  expect(pieces.map((p) => p.ext)).toEqual(['wav']);
  expect(await chunksOf(id)).toEqual([
    { chunkId: `${id}-chunk-0`, samples: 400000, startTime: 0, endTime: 25000 },
    { chunkId: `${id}-chunk-1`, samples: 400000, startTime: 25000, endTime: 50000 },
    { chunkId: `${id}-chunk-2`, samples: 200000, startTime: 50000, endTime: 62500 },
  ]);
  expect(await audioKeysOf(id)).toHaveLength(3);
  const record = await storedRecord(page, id);
  expect(record).toMatchObject({ state: 'stopped', totalDuration: 62500, chunks: [], metadata: { name: 'Weekstart' } });
  expect(record?.recordedOn).toMatch(/^\d{4}-\d{2}-\d{2}$/);
  expect(ingestFolders()).toEqual([]);
  // A 16 kHz mono file keeps its samples in order: the meeting's WAV as the core receives it differs
  // from the file by at most the one step the decoder's float round trip may take off a positive sample.
  const handedOver = await inPage<string>(page, `return main.audio.handOffSessionWav(arg);`, id);
  const stored = new Int16Array(new Uint8Array(readFileSync(handedOver).subarray(44)).buffer);
  const source = new Int16Array(new Uint8Array(readFileSync(join(files, 'weekstart.wav')).subarray(44)).buffer);
  expect(stored.length).toBe(1000000);
  expect(source.findIndex((s, k) => s - stored[k] < 0 || s - stored[k] > 1)).toBe(-1);
});

it('a 20 MiB MP3 goes over as 8, 8 and 4 MiB with 40 % and 80 % shown on the way', { timeout: 240_000 }, async () => {
  await importFile('lang-overleg.mp3', 'Lang overleg');
  await page.getByRole('heading', { name: 'Lang overleg' }).waitFor({ timeout: 180_000 });

  expect(pieces.map((p) => p.bytes)).toEqual([8 * MiB, 8 * MiB, 4 * MiB]);
  // "100%" and "Audio decoderen..." are set in the same turn, so only the latter is painted.
  const seen = await progressSeen();
  expect(seen.slice(0, 5)).toEqual(['Bestand laden...', 'Bestand laden... 40%', 'Bestand laden... 80%', 'Audio decoderen...', 'Audio opslaan...']);
  const id = ingestId();
  const chunks = await chunksOf(id);
  expect(seen.at(-1)).toBe(`Chunks opslaan... ${chunks.length}/${chunks.length}`);
  // 522 s of audio: 20 full slices and a rest.
  expect(chunks.slice(0, -1).every((c) => c.samples === 400000)).toBe(true);
  const record = await storedRecord(page, id);
  expect(record?.totalDuration).toBe(chunks.at(-1)!.endTime);
  expect(record?.totalDuration).toBeGreaterThan(500_000);
});

it('"Overleg.team.MP3" with an empty title is sent as mp3 and named "Overleg.team"', { timeout: 120_000 }, async () => {
  await importFile('Overleg.team.MP3');
  await page.getByRole('heading', { name: 'Overleg.team' }).waitFor({ timeout: 60_000 });

  expect(pieces.map((p) => p.ext)).toEqual(['mp3']);
  expect(await storedRecord(page, ingestId())).toMatchObject({ state: 'stopped', metadata: { name: 'Overleg.team' } });
});

it('a text file named .mp3 shows "Fout: Upload mislukt" and leaves nothing behind', { timeout: 120_000 }, async () => {
  await importFile('notities.mp3', 'Notities');
  await page.locator('.upload-status').getByText('Fout: Upload mislukt').waitFor({ timeout: 60_000 });

  const id = ingestId();
  expect(await storedRecord(page, id)).toBeUndefined();
  expect(await chunksOf(id)).toEqual([]);
  expect(ingestFolders()).toEqual([]);
  // The refusal stays until the user acts, and the form is usable meanwhile.
  await expect.poll(() => page.getByRole('button', { name: 'Audio uploaden' }).isEnabled()).toBe(true);
  await expect(page.locator('.upload-status').getByText('Fout: Upload mislukt').isVisible()).resolves.toBe(true);
  await page.getByLabel('Titel gesprek').fill('Nieuw');
  await page.locator('.upload-status').waitFor({ state: 'detached', timeout: 30_000 });
});

it('a failure of the second slice removes the first and the core work folder', { timeout: 180_000 }, async () => {
  let slices = 0;
  await page.route(`${core.origin}/ipc/read_pcm_slice`, async (route) => {
    if (++slices !== 2) return route.continue();
    return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('Kan gedecodeerde audio niet lezen') });
  });
  try {
    await importFile('weekstart.wav', 'Afgebroken');
    await page.locator('.upload-status').getByText('Fout: Upload mislukt').waitFor({ timeout: 120_000 });
  } finally {
    await page.unrouteAll();
  }

  expect(slices).toBe(2);
  const id = ingestId();
  expect(await chunksOf(id)).toEqual([]);
  expect(await audioKeysOf(id)).toEqual([]);
  expect(await storedRecord(page, id)).toBeUndefined();
  await expect.poll(ingestFolders, { timeout: 30_000 }).toEqual([]);
});
