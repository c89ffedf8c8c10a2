// Processing against the real core (`scribolant --serve` in a demo home with
// the stand-in programs): a seeded two-voice meeting is handed over as one WAV
// and processed to the speaker review, then to its minutes; a second start
// while one runs is queued and starts at the first's review stop; a cancel
// with two queued meetings clears the queue with one toast.
// The minutes run starts the language-model stand-in on the fixed port 8847:
// no other file of this suite may make minutes (files run side by side), and
// `make test` runs this suite only after ctest, whose tests on that port hold
// the llama_port_8847 lock.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page, Request } from 'playwright-core';

import { buildDir, executableWithStandins, inPage, launchBrowser, startCore, type Core } from './harness';
import { reachFrame, registerAndSignIn, storedRecord } from './account';
import { wavFile } from './wavFile';

const here = dirname(fileURLToPath(import.meta.url));
const MEETING_SCRIPT = resolve(here, '../../../tests/fixtures/pipeline/meeting/make_meeting.sh');
const CHUNK = 400_000;

let core: Core;
let browser: Browser;
let page: Page;
let home: string;
let script: string;
let pcm: Buffer;

// The speech-to-text stand-in reads this before every run.
function whisperWaits(ms: number, pidFile?: string): void {
  writeFileSync(script, JSON.stringify({ sleep_ms: ms, ...(pidFile ? { pid_file: pidFile } : {}) }));
}

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'processing-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const wav = join(home, 'meeting.wav');
  execFileSync('bash', [MEETING_SCRIPT, wav]);
  pcm = readFileSync(wav).subarray(44);
  script = join(home, 'whisper-script.json');
  whisperWaits(0);
  core = await startCore(executableWithStandins(home), ['--serve'], { home, env: { WHISPER_STANDIN_SCRIPT: script } });
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
  // The set-up wizard's minutes settings, as it saves them.
  await inPage(
    page,
    `const path = await main.invoke('resolve_llm_model_path', { engineType: 'qwen3-4b-instruct' });
     await main.invoke('save_summarization_config', { config: { engineType: 'qwen3-4b-instruct', modelPaths: [path], maxContextLength: 32768, temperature: 0.7, topP: 0.8, topK: 20 } });`,
  );
  for (const [id, name] of [
    ['meeting-a', 'Begrotingsoverleg'],
    ['meeting-b', 'Projectoverleg'],
    ['meeting-c', 'Teamoverleg'],
    ['meeting-d', 'Weekoverleg'],
    ['meeting-e', 'Kwartaaloverleg'],
    ['meeting-f', 'Jaaroverleg'],
  ])
    await seedMeeting(id, name);
  await page.reload();
  await reachFrame(page);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(home, { recursive: true, force: true });
});

// The meeting's record and its audio in 25-second chunks, through the page's storage.
async function seedMeeting(id: string, name: string): Promise<void> {
  await inPage(
    page,
    `const bytes = Uint8Array.from(arg.pcm);
     const samples = new Int16Array(bytes.buffer);
     const start = Date.UTC(2025, 2, 4, 9);
     await main.storage.putSession({ sessionId: arg.id, startTime: start, recordedOn: '2025-03-04', state: 'stopped',
       totalDuration: Math.round(samples.length / 16), metadata: { name: arg.name } });
     for (let c = 0, at = 0; at < samples.length; c++, at += arg.chunk) {
       const part = samples.slice(at, at + arg.chunk);
       await main.storage.saveAudioChunk({ chunkId: arg.id + '-chunk-' + c, int16Data: part, sampleRate: 16000,
         startTime: start + at / 16, endTime: start + (at + part.length) / 16 });
     }`,
    { id, name, pcm: Array.from(pcm), chunk: CHUNK },
  );
}

const expectedWav = () => wavFile(pcm);

async function openMeeting(name: string): Promise<void> {
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Gesprekken' }).click();
  await page.getByText(name).first().click();
  await page.getByRole('heading', { name }).waitFor();
}

async function startTranscript(count: string): Promise<void> {
  await page.locator('.conversation-main').getByRole('button', { name: 'Transcript genereren' }).click();
  const dialog = page.getByRole('dialog', { name: 'Hoeveel deelnemers waren er bij de vergadering?' });
  await dialog.getByLabel('Aantal deelnemers').fill(count);
  await dialog.getByRole('button', { name: 'Transcript genereren' }).click();
}

function store<T>(select: string): Promise<T> {
  return inPage<T>(page, `const s = main.processing.get(); return ${select};`);
}

async function until<T>(probe: () => Promise<T>, ok: (v: T) => boolean, within = 120_000): Promise<T> {
  const end = Date.now() + within;
  for (;;) {
    const value = await probe();
    if (ok(value)) return value;
    if (Date.now() > end) throw new Error(`gave up waiting; last value ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

it('"Transcript genereren" with 2: the WAV of the chunks with its digest, then transcript and two speakers at review', { timeout: 240_000 }, async () => {
  const handOffs: Request[] = [];
  page.on('request', (r) => r.url().endsWith('/ipc/write_pipeline_wav') && handOffs.push(r));
  await openMeeting('Begrotingsoverleg');
  await startTranscript('2');
  await page.getByText('Transcriptie', { exact: false }).first().waitFor();

  const record = await until(
    () => storedRecord(page, 'meeting-a'),
    (r) => (r?.diarizationStatus as { completed?: boolean } | undefined)?.completed === true,
  );
  expect(record!.diarizationStatus).toMatchObject({ numSpeakers: 2 });
  expect(Object.keys(record!.speakerMap as object)).toEqual(['0', '1']);
  const transcript = record!.transcript as { speakerId?: number }[];
  expect(transcript.length).toBeGreaterThan(1);
  expect(new Set(transcript.map((s) => s.speakerId))).toEqual(new Set([0, 1]));
  expect(record!.expectedSpeakers).toBe(2);
  await until(() => store<string>('s.phase'), (p) => p === 'idle');
  expect(await store('s.awaitingSpeakerReview')).toEqual({ sessionId: 'meeting-a' });

  expect(handOffs).toHaveLength(1);
  // The core stores the body it received (after checking it against the digest) at the answered path.
  const path = JSON.parse((await (await handOffs[0].response())!.text()) as string) as string;
  const body = readFileSync(path);
  expect(body.equals(expectedWav())).toBe(true);
  expect(await handOffs[0].headerValue('sha256')).toBe(createHash('sha256').update(body).digest('hex'));
  expect(await handOffs[0].headerValue('session-id')).toBe('meeting-a');
});

it('"Notulen genereren" after the review: the minutes are stored, the job completes and the pipeline log is written', { timeout: 360_000 }, async () => {
  const logs: Request[] = [];
  page.on('request', (r) => r.url().endsWith('/ipc/write_pipeline_log') && logs.push(r));
  await openMeeting('Begrotingsoverleg');
  await page.getByRole('tab', { name: 'Notulen' }).click();
  // The run can end between two polls: the page records its start.
  await inPage(
    page,
    `window.__minutesStarted = false;
     main.processing.subscribe(() => {
       const s = main.processing.get();
       if (s.sessionId === 'meeting-a' && s.stage === 'summarizing') window.__minutesStarted = true;
     });`,
  );
  await page.locator('.conversation-main').getByRole('button', { name: 'Notulen genereren' }).click();
  await page.getByRole('dialog', { name: 'Notulen genereren' }).getByRole('button', { name: 'Notulen genereren' }).click();
  // A loaded machine may have too little free memory: the page then asks first.
  const lowMemory = page.getByRole('dialog', { name: 'Weinig werkgeheugen vrij' });
  await until(
    async () => ((await lowMemory.count()) > 0 ? 'ask' : await inPage<boolean>(page, 'return window.__minutesStarted;')),
    (v) => v !== false,
    60_000,
  );
  if ((await lowMemory.count()) > 0) await lowMemory.getByRole('button', { name: 'Toch starten' }).click();

  // The stand-in server's minutes, saved in one write; the job ends without an error.
  const record = await until(
    () => storedRecord(page, 'meeting-a'),
    (r) => r?.backendSummary !== undefined && r?.meetingSummary !== undefined,
    300_000,
  );
  const minutes = record!.backendSummary as { summary: string; metadata: Record<string, unknown> };
  expect(minutes.metadata).toMatchObject({ datum: 'dinsdag 4 maart 2025', aanwezigen: ['Spreker 1', 'Spreker 2'] });
  expect(minutes.summary).not.toBe('');
  expect((record!.meetingSummary as { results: { summary: string }[] }).results[0].summary).toBe(minutes.summary);
  await until(() => store<[string, string | null]>('[s.phase, s.sessionId]'), ([phase, id]) => phase === 'idle' && id === null);
  expect(await store('s.pipelineError')).toBeNull();
  expect(await inPage(page, `return main.invoke('get_pipeline_status', { sessionId: 'meeting-a' });`)).toBeNull();
  expect(record!.transcriptionError).toBeUndefined();

  // The page asks the core for the run's log once it completed.
  await until(async () => logs.length, (n) => n > 0, 60_000);
  expect(logs).toHaveLength(1);
  expect(JSON.parse(logs[0].postData()!)).toEqual({ sessionId: 'meeting-a' });
  const path = JSON.parse((await (await logs[0].response())!.text()) as string) as string;
  const log = readFileSync(path, 'utf8');
  for (const field of ['[summarization]', 'server_after_task=stopped', 'completed=true'])
    expect(log, log).toContain(field);
  await page.locator('.conversation-main').getByText(minutes.summary, { exact: true }).first().waitFor();
  await page.getByRole('tab', { name: 'Transcript' }).click();
});

it('a second start while one runs is queued at position 1 and starts in the background at the review stop', { timeout: 240_000 }, async () => {
  // The first run's speech-to-text child is held (SIGSTOP) until the second start is queued.
  const pidFile = join(home, 'whisper.pid');
  whisperWaits(5_000, pidFile);
  await openMeeting('Projectoverleg');
  await startTranscript('');
  const pid = await until(
    async () => (existsSync(pidFile) ? Number(readFileSync(pidFile, 'utf8')) : 0),
    (n) => n > 0,
    60_000,
  );
  process.kill(pid, 'SIGSTOP');
  expect(await store('[s.sessionId, s.phase]')).toEqual(['meeting-b', 'running']);

  await openMeeting('Teamoverleg');
  await startTranscript('3');
  const ask = page.getByRole('dialog', { name: 'Verwerking al bezig' });
  await ask.getByText('Scribolant verwerkt één vergadering tegelijk voor de beste kwaliteit. Wilt u deze vergadering daarna automatisch starten?').waitFor();
  await ask.getByRole('button', { name: 'Voeg toe aan wachtrij' }).click();
  await page.getByText('"Teamoverleg" is toegevoegd aan de wachtrij.').waitFor();
  await page.getByText('In wachtrij (positie 1) — wordt automatisch verwerkt').waitFor();
  expect(await store('s.queue.map((q) => [q.id, q.type, q.options.expectedSpeakers])')).toEqual([['meeting-c', 'full_pipeline', 3]]);

  // The queued run can reach its own review stop between two polls on a quiet
  // machine: the page records the store as the queued start takes over.
  await inPage(
    page,
    `window.__queuedStart = null;
     main.processing.subscribe(() => {
       const s = main.processing.get();
       if (s.sessionId === 'meeting-c' && window.__queuedStart === null) window.__queuedStart = [s.isQueuedStart, s.queue.length];
     });`,
  );
  whisperWaits(0);
  process.kill(pid, 'SIGCONT');
  const taken = await until(() => inPage<[boolean, number] | null>(page, 'return window.__queuedStart;'), (v) => v !== null);
  expect(taken).toEqual([true, 0]);
  const c = await until(
    () => storedRecord(page, 'meeting-c'),
    (r) => (r?.diarizationStatus as { completed?: boolean } | undefined)?.completed === true,
  );
  expect(c!.expectedSpeakers).toBe(3);
  const b = await storedRecord(page, 'meeting-b');
  expect([b!.diarizationStatus, b!.transcriptionError]).toMatchObject([{ completed: true }, undefined]);
  await until(() => store<string>('s.phase'), (p) => p === 'idle');
});

it('a cancel with two meetings queued clears the queue with one toast', { timeout: 240_000 }, async () => {
  whisperWaits(120_000);
  await openMeeting('Weekoverleg');
  await startTranscript('');
  await until(() => store<string>('s.phase'), (p) => p === 'running');
  for (const name of ['Kwartaaloverleg', 'Jaaroverleg']) {
    await openMeeting(name);
    await startTranscript('');
    await page.getByRole('dialog', { name: 'Verwerking al bezig' }).getByRole('button', { name: 'Voeg toe aan wachtrij' }).click();
    await page.getByText(`"${name}" is toegevoegd aan de wachtrij.`).waitFor();
  }
  expect(await store('s.queue.map((q) => q.id)')).toEqual(['meeting-e', 'meeting-f']);

  // Every announcement of the toast, counted from here on.
  await inPage(
    page,
    `window.__announced = [];
     const region = document.querySelector('[data-testid="live-region"]');
     new MutationObserver(() => window.__announced.push(region.textContent.replace(/\u200b/g, ''))).observe(region, { childList: true, characterData: true, subtree: true });`,
  );
  await openMeeting('Weekoverleg');
  await page.getByRole('button', { name: 'Annuleer' }).click();
  await page.getByText('Verwerking geannuleerd').first().waitFor({ timeout: 60_000 });
  expect(await store('[s.phase, s.queue.length, s.sessionId]')).toEqual(['idle', 0, null]);
  const announced = await inPage<string[]>(page, 'return window.__announced;');
  expect(announced.filter((t) => t === 'De wachtrij is gewist omdat de verwerking is geannuleerd.')).toHaveLength(1);
  for (const id of ['meeting-e', 'meeting-f']) expect((await storedRecord(page, id))!.transcript).toBeUndefined();
});
