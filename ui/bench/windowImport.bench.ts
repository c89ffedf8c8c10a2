// Import bench, the real window against Chromium on the same file: a WAV of
// BENCH_MINUTES (60 by default; 16 kHz mono, as the page stores it, made by
// sox) goes through the new-recording form until its meeting opens, first in
// Chromium over `--serve`, then in the application's own window. Prints both
// times and their ratio (goal: the window at most 1.1x Chromium).
// Run: make build && cd ui && npx vite-node bench/windowImport.bench.ts
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { registerAndSignIn } from '../tests/browser/account';
import { toneWav } from '../tests/browser/audioFiles';
import { buildDir, launchBrowser, startCore } from '../tests/browser/harness';
import { WINDOW_URL, startWindow } from '../tests/window/harness';
import type { WalkPage } from '../tests/window/page';

const MINUTES = Number(process.env.BENCH_MINUTES ?? '60');
const GOAL_RATIO = 1.1;

// `choose` puts the file into the form's file field (each driver its own way).
async function importThroughForm(page: WalkPage, choose: () => Promise<void>): Promise<number> {
  await page.getByLabel('Titel gesprek').fill('Bench');
  await choose();
  const dialog = page.getByRole('dialog', { name: 'Opname toevoegen' });
  await dialog.getByRole('button', { name: 'Toevoegen' }).waitFor();
  const t0 = performance.now();
  await dialog.getByRole('button', { name: 'Toevoegen' }).click();
  await page.getByRole('heading', { name: 'Bench' }).waitFor({ timeout: 3_600_000 });
  return performance.now() - t0;
}

const dir = mkdtempSync(join(tmpdir(), 'window-import-bench-'));
try {
  const file = join(dir, `vergadering-${MINUTES}.wav`);
  toneWav(file, MINUTES * 60);
  const mib = statSync(file).size / 1048576;

  const home = join(dir, 'home-chromium');
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const core = await startCore(join(buildDir, 'scribolant'), ['--serve'], { home });
  const browser = await launchBrowser();
  let chromiumMs: number;
  try {
    const page = await browser.newPage();
    await registerAndSignIn(page, core.url);
    chromiumMs = await importThroughForm(page, () => page.getByTestId('audio-file').setInputFiles(file));
  } finally {
    await browser.close();
    await core.stop();
  }

  const windowHome = join(dir, 'home-window');
  execFileSync(join(buildDir, 'demo-home'), [windowHome]);
  const w = await startWindow({ walk: 'import-bench', home: windowHome });
  let windowMs: number;
  try {
    await registerAndSignIn(w.page, WINDOW_URL);
    windowMs = await importThroughForm(w.page, () => w.page.getByTestId('audio-file').setInputFiles(file));
    await w.expectAlive();
  } finally {
    await w.stop();
  }

  const ratio = windowMs / chromiumMs;
  console.log(
    `import of a ${MINUTES} min WAV (${mib.toFixed(0)} MiB): Chromium ${chromiumMs.toFixed(0)} ms, window ${windowMs.toFixed(0)} ms, ` +
      `ratio ${ratio.toFixed(2)} (goal <= ${GOAL_RATIO}: ${ratio <= GOAL_RATIO ? 'met' : 'NOT met'})`,
  );
} finally {
  rmSync(dir, { recursive: true, force: true });
}
