// A meeting from start to minutes in the real window, as a user goes through
// it: sign-up, the import of a short Dutch WAV (espeak-ng, made by the speech
// fixture's script), a recording of more than 60 s from the walk's own sound
// server, its hand-off and processing to the speaker review, the minutes
// (the stand-in engines of a demo home), then every export: transcript and
// minutes as Word, ODF and PDF, and the audio as WAV. Every body the page
// sends goes through the window's own transport; the core is alive at the end.
// The minutes start the language-model stand-in on its fixed port 8847: this
// is the only window walk that makes minutes.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { registerAndSignIn } from '../browser/account';
import { buildDir } from '../browser/harness';
import { CONVERSATION_STILL_AND_FITTING, STILL_AND_FITTING } from '../steps/look';
import { until } from './page';
import { WINDOW_URL, startWindow, type WindowSession } from './harness';

const here = dirname(fileURLToPath(import.meta.url));
const SPEECH_SCRIPT = resolve(here, '../../../tests/fixtures/transcription/speech/make_speech.sh');

let w: WindowSession;
let home: string;
let files: string;
let speech: string;

interface Chunk {
  chunkId: string;
  samples: number;
}
type Stored = Record<string, unknown> | null;

const record = (id: string) => w.inPage<Stored>(`return (await main.storage.getSession(arg)) ?? null;`, id);
const chunks = (id: string) =>
  w.inPage<Chunk[]>(`return (await main.storage.getSessionChunks(arg)).map((c) => ({ chunkId: c.chunkId, samples: c.samples }));`, id);
async function expectStillAndFitting(): Promise<void> {
  expect(await w.inPage(CONVERSATION_STILL_AND_FITTING)).toEqual(STILL_AND_FITTING);
}
const nav = (name: string) => w.page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name }).click();

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), 'window-meeting-files-'));
  // The speech fixture's own script, run on a copy so that it writes here.
  copyFileSync(SPEECH_SCRIPT, join(files, 'make_speech.sh'));
  execFileSync('sh', [join(files, 'make_speech.sh')]);
  speech = join(files, 'speech_after_silence.wav');
  home = mkdtempSync(join(tmpdir(), 'window-meeting-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  w = await startWindow({ walk: 'meeting', home, microphone: { peakDb: -20 } });
  await registerAndSignIn(w.page, WINDOW_URL);
  // The minutes model, as the set-up wizard would have chosen it.
  await w.inPage(
    `const path = await main.invoke('resolve_llm_model_path', { engineType: 'qwen3-4b-instruct' });
     await main.invoke('save_summarization_config', { config: { engineType: 'qwen3-4b-instruct', modelPaths: [path], maxContextLength: 32768, temperature: 0.7, topP: 0.8, topK: 20 } });`,
  );
  await w.screenshot('signed-in');
}, 240_000);

afterAll(async () => {
  await w?.stop();
  for (const dir of [home, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

it('imports a short Dutch WAV through the dashboard form', async () => {
  await w.page.getByLabel('Titel gesprek').fill('Spraakimport');
  await w.page.getByTestId('audio-file').setInputFiles(speech);
  const dialog = w.page.getByRole('dialog', { name: 'Opname toevoegen' });
  await dialog.getByText('speech_after_silence.wav').waitFor();
  await w.screenshot('import-dialog');
  await dialog.getByRole('button', { name: 'Toevoegen' }).click();
  await w.page.getByRole('heading', { name: 'Spraakimport' }).waitFor({ timeout: 120_000 });
  await w.screenshot('imported');
  await expectStillAndFitting();
  const sessions = await w.inPage<{ id: string; text: string }[]>(
    `return (await main.storage.getAllConversations()).map((s) => ({ id: s.sessionId ?? s.id, text: JSON.stringify(s) }));`,
  );
  const imported = sessions.find((s) => s.text.includes('Spraakimport'));
  expect(imported, JSON.stringify(sessions)).toBeDefined();
  const samples = (readFileSync(speech).length - 44) / 2;
  expect((await chunks(imported!.id)).reduce((sum, c) => sum + c.samples, 0)).toBe(samples);
  await w.expectAlive();
});

let recorded = '';

it('records 65 s from the microphone into a stopped meeting of three chunks', async () => {
  await nav('Dashboard');
  await w.page.getByLabel('Titel gesprek').fill('Proefopname');
  await w.page.getByRole('button', { name: 'Start opname' }).click();
  const screen = w.page.locator('main.recording-screen[data-session^="session-"]');
  await screen.waitFor({ timeout: 60_000 });
  recorded = (await screen.getAttribute('data-session'))!;
  await w.page.getByTestId('elapsed').getByText('00:00:10').waitFor({ timeout: 60_000 });
  await w.screenshot('recording');
  await w.page.getByTestId('elapsed').getByText('00:01:05').waitFor({ timeout: 180_000 });
  await w.page.getByRole('button', { name: 'Opname stoppen' }).click();
  await w.page.getByRole('heading', { name: 'Opname stoppen?' }).waitFor();
  await w.page.getByRole('dialog').getByRole('button', { name: 'Opname stoppen' }).click();
  await w.page.getByRole('heading', { name: 'Proefopname' }).waitFor({ timeout: 60_000 });
  await w.screenshot('recorded');
  const stored = await chunks(recorded);
  expect(stored.map((c) => c.chunkId)).toEqual([0, 1, 2].map((n) => `${recorded}-chunk-${n}`));
  expect(stored.slice(0, 2).map((c) => c.samples)).toEqual([400000, 400000]);
  // The sound server's tone, not silence, in the middle of the first chunk.
  // (The tone is −20 dBFS, a peak of 3277; the window's capture delivers it
  // weaker, a peak of about 550 on this machine.)
  const peak = await w.inPage<number>(
    `const audio = await main.storage.getAudioChunk(arg); let peak = 0;
     for (let k = 100000; k < 116000; k++) peak = Math.max(peak, Math.abs(audio.int16Data[k]));
     return peak;`,
    `${recorded}-chunk-0`,
  );
  expect(peak).toBeGreaterThan(100);
  await w.expectAlive();
});

it('plays the recording back: the clock moves, a key seeks, pause holds the position', async () => {
  const player = w.page.locator('.audio-player');
  const clock = player.locator('.audio-time');
  await player.getByRole('button', { name: 'Afspelen', exact: true }).click();
  await player.getByRole('button', { name: 'Pauzeren', exact: true }).waitFor();
  // Moving, not a speed: the clock leaves 00:00 and goes on.
  let shown = '';
  const reads = async (test: (text: string) => boolean) => test((shown = (await clock.textContent()) ?? ''));
  await until(() => reads((text) => /^00:0[2-9] \/ 01:0\d$/.test(text)), 30_000, () => `the clock stayed at ${shown}`);
  await w.screenshot('playing');
  await player.getByRole('slider', { name: 'Zoek in audio' }).press('PAGE_UP');
  await until(() => reads((text) => text >= '00:32'), 30_000, () => `the seek left the clock at ${shown}`);
  await player.getByRole('button', { name: 'Pauzeren', exact: true }).click();
  const held = await clock.textContent();
  await new Promise((done) => setTimeout(done, 1500));
  expect(await clock.textContent()).toBe(held);
  expect(w.lines.filter((line) => /Play failed|Failed to load audio/.test(line))).toEqual([]);
  await w.expectAlive();
});

it('hands the recording over and processes it to the speaker review', async () => {
  await w.page.locator('.conversation-main').getByRole('button', { name: 'Transcript genereren' }).click();
  const dialog = w.page.getByRole('dialog', { name: 'Hoeveel deelnemers waren er bij de vergadering?' });
  await dialog.getByRole('button', { name: 'Transcript genereren' }).click();
  await w.page.getByText('Transcriptie', { exact: false }).first().waitFor({ timeout: 60_000 });
  await w.screenshot('processing');
  await until(
    async () => ((await record(recorded))?.diarizationStatus as { completed?: boolean } | undefined)?.completed === true,
    240_000,
    () => 'the recording never reached the speaker review',
  );
  await until(
    async () => JSON.stringify(await w.inPage(`return main.processing.get().awaitingSpeakerReview;`)) === JSON.stringify({ sessionId: recorded }),
    60_000,
    () => 'no speaker review offered',
  );
  await w.screenshot('speaker-review');
  const stored = (await record(recorded))!;
  expect((stored.transcript as unknown[]).length).toBeGreaterThan(0);
  await w.expectAlive();
});

it('makes the minutes', async () => {
  await w.page.getByRole('tab', { name: 'Notulen' }).click();
  await w.page.locator('.conversation-main').getByRole('button', { name: 'Notulen genereren' }).click();
  await w.page.getByRole('dialog', { name: 'Notulen genereren' }).getByRole('button', { name: 'Notulen genereren' }).click();
  // A loaded machine may have too little free memory: the page then asks first.
  const lowMemory = w.page.getByRole('dialog', { name: 'Weinig werkgeheugen vrij' });
  await until(
    async () => (await lowMemory.count()) > 0 || (await record(recorded))?.backendSummary !== undefined,
    300_000,
    () => 'the minutes never came',
  );
  if ((await lowMemory.count()) > 0) await lowMemory.getByRole('button', { name: 'Toch starten' }).click();
  await until(async () => (await record(recorded))?.backendSummary !== undefined, 300_000, () => 'the minutes never came');
  const minutes = (await record(recorded))!.backendSummary as { summary: string };
  expect(minutes.summary).not.toBe('');
  await w.page.locator('.conversation-main').getByText(minutes.summary, { exact: true }).first().waitFor({ timeout: 60_000 });
  await w.screenshot('minutes');
  await expectStillAndFitting();
  await w.expectAlive();
});

it('exports the transcript and the minutes in every format, and the audio as WAV', async () => {
  const saved = (name: string) => join(home, name);
  await w.page.getByRole('button', { name: 'Exporteren' }).click();
  await w.screenshot('export-dialog');
  for (const [group, kind] of [['Transcript', 'transcript'], ['Notulen', 'notulen']] as const)
    for (const [format, button] of [['docx', 'Word (.docx)'], ['odt', 'ODF (.odt)'], ['pdf', 'PDF']] as const) {
      const file = saved(`${kind}.${format}`);
      w.answers.answer(file);
      await w.page.getByRole('group', { name: group }).getByRole('button', { name: button }).click();
      await until(async () => statSize(file) > 0, 60_000, () => `${file} was never saved`);
    }
  expect(execFileSync('pdftotext', [saved('notulen.pdf'), '-'], { encoding: 'utf8' }).length).toBeGreaterThan(0);

  const wav = saved('opname.wav');
  w.answers.answer(wav);
  await w.page.getByRole('group', { name: 'Audio' }).getByRole('button', { name: 'WAV (.wav)' }).click();
  const total = (await chunks(recorded)).reduce((sum, c) => sum + c.samples, 0);
  await until(async () => statSize(wav) === 44 + 2 * total, 120_000, () => `the WAV has ${statSize(wav)} bytes, not ${44 + 2 * total}`);
  await w.screenshot('exported');
  await w.page.getByRole('button', { name: 'Sluiten' }).click();
  await w.expectAlive();
});

function statSize(path: string): number {
  try {
    return statSync(path).size;
  } catch {
    return 0;
  }
}
