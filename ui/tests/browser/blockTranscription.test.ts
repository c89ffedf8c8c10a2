// Block transcription against the real core (`scribolant --serve` in a demo
// home with the stand-in programs): 24 stored chunks of a recording become
// blocks 0 and 1; block 1 is handed over as "<id>-bl6-chunk-1" with the last
// 10 s of chunk 11 in front and transcribed at 300000 ms, its segments being
// the stand-in's for that WAV moved by 300 s.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page, Request } from 'playwright-core';

import { buildDir, executableWithStandins, inPage, launchBrowser, startCore, type Core } from './harness';
import { registerAndSignIn } from './account';
import { wavFile } from './wavFile';

const CHUNK = 400_000;
const ID = 'session-1700000000000';

// Sample i of the recording: a 440 Hz tone at 2-4 s and 15-18 s of every
// chunk, silence elsewhere; the same text runs in the page and here.
const SAMPLE = `(i) => {
  const s = (i % ${CHUNK}) / 16000;
  return (s >= 2 && s < 4) || (s >= 15 && s < 18) ? Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000)) : 0;
}`;
const sample = new Function(`return ${SAMPLE}`)() as (i: number) => number;

let core: Core;
let browser: Browser;
let page: Page;
let home: string;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'blocks-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  core = await startCore(executableWithStandins(home), ['--serve'], { home });
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
  await inPage(
    page,
    `const sample = ${SAMPLE};
     const start = Date.UTC(2025, 2, 4, 9);
     await main.storage.putSession({ sessionId: arg.id, startTime: start, state: 'recording', totalDuration: 0, metadata: { name: 'Weekoverleg' } });
     for (let c = 0; c < 24; c++) {
       const part = new Int16Array(arg.chunk);
       for (let k = 0; k < arg.chunk; k++) part[k] = sample(c * arg.chunk + k);
       await main.storage.saveAudioChunk({ chunkId: arg.id + '-chunk-' + c, int16Data: part, sampleRate: 16000,
         startTime: start + c * 25000, endTime: start + (c + 1) * 25000 });
     }`,
    { id: ID, chunk: CHUNK },
  );
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(home, { recursive: true, force: true });
});

interface Segment {
  start: number;
  end: number;
  text: string;
  words?: { start: number; end: number }[];
}

it('24 chunks: block 1 goes to the core as "-bl6-chunk-1" with 10 s of chunk 11 first, is transcribed at 300000 ms, segments moved by it', { timeout: 240_000 }, async () => {
  const requests: Request[] = [];
  page.on('request', (r) => /\/ipc\/(write_pipeline_wav|transcribe_chunk)$/.test(r.url()) && requests.push(r));

  // The RAM gate is the unit tests' matter; the machine running this may be small.
  const run = await inPage<{ results: { chunkIndex: number; samplesProcessed: number; segments: Segment[] }[]; hasGap: boolean; offsetMs: number }>(
    page,
    `const m = new main.recording.BlockTranscriptionManager(arg.id, {
       invoke: (command, args, options) => command === 'get_system_info' ? Promise.resolve({ totalRamGb: 12 }) : main.invoke(command, args, options),
     });
     for (const n of [11, 12, 13, 23, 24]) {
       await m.checkAndProcessNext(n);
       await m.waitForIdle();
     }
     return { results: m.results, hasGap: m.hasGap, offsetMs: m.getTranscribedOffsetMs() };`,
    { id: ID },
  );
  expect(run.hasGap).toBe(false);
  expect(run.results.map((r) => [r.chunkIndex, r.samplesProcessed])).toEqual([
    [0, 4_800_000],
    [1, 4_800_000],
  ]);
  expect(run.offsetMs).toBe(600_000);

  const writes = requests.filter((r) => r.url().endsWith('/write_pipeline_wav'));
  expect(await Promise.all(writes.map((r) => r.headerValue('session-id')))).toEqual([`${ID}-bl6-chunk-0`, `${ID}-bl6-chunk-1`]);
  // The core keeps a body only when it matches its digest: block 1 is the
  // last 160000 samples of chunk 11 followed by chunks 12-23.
  const block1 = Buffer.alloc((160_000 + 12 * CHUNK) * 2);
  for (let i = 0, at = 12 * CHUNK - 160_000; at < 24 * CHUNK; i++, at++) block1.writeInt16LE(sample(at), i * 2);
  expect(await writes[1].headerValue('sha256')).toBe(createHash('sha256').update(wavFile(block1)).digest('hex'));
  const paths = await Promise.all(writes.map(async (r) => JSON.parse(await (await r.response())!.text()) as string));

  const transcribes = requests.filter((r) => r.url().endsWith('/transcribe_chunk')).map((r) => r.postDataJSON() as Record<string, unknown>);
  expect(transcribes).toEqual([
    { sessionId: ID, wavPath: paths[0], offsetMs: 0 },
    { sessionId: ID, wavPath: paths[1], offsetMs: 300_000 },
  ]);

  // The stand-in's own transcript of the same WAV, unmoved.
  const reference = await inPage<Segment[]>(
    page,
    `const records = await main.storage.getSessionChunks(arg.id);
     const wav = await main.recording.buildChunkWav(records, 12, 24, 1);
     const wavPath = await main.invoke('write_pipeline_wav', wav.blob, { headers: { 'session-id': 'referentie', sha256: wav.sha256 } });
     return main.invoke('transcribe_chunk', { sessionId: 'referentie', wavPath, offsetMs: 0 });`,
    { id: ID },
  );
  const block = run.results[1].segments;
  // The overlap's tone (15-18 s of chunk 11) opens the WAV; then two tones per chunk.
  expect(reference.length).toBeGreaterThanOrEqual(25);
  expect(reference[0].start).toBeCloseTo(0, 1);
  expect(block.map((s) => s.text)).toEqual(reference.map((s) => s.text));
  block.forEach((s, k) => {
    expect(s.start).toBeCloseTo(reference[k].start + 300, 3);
    expect(s.end).toBeCloseTo(reference[k].end + 300, 3);
    (s.words ?? []).forEach((w, j) => expect(w.start).toBeCloseTo(reference[k].words![j].start + 300, 3));
  });
});
