// WAV export against the real core (`scribolant --serve --dialog-answers`):
// the saved file is byte for byte sox's WAV of the stored samples; a size of
// exactly two 4 MiB pieces sends no empty third; a cancel leaves no file.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { registerQuietly } from './account';
import { soxWav } from './audioFiles';
import { buildDir, dialogAnswers, inPage, launchBrowser, startCore, type Core } from './harness';

const PIECE_SAMPLES = 2 * 1024 * 1024; // one 4 MiB piece of 16-bit samples

let core: Core;
let browser: Browser;
let page: Page;
let dir: string;
let answers: ReturnType<typeof dialogAnswers>;

// Samples from their index; the same formula runs in the page.
const FORMULA = '((i * 7919 + c * 104729) % 65536) - 32768';

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'wav-export-'));
  answers = dialogAnswers(dir);
  core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path]);
  browser = await launchBrowser();
  page = await browser.newPage();
  await registerQuietly(page, core.url);
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(dir, { recursive: true, force: true });
});

// Seeds one meeting with chunks of the given sample counts.
async function seed(id: string, lengths: number[]): Promise<void> {
  await inPage(
    page,
    `let t = 1700000000000;
     for (let c = 0; c < arg.lengths.length; c++) {
       const data = new Int16Array(arg.lengths[c]);
       for (let i = 0; i < data.length; i++) data[i] = ${FORMULA};
       const end = t + (data.length / 16000) * 1000;
       await main.storage.saveAudioChunk({ chunkId: arg.id + '-chunk-' + c, int16Data: data, sampleRate: 16000, startTime: t, endTime: end });
       t = end;
     }`,
    { id, lengths },
  );
}

// The seeded samples, made here as the page makes them.
function samplesOf(lengths: number[]): Int16Array[] {
  return lengths.map((n, c) => {
    const data = new Int16Array(n);
    for (let i = 0; i < n; i++) data[i] = ((i * 7919 + c * 104729) % 65536) - 32768;
    return data;
  });
}

function exportIn(id: string, cancelAfterPieces: number | null = null) {
  return inPage<{ path: string | null; error: string | null; pieces: number }>(
    page,
    `let pieces = 0;
     try {
       const path = await main.audio.exportSessionWav(arg.id, arg.id + '.wav', {
         onProgress: (p) => { pieces = p.current; },
         isCancelled: () => arg.cancelAfter !== null && pieces >= arg.cancelAfter,
       });
       return { path, error: null, pieces };
     } catch (error) {
       return { path: null, error: main.errorText(error), pieces };
     }`,
    { id, cancelAfter: cancelAfterPieces },
  );
}

it.each([
  ['mixed chunks', [4000, 3999, 100]],
  ['exactly two 4 MiB pieces', [PIECE_SAMPLES / 2, PIECE_SAMPLES, PIECE_SAMPLES / 2]],
])('the saved file of %s equals sox\'s WAV of the samples', { timeout: 120_000 }, async (name, lengths) => {
  const id = `wav-${name.replace(/\W+/g, '-')}`;
  await seed(id, lengths);
  const target = join(dir, `${id}.wav`);
  answers.answer(target);
  const result = await exportIn(id);
  expect(result).toMatchObject({ path: target, error: null });
  expect(readFileSync(target).equals(soxWav(samplesOf(lengths), dir))).toBe(true);
});

it('a cancel during streaming shows the cancel text and leaves no file', { timeout: 120_000 }, async () => {
  await seed('wav-cancel', [PIECE_SAMPLES, PIECE_SAMPLES, PIECE_SAMPLES]);
  const target = join(dir, 'cancelled.wav');
  answers.answer(target);
  const before = readdirSync(dir);
  const result = await exportIn('wav-cancel', 1);
  expect(result.error).toBe('Audio-export geannuleerd.');
  expect(existsSync(target)).toBe(false);
  expect(readdirSync(dir)).toEqual(before);
});
