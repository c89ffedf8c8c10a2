// Playback bench: a stored meeting of 1 hour and one of 4 hours (a tone in
// 25 s chunks, as a recording stores them), opened in the conversation
// screen; then "Afspelen" is clicked and the bench times
//   - the first sound: when the first piece of audio the click scheduled
//     reaches the output (the page's Web Audio schedule, read in the page);
//   - the clock: when the player's clock first shows another second. From 0
//     that includes the one second of playing it takes to reach 00:01, so
//     "clock - 1 s" is the wait the user had;
// and the same after a seek to the middle of the strip while playing (the
// clock then moves on from the second the seek showed).
// Run in the real window (its own sound server as the output) and in
// Chromium, side by side. Goal: sound within 1 s of the click in the window.
// Run: make build && cd ui && npx vite-node bench/playback.bench.ts
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { registerAndSignIn } from '../tests/browser/account';
import { buildDir, launchBrowser, startCore } from '../tests/browser/harness';
import { WINDOW_URL, startWindow } from '../tests/window/harness';
import type { WalkPage } from '../tests/window/page';

const SAMPLES = 400_000; // 25 s a chunk at 16 kHz
const GOAL_MS = 1000;
const MEETINGS = [
  { hours: 1, name: 'Bench een uur' },
  { hours: 4, name: 'Bench vier uur' },
];

type Run = <T>(body: string, arg?: unknown) => Promise<T>;

// Stores a meeting of `hours` of a quiet 440 Hz tone, chunk by chunk.
const SEED = `
  const samples = new Int16Array(arg.samples);
  for (let i = 0; i < samples.length; i++) samples[i] = Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / 16000));
  const start = 1700000000000 + arg.hours * 1000;
  const id = 'session-' + start;
  const chunks = Math.round((arg.hours * 3600) / 25);
  await main.storage.putSession({ sessionId: id, startTime: start, lastUpdate: start, state: 'stopped', chunks: [], totalDuration: chunks * 25000, metadata: { name: arg.name } });
  for (let c = 0; c < chunks; c++)
    await main.storage.saveAudioChunk({ chunkId: id + '-chunk-' + c, int16Data: samples, sampleRate: 16000, startTime: start + c * 25000, endTime: start + (c + 1) * 25000 });
  window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId: id } }));
  return id;`;

// Watches the clock and the audio schedule from the next click of
// "Afspelen" or of the strip: the first time the clock shows another text,
// and when the first piece scheduled after the click sounds.
const WATCH = `
  const clock = document.querySelector('.audio-time');
  const state = { click: 0, clock: 0, sound: 0, from: clock.textContent, to: '' };
  window.__playbackBench = state;
  const start = AudioBufferSourceNode.prototype.__benchStart ?? AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.__benchStart = start;
  AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
    if (state.click && !state.sound) {
      const ctx = this.context;
      const ahead = Math.max(0, when - ctx.currentTime) + (ctx.outputLatency || ctx.baseLatency || 0);
      state.sound = performance.now() + ahead * 1000;
    }
    return start.call(this, when, ...rest);
  };
  const target = arg === 'strip' ? document.querySelector('[aria-label="Zoek in audio"]') : [...document.querySelectorAll('.audio-player button')].find((b) => b.textContent === 'Afspelen');
  target.addEventListener('click', () => { state.click = performance.now(); state.from = clock.textContent; }, { capture: true, once: true });
  // A seek sets the clock at once; the clock moving on from there is what counts.
  let jumped = arg !== 'strip';
  new MutationObserver((changes, observer) => {
    if (state.click && clock.textContent !== state.from && !jumped) {
      jumped = true;
      state.from = clock.textContent;
    } else if (state.click && clock.textContent !== state.from) {
      state.clock = performance.now();
      state.to = clock.textContent;
      observer.disconnect();
    }
  }).observe(clock, { childList: true, characterData: true, subtree: true });
  return null;`;

const RESULT = `const s = window.__playbackBench; return s.clock && s.sound ? { clock: s.clock - s.click, sound: s.sound - s.click, from: s.from, to: s.to } : null;`;

interface Timing {
  clock: number;
  sound: number;
  from: string;
  to: string;
}

async function waitFor<T>(probe: () => Promise<T | null>, within: number): Promise<T | null> {
  const deadline = Date.now() + within;
  while (Date.now() < deadline) {
    const value = await probe();
    if (value) return value;
    await new Promise((done) => setTimeout(done, 50));
  }
  return null;
}

// Opens each meeting, plays it from the start, seeks to the middle while
// playing; one line per measurement.
async function measure(where: string, page: WalkPage, run: Run): Promise<string[]> {
  const lines: string[] = [];
  for (const meeting of MEETINGS) {
    const seeded = Date.now();
    await run<string>(SEED, { ...meeting, samples: SAMPLES });
    const seedS = ((Date.now() - seeded) / 1000).toFixed(0);
    await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Gesprekken' }).click();
    await page.getByText(meeting.name, { exact: true }).first().click();
    const play = page.locator('.audio-player').getByRole('button', { name: 'Afspelen', exact: true });
    await play.waitFor({ timeout: 120_000 });
    await page.locator('.audio-player button:not([disabled])').first().waitFor({ timeout: 120_000 });

    await run(WATCH, 'play');
    await play.click();
    const fromStart = await waitFor(() => run<Timing | null>(RESULT), 60_000);
    await run(WATCH, 'strip');
    await page.locator('[aria-label="Zoek in audio"]').click();
    const afterSeek = await waitFor(() => run<Timing | null>(RESULT), 60_000);
    await page.locator('.audio-player').getByRole('button', { name: 'Pauzeren', exact: true }).click();

    const line = (what: string, t: Timing | null, fromZero: boolean) =>
      t === null
        ? `${where}, ${meeting.hours} h, ${what}: the clock did not move within 60 s (NOT met)`
        : `${where}, ${meeting.hours} h, ${what}: sound after ${t.sound.toFixed(0)} ms, clock ${t.from} -> ${t.to} after ${t.clock.toFixed(0)} ms` +
          (fromZero ? ` (waited ${(t.clock - 1000).toFixed(0)} ms)` : ' (with up to 1 s of playing to the next second)') +
          `; goal sound < ${GOAL_MS} ms: ${t.sound < GOAL_MS ? 'met' : 'NOT met'}`;
    lines.push(`${where}, ${meeting.hours} h: ${Math.round((meeting.hours * 3600) / 25)} chunks stored in ${seedS} s`);
    lines.push(line('"Afspelen" from 00:00', fromStart, true));
    lines.push(line('seek to the middle while playing', afterSeek, false));
    for (const l of lines.slice(-3)) console.log(l);
  }
  return lines;
}

const lines: string[] = [];

// The real window, with a sound server of its own as the output.
const home = mkdtempSync(join(tmpdir(), 'playback-bench-home-'));
const w = await startWindow({ walk: 'playback-bench', home, microphone: { peakDb: -20 } });
try {
  await registerAndSignIn(w.page, WINDOW_URL);
  lines.push(...(await measure('window', w.page, (body, arg) => w.inPage(body, arg))));
  await w.expectAlive();
} finally {
  await w.stop();
  rmSync(home, { recursive: true, force: true });
}

// Chromium over the browser transport, with no sound device: its audio
// output then runs on a clock of its own.
const core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
try {
  const page = await browser.newPage();
  await registerAndSignIn(page, core.url);
  const run: Run = (body, arg) => page.evaluate(`(async (arg) => { const main = window.__scribolant; ${body} })(${JSON.stringify(arg ?? null)})`) as never;
  lines.push(...(await measure('chromium', page, run)));
} finally {
  await browser.close();
  await core.stop();
}

console.log('\nplayback bench');
for (const line of lines) console.log(line);
