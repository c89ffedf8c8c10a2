// Store bench in the real window: BENCH_RECORDS (1,600 by default, 11.1 h) of
// 25 s audio records go in through the page's own storage call, as a
// recording stores them, and none may be refused (the engine's default quota
// stopped at about 1,310). Then the page start: reload, sign in, key
// bootstrap and the meeting list, timed with nothing stored and with all of
// it stored (goal: at most 2x), and once more with the sealed-store mark
// taken away, which makes the start read every record as before. The home
// has its models (demo-home), so every start reaches the meeting list.
// Run: make build && cd ui && npx vite-node bench/windowStore.bench.ts
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { EMAIL, PASSWORD } from '../tests/browser/account';
import { buildDir } from '../tests/browser/harness';
import { WINDOW_URL, startWindow, type WindowSession } from '../tests/window/harness';
import { until } from '../tests/window/page';

const RECORDS = Number(process.env.BENCH_RECORDS ?? '1600');
const SAMPLES = 400_000;
const GOAL_RATIO = 2;
const STARTS = 3;

// How long a start may take before the bench gives up on it: the start
// without the sealed-store mark reads every record, which a machine busy
// beyond its cores stretches past the walks' minute.
const START_LIMIT_MS = 600_000;

// Waits until one of `shown` is on the screen. One poll for all of them, so
// that none is left polling the page once the start goes on (a race of
// separate waits leaves the losers polling through the next page load).
async function oneShown(shown: { isVisible(): Promise<boolean> }[], why: string): Promise<void> {
  await until(
    async () => {
      for (const locator of shown) if (await locator.isVisible()) return true;
      return false;
    },
    START_LIMIT_MS,
    () => why,
  );
}

// One page start as a user makes it: the page loads, signs in (the sign-in
// screen takes the password when it asks for one) and the frame shows the
// meeting list.
async function pageStart(w: WindowSession): Promise<number> {
  const t0 = performance.now();
  // Loaded through the driver, which answers once the new page is in: a
  // script of the driver's that meets the old page going away may never be
  // answered, which stopped the bench with the frame on the screen.
  await w.page.goto(WINDOW_URL);
  const login = w.page.getByRole('heading', { name: 'Log in bij Scribolant' });
  const nav = w.page.getByRole('navigation', { name: 'Hoofdnavigatie' });
  const models = w.page.locator('main.full-window').getByRole('button', { name: 'Later' });
  await oneShown([login, nav, models], 'the start showed neither the sign-in, the frame nor the model screen');
  if (await login.isVisible()) {
    await w.page.locator('#unlock-login-password').fill(PASSWORD);
    await w.page.getByRole('button', { name: 'Inloggen', exact: true }).click();
  }
  // As reachFrame, with the patience of a start that reads every record.
  await oneShown([nav, models], 'the start showed neither the frame nor the model screen after the sign-in');
  if (await models.isVisible()) await models.click();
  await nav.waitFor({ timeout: START_LIMIT_MS });
  // The key bootstrap (and the sealing pass, when it runs) is done when the
  // list has been read through the key.
  await w.inPage(`await main.storage.loadAndInstallKey(); await main.storage.getAllConversations();`);
  return performance.now() - t0;
}

async function medianStart(w: WindowSession): Promise<number> {
  const times: number[] = [];
  for (let k = 0; k < STARTS; k++) times.push(await pageStart(w));
  return times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
}

// A home with its models in place: a fresh one shows the model repair
// screen, and its start then waits on a network attempt that has nothing to
// do with the store.
const home = mkdtempSync(join(tmpdir(), 'store-bench-home-'));
execFileSync(join(buildDir, 'demo-home'), [home]);
const w = await startWindow({ walk: 'store-bench', home });
try {
  await w.page.goto(WINDOW_URL);
  await until(async () => w.inPage<boolean>(`return main !== undefined;`), 60_000, () => 'the page never started');
  await w.inPage(`localStorage.setItem('setupCompleted', 'true'); await main.invoke('register_user', arg);`, { email: EMAIL, password: PASSWORD });
  const empty = await medianStart(w);

  const t0 = performance.now();
  // In batches: one script call of the whole fill would outlast the driver's
  // script timeout.
  await w.inPage(`await main.storage.putSession({ sessionId: 'session-1700000000000', startTime: 1700000000000, state: 'stopped', chunks: [], totalDuration: arg * 25000, metadata: { name: 'Lange reeks' } });`, RECORDS);
  const stored = { stored: 0, refused: null as string | null, quota: 0, usage: 0 };
  while (stored.stored < RECORDS && stored.refused === null) {
    const batch = await w.inPage<{ stored: number; refused: string | null; quota: number; usage: number }>(
      `const samples = new Int16Array(arg.samples);
       for (let i = 0; i < samples.length; i++) samples[i] = (i * 37) % 65536 - 32768;
       let stored = arg.from, refused = null;
       for (; stored < arg.to; stored++) {
         try {
           await main.storage.saveAudioChunk({ chunkId: 'session-1700000000000-chunk-' + stored, int16Data: samples, sampleRate: 16000, startTime: stored * 25000, endTime: (stored + 1) * 25000 });
         } catch (e) { refused = String(e && e.name) + ': ' + String(e && e.message); break; }
       }
       const e = await navigator.storage.estimate();
       return { stored, refused, quota: e.quota, usage: e.usage };`,
      { from: stored.stored, to: Math.min(RECORDS, stored.stored + 100), samples: SAMPLES },
    );
    Object.assign(stored, batch);
  }
  const fillMs = performance.now() - t0;
  const full = await medianStart(w);
  await w.inPage(`localStorage.removeItem('idbAllSealed');`);
  const unsealed = await pageStart(w);

  const GiB = 1024 ** 3;
  console.log(
    `window store: ${stored.stored} of ${RECORDS} records of 25 s (${((stored.stored * 25) / 3600).toFixed(1)} h) in ${(fillMs / 1000).toFixed(0)} s, ` +
      `refused: ${stored.refused ?? 'none'}; estimate: quota ${(stored.quota / GiB).toFixed(1)} GiB, usage ${(stored.usage / GiB).toFixed(2)} GiB`,
  );
  const ratio = full / empty;
  console.log(
    `window page start (median of ${STARTS}): empty ${empty.toFixed(0)} ms, with ${stored.stored} records ${full.toFixed(0)} ms, ` +
      `ratio ${ratio.toFixed(2)} (goal <= ${GOAL_RATIO}: ${ratio <= GOAL_RATIO ? 'met' : 'NOT met'}); ` +
      `the same start without the sealed-store mark (every record read): ${unsealed.toFixed(0)} ms`,
  );
  await w.expectAlive();
} finally {
  await w.stop();
  rmSync(home, { recursive: true, force: true });
}
