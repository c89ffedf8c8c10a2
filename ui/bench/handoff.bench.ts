// Hand-off bench in Chromium against the real core (`scribolant --serve`):
// a seeded meeting of BENCH_HOURS (2 by default) of stored audio goes to the
// core as one WAV with its SHA-256 (read, decrypt, hash piece by piece, send
// as one blob). Beside it in the same run: `sha256sum` and `cp` of the same
// WAV file. Prints the ratio and the page's peak JS heap during the hand-off.
// Run: make build && cd ui && npx vite-node bench/handoff.bench.ts
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { registerQuietly } from '../tests/browser/account';
import { buildDir, inPage, launchBrowser, startCore } from '../tests/browser/harness';
import { wavFile } from '../tests/browser/wavFile';

const HOURS = Number(process.env.BENCH_HOURS ?? 2);
const CHUNKS = Math.round((HOURS * 3600) / 25);
const SAMPLES = 400_000;

function chunkSamples(): Int16Array {
  const samples = new Int16Array(SAMPLES);
  for (let i = 0; i < samples.length; i++) samples[i] = ((i * 37) % 65536) - 32768;
  return samples;
}

const core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
const browser = await launchBrowser();
const dir = mkdtempSync(join(tmpdir(), 'handoff-bench-'));
try {
  const page = await browser.newPage();
  await registerQuietly(page, core.url);
  await inPage(
    page,
    `const samples = new Int16Array(arg.samples);
     for (let i = 0; i < samples.length; i++) samples[i] = (i * 37) % 65536 - 32768;
     for (let c = 0; c < arg.chunks; c++)
       await main.storage.saveAudioChunk({ chunkId: 'session-1700000000000-chunk-' + c, int16Data: samples, sampleRate: 16000, startTime: c * 25000, endTime: (c + 1) * 25000 });`,
    { chunks: CHUNKS, samples: SAMPLES },
  );
  const handOff = await inPage<{ ms: number; path: string; heapBefore: number | null; heapPeak: number | null }>(
    page,
    `const heap = () => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : null);
     const heapBefore = heap();
     let heapPeak = heapBefore;
     const sampler = setInterval(() => { const h = heap(); if (h !== null && h > heapPeak) heapPeak = h; }, 20);
     const t0 = performance.now();
     const path = await main.audio.handOffSessionWav('session-1700000000000');
     const ms = performance.now() - t0;
     clearInterval(sampler);
     const h = heap(); if (h !== null && h > heapPeak) heapPeak = h;
     return { ms, path, heapBefore, heapPeak };`,
  );

  // The same WAV as a file, hashed and copied by the system's tools.
  const samples = chunkSamples();
  const dataBytes = CHUNKS * SAMPLES * 2;
  const chunk = Buffer.from(samples.buffer);
  const file = join(dir, 'meeting.wav');
  writeFileSync(file, wavFile(Buffer.concat(Array.from({ length: CHUNKS }, () => chunk))));
  const t0 = performance.now();
  const digest = execFileSync('sha256sum', [file]).toString().split(' ')[0];
  execFileSync('cp', [file, join(dir, 'copy.wav')]);
  const reference = performance.now() - t0;
  const stored = execFileSync('sha256sum', [handOff.path]).toString().split(' ')[0];
  if (stored !== digest) throw new Error(`the stored WAV differs from the reference (${stored} vs ${digest})`);

  const mib = (dataBytes + 44) / 1048576;
  console.log(`hand-off of ${HOURS} h (${CHUNKS} chunks, ${mib.toFixed(0)} MiB): page ${handOff.ms.toFixed(0)} ms, sha256sum + cp ${reference.toFixed(0)} ms, ratio ${(handOff.ms / reference).toFixed(2)}`);
  console.log(`page JS heap: ${handOff.heapBefore?.toFixed(0) ?? '?'} MiB before, peak ${handOff.heapPeak?.toFixed(0) ?? '?'} MiB during the hand-off`);
} finally {
  rmSync(dir, { recursive: true, force: true });
  await browser.close();
  await core.stop();
}
