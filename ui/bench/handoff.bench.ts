// Hand-off bench in Chromium against the real core (`scribolant --serve`):
// seeded meetings of BENCH_HOURS ("2,4" by default) of stored audio go to
// the core as one WAV with its SHA-256 (read and decrypt a few chunks ahead,
// hash in a worker, send as one blob). Beside each, in the same run:
// `sha256sum` and `cp` of the same WAV file. Prints the ratio and the page's
// peak JS heap during the hand-off beside their goals, and the time the
// browser takes to read and decrypt the stored records alone.
// Run: make build && cd ui && npx vite-node bench/handoff.bench.ts
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { registerQuietly } from '../tests/browser/account';
import { buildDir, inPage, launchBrowser, startCore } from '../tests/browser/harness';
import { wavFile } from '../tests/browser/wavFile';

// Meeting lengths in hours, one hand-off each, all in one run.
const HOURS = (process.env.BENCH_HOURS ?? '2,4').split(',').map(Number);
const SAMPLES = 400_000;
// Goals: the hand-off at most this many times `sha256sum` + `cp` of the same
// WAV, and the page's JS heap below this many MiB throughout.
const RATIO_GOAL = 1.5;
const HEAP_GOAL_MIB = 128;

function chunkSamples(): Int16Array {
  const samples = new Int16Array(SAMPLES);
  for (let i = 0; i < samples.length; i++) samples[i] = ((i * 37) % 65536) - 32768;
  return samples;
}

const core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
const browser = await launchBrowser();
const dir = mkdtempSync(join(tmpdir(), 'handoff-bench-'));
const lines: string[] = [];
try {
  const page = await browser.newPage();
  await registerQuietly(page, core.url);
  for (const hours of HOURS) {
    const chunks = Math.round((hours * 3600) / 25);
    const session = `session-${1700000000000 + hours * 1000}`;
    await inPage(
      page,
      `const samples = new Int16Array(arg.samples);
       for (let i = 0; i < samples.length; i++) samples[i] = (i * 37) % 65536 - 32768;
       for (let c = 0; c < arg.chunks; c++)
         await main.storage.saveAudioChunk({ chunkId: arg.session + '-chunk-' + c, int16Data: samples, sampleRate: 16000, startTime: c * 25000, endTime: (c + 1) * 25000 });`,
      { chunks, samples: SAMPLES, session },
    );
    // What the hand-off cannot go below in this browser: reading the stored
    // records back from IndexedDB and decrypting them, nothing else.
    const recordsMs = await inPage<number>(
      page,
      `const chunks = await main.storage.getSessionChunks(arg);
       const t0 = performance.now();
       for (const chunk of chunks) await main.storage.getAudioChunk(chunk.chunkId);
       return performance.now() - t0;`,
      session,
    );
    const handOff = await inPage<{ ms: number; path: string; heapBefore: number | null; heapPeak: number | null }>(
      page,
      `const heap = () => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : null);
       const heapBefore = heap();
       let heapPeak = heapBefore;
       const sampler = setInterval(() => { const h = heap(); if (h !== null && h > heapPeak) heapPeak = h; }, 20);
       const t0 = performance.now();
       const path = await main.audio.handOffSessionWav(arg);
       const ms = performance.now() - t0;
       clearInterval(sampler);
       const h = heap(); if (h !== null && h > heapPeak) heapPeak = h;
       return { ms, path, heapBefore, heapPeak };`,
      session,
    );

    // The same WAV as a file, hashed and copied by the system's tools.
    const chunk = Buffer.from(chunkSamples().buffer);
    const dataBytes = chunks * SAMPLES * 2;
    const file = join(dir, 'meeting.wav');
    writeFileSync(file, wavFile(Buffer.concat(Array.from({ length: chunks }, () => chunk))));
    const t0 = performance.now();
    const digest = execFileSync('sha256sum', [file]).toString().split(' ')[0];
    execFileSync('cp', [file, join(dir, 'copy.wav')]);
    const reference = performance.now() - t0;
    const stored = execFileSync('sha256sum', [handOff.path]).toString().split(' ')[0];
    if (stored !== digest) throw new Error(`the stored WAV differs from the reference (${stored} vs ${digest})`);
    rmSync(file);
    rmSync(join(dir, 'copy.wav'));

    const mib = (dataBytes + 44) / 1048576;
    const ratio = handOff.ms / reference;
    const peak = handOff.heapPeak;
    lines.push(
      `hand-off of ${hours} h (${chunks} chunks, ${mib.toFixed(0)} MiB): page ${handOff.ms.toFixed(0)} ms, sha256sum + cp ${reference.toFixed(0)} ms, ` +
        `ratio ${ratio.toFixed(2)} (goal <= ${RATIO_GOAL}: ${ratio <= RATIO_GOAL ? 'met' : 'NOT met'}); ` +
        `reading and decrypting the stored records alone ${recordsMs.toFixed(0)} ms (ratio ${(recordsMs / reference).toFixed(2)}); ` +
        `page JS heap ${handOff.heapBefore?.toFixed(0) ?? '?'} MiB before, peak ${peak?.toFixed(0) ?? '?'} MiB ` +
        `(goal < ${HEAP_GOAL_MIB} MiB: ${peak === null ? 'unknown' : peak < HEAP_GOAL_MIB ? 'met' : 'NOT met'})`,
    );
    console.log(lines[lines.length - 1]);
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
  await browser.close();
  await core.stop();
}
