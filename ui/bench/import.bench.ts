// Import bench in Chromium against the real core (`scribolant --serve` in a
// demo home): MP3s of BENCH_MINUTES (30 and 60 by default, comma-separated;
// 44.1 kHz stereo at 128 kbit/s, as a recorder exports them) go through the
// new-recording form until their meeting opens. Beside each in the same run:
// `ffmpeg -i f.mp3 -ar 16000 -ac 1 -f s16le` of the same file. Prints the
// ratio (goal: at most 4, since the core decodes only once the last piece is
// in and the page then stores every slice) and the page's peak JS heap during
// the import (goal: under 128 MiB).
// Run: make build && cd ui && npx vite-node bench/import.bench.ts
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { registerAndSignIn, storedRecord } from '../tests/browser/account';
import { mp3 } from '../tests/browser/audioFiles';
import { buildDir, inPage, launchBrowser, startCore } from '../tests/browser/harness';

const MINUTES = (process.env.BENCH_MINUTES ?? '30,60').split(',').map(Number);
const GOAL_RATIO = 4;
const GOAL_HEAP_MIB = 128;

const dir = mkdtempSync(join(tmpdir(), 'import-bench-'));
try {
  for (const minutes of MINUTES) await importOnce(minutes);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

// One file through a core and a browser of its own.
async function importOnce(minutes: number): Promise<void> {
  const file = join(dir, `vergadering-${minutes}.mp3`);
  mp3(file, { seconds: minutes * 60, kbps: 128, rate: 44100, channels: 2 });
  const home = join(dir, `home-${minutes}`);
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const core = await startCore(join(buildDir, 'scribolant'), ['--serve'], { home });
  const browser = await launchBrowser(['--enable-precise-memory-info']);
  try {
    const page = await browser.newPage();
    await registerAndSignIn(page, core.url);
    let ingestId = '';
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/ingest_decode_add_chunk')) ingestId = request.headers()['ingest-id'];
    });

    await page.getByLabel('Titel gesprek').fill('Bench');
    await page.getByTestId('audio-file').setInputFiles(file);
    const dialog = page.getByRole('dialog', { name: 'Opname toevoegen' });
    await dialog.waitFor();
    await inPage(
      page,
      `const heap = () => (performance.memory ? performance.memory.usedJSHeapSize / 1048576 : null);
       window.__heap = { before: heap(), peak: heap() };
       window.__heapSampler = setInterval(() => { const h = heap(); if (h !== null && h > window.__heap.peak) window.__heap.peak = h; }, 20);`,
    );
    const t0 = performance.now();
    await dialog.getByRole('button', { name: 'Toevoegen' }).click();
    await page.getByRole('heading', { name: 'Bench' }).waitFor({ timeout: 3_600_000 });
    const pageMs = performance.now() - t0;
    const heap = await inPage<{ before: number | null; peak: number | null }>(
      page,
      `clearInterval(window.__heapSampler);
       const h = performance.memory ? performance.memory.usedJSHeapSize / 1048576 : null;
       if (h !== null && h > window.__heap.peak) window.__heap.peak = h;
       return window.__heap;`,
    );
    const record = await storedRecord(page, ingestId);
    if (record?.state !== 'stopped') throw new Error(`the imported meeting was not stored (${JSON.stringify(record)})`);

    // The same decode by the system's tool.
    const pcm = join(dir, 'reference.pcm');
    const r0 = performance.now();
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', file, '-ar', '16000', '-ac', '1', '-f', 's16le', pcm]);
    const referenceMs = performance.now() - r0;
    const referenceMs16k = (statSync(pcm).size / 2 / 16000) * 1000;
    const importedMs = Number(record.totalDuration);
    if (Math.abs(importedMs - referenceMs16k) > 1000)
      throw new Error(`the import holds ${importedMs} ms of audio, ffmpeg decoded ${referenceMs16k} ms`);
    rmSync(pcm, { force: true });

    const mib = statSync(file).size / 1048576;
    console.log(
      `import of ${minutes} min MP3 (${mib.toFixed(0)} MiB): page ${pageMs.toFixed(0)} ms, ffmpeg decode ${referenceMs.toFixed(0)} ms, ratio ${(pageMs / referenceMs).toFixed(2)} ` +
        `(goal <= ${GOAL_RATIO}: ${pageMs / referenceMs <= GOAL_RATIO ? 'met' : 'NOT met'})`,
    );
    console.log(
      `  page JS heap: ${heap.before?.toFixed(0) ?? '?'} MiB before, peak ${heap.peak?.toFixed(0) ?? '?'} MiB during the import (goal < ${GOAL_HEAP_MIB} MiB: ${(heap.peak ?? Infinity) < GOAL_HEAP_MIB ? 'met' : 'NOT met'})`,
    );
  } finally {
    await browser.close();
    await core.stop();
  }
}
