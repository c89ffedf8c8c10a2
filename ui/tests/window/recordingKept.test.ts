// Recordings that must be kept, in the real window. A stop that the audio
// worker answers after the stop's time limit keeps the meeting, and the
// worker's last chunk lands in it (the walk holds the page's "stop" to the
// worker until it lets it go, so the answer is late whatever the machine's
// speed). Then the store is filled until it takes nothing more, not even a
// meeting's own record: a recording says at once that it cannot be saved,
// and after the stop the meeting is listed under its title, opens, and is
// handed off with every recorded second.
import { statSync } from 'node:fs';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { reachFrame, registerAndSignIn } from '../browser/account';
import { fillStore } from './fillStore';
import { HOLD_WORKER_STOPS } from './heldStops';
import { until } from './page';
import { WINDOW_URL, startWindow, type WindowSession } from './harness';

const QUOTA = 6 * 1024 * 1024;

let w: WindowSession;

beforeAll(async () => {
  w = await startWindow({ walk: 'recording-kept', microphone: { peakDb: -20 }, storageQuota: QUOTA });
  await registerAndSignIn(w.page, WINDOW_URL);
}, 240_000);

afterAll(async () => {
  await w?.stop();
});

const toDashboard = () => w.page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Dashboard' }).click();
const names = () => w.inPage<string[]>(`return (await main.storage.getAllConversations()).map((c) => c.name);`);
const storedChunks = (id: string) => w.inPage<number>(`return (await main.storage.getSessionChunks(arg)).length;`, id);

// Records for `seconds` on the recording screen under `title`; gives the meeting's id.
async function record(title: string, seconds: number): Promise<string> {
  await w.page.getByLabel('Titel gesprek').fill(title);
  await w.page.getByRole('button', { name: 'Start opname' }).click();
  const screen = w.page.locator('main.recording-screen[data-session^="session-"]');
  await screen.waitFor({ timeout: 60_000 });
  const id = (await screen.getAttribute('data-session'))!;
  await w.page.getByTestId('elapsed').getByText(`00:00:0${seconds}`).waitFor({ timeout: 60_000 });
  return id;
}

async function stop(): Promise<void> {
  await w.page.getByRole('button', { name: 'Opname stoppen' }).click();
  await w.page.getByRole('dialog').getByRole('button', { name: 'Opname stoppen' }).click();
}

it('a stop the audio worker answers late keeps the meeting, and its last chunk lands in it', async () => {
  // Every "stop" the page sends its audio worker waits until the walk lets it go.
  await w.inPage(HOLD_WORKER_STOPS);
  // Shorter than a chunk: all its audio is in the worker's last chunk.
  const id = await record('Laat gestopt', 4);
  await stop();
  // The stop's time limit passes without an answer; the meeting opens all the same.
  await w.page.getByRole('heading', { name: 'Laat gestopt' }).waitFor({ timeout: 60_000 });
  expect(await names()).toContain('Laat gestopt');
  expect(await storedChunks(id)).toBe(0);
  expect(await w.inPage<number>(`return window.__heldStops.length;`)).toBe(1);
  // Its player waits for that chunk rather than saying it failed.
  await w.page.getByText('De laatste audio wordt nog opgeslagen…').waitFor({ timeout: 60_000 });
  expect(await w.page.getByText('Fout bij laden van audio').count()).toBe(0);
  await w.screenshot('late-stop-meeting-kept');

  await w.inPage(`for (const send of window.__heldStops.splice(0)) send();`);
  await until(async () => (await storedChunks(id)) === 1, 60_000, () => 'the last chunk did not land in the meeting');
  const session = await w.inPage<{ state: string; totalDuration: number }>(`return await main.storage.getSession(arg);`, id);
  expect(session.state).toBe('stopped');
  // Its length is the audio's, the worker's last chunk included.
  await until(
    async () => (await w.inPage<number>(`return (await main.storage.getSession(arg)).totalDuration;`, id)) >= 3000,
    30_000,
    () => 'the meeting did not take the length of its late audio',
  );
  // The open meeting's player reads the audio that came late.
  await w.page.getByRole('button', { name: 'Afspelen' }).waitFor({ timeout: 30_000 });
  await until(async () => !(await w.page.getByRole('button', { name: 'Afspelen' }).isDisabled()), 30_000, () => 'the player did not read the late audio');
  await w.screenshot('late-stop-chunk-landed');
  await w.inPage(`window.__unholdStops();`);
  await w.expectAlive();
});

const fill = (first: number, samples: number) => fillStore(w, first, samples);

it('after the application ended with a recording\'s audio only in memory, the meeting says its audio is lost; a cut-off recording has one length', async () => {
  // What a page life leaves when it ends while audio waits in memory: the
  // meeting's record, no chunk, and the note beside the store.
  await w.inPage(
    `await main.storage.putSession({ sessionId: 'session-2000', startTime: Date.now() - 60000, state: 'recording', chunks: [], totalDuration: 0, metadata: { name: 'Afgebroken overleg' } });
     localStorage.setItem('heldAudioLedger', JSON.stringify({ 'session-2000': { ms: 35000, name: 'Afgebroken overleg' } }));`,
  );
  // And a recording cut off after 32 s were stored, its last saved length still 0.
  await w.inPage(
    `await main.storage.putSession({ sessionId: 'session-3000', startTime: Date.now() - 50000, state: 'recording', chunks: [], totalDuration: 0, metadata: { name: 'Onderbroken overleg' } });
     for (const [n, seconds] of [[0, 25], [1, 7]])
       await main.storage.saveAudioChunk({ chunkId: 'session-3000-chunk-' + n, int16Data: new Int16Array(16000 * seconds), sampleRate: 16000, startTime: n * 25000, endTime: n * 25000 + seconds * 1000 });`,
  );
  await w.page.reload();
  await reachFrame(w.page);
  // The recovery dialog and the list give the cut-off recording one length.
  const recovery = w.page.getByRole('dialog', { name: /Onvoltooide Opnames Gevonden/ });
  await recovery.waitFor({ timeout: 60_000 });
  expect(await recovery.textContent()).toContain('Onderbroken overleg');
  expect(await recovery.textContent()).toContain('0:32');
  await w.screenshot('cut-off-recovery');
  await recovery.getByRole('button', { name: 'Later beslissen' }).click();
  await toDashboard();
  await w.page.getByRole('button', { name: /Onderbroken overleg/ }).getByText('32s', { exact: false }).waitFor({ timeout: 30_000 });
  const row = w.page.getByRole('button', { name: /Afgebroken overleg/ });
  await row.getByText('Audio verloren').waitFor({ timeout: 60_000 });
  await w.screenshot('lost-audio-listed');
  await row.click();
  await w.page.getByText('De audio van deze opname is verloren gegaan (35 seconden)', { exact: false }).waitFor({ timeout: 30_000 });
  await w.screenshot('lost-audio-meeting');
  await w.expectAlive();
});

// Whether the store still takes a meeting's record.
const takesARecord = () =>
  w.inPage<boolean>(
    `try {
       await main.storage.putSession({ sessionId: 'session-999', startTime: 999, state: 'stopped', chunks: [], totalDuration: 0, metadata: { name: 'Proef' } });
     } catch (e) {
       if (e && e.name === 'QuotaExceededError') return false;
       throw e;
     }
     await main.storage.deleteConversation('session-999');
     return true;`,
  );

it('a store with no room at all: the recording says so at once, and the meeting is listed under its title and handed off', async () => {
  await toDashboard();
  await w.page.getByRole('button', { name: 'Start opname' }).waitFor({ timeout: 60_000 });
  await w.inPage(`await main.storage.putSession({ sessionId: 'session-1000', startTime: 1000, state: 'stopped', chunks: [], totalDuration: 0, metadata: { name: 'Oud overleg' } });`);
  // Ever smaller records, each size until the store refuses it, down to
  // less than a meeting's own record.
  let first = 0;
  for (const samples of [400_000, 40_000, 4_000, 400, 40, 4]) first += (await fill(first, samples)) + 1;
  expect(await takesARecord()).toBe(false);

  const id = await record('Geen ruimte', 3);
  const alert = w.page.locator('[role="alert"][data-banner="storage-full"]');
  await alert.waitFor({ timeout: 30_000 });
  expect(await alert.textContent()).toContain('De opname kan niet op de schijf worden opgeslagen');
  // Before the first chunk (25 s) only the meeting itself has been refused.
  if (/^00:00:[01]\d$/.test((await w.page.getByTestId('elapsed').textContent()) ?? ''))
    expect(await alert.textContent()).toContain('De opname loopt door, maar kan niet op de schijf worden opgeslagen');
  await w.screenshot('no-room-recording');
  await stop();

  // The meeting opens under its title, and the page says it is only in memory.
  await w.page.getByRole('heading', { name: 'Geen ruimte' }).waitFor({ timeout: 60_000 });
  const notice = w.page.locator('[role="alert"].storage-held-notice');
  await notice.waitFor({ timeout: 30_000 });
  expect(await notice.textContent()).toMatch(/Het gesprek ‘Geen ruimte’ met \d+ seconden audio staat nog niet op de schijf/);
  await w.screenshot('no-room-meeting-open');
  expect(await names()).toContain('Geen ruimte');
  const session = await w.inPage<{ state: string; metadata: { name: string } }>(`return await main.storage.getSession(arg);`, id);
  expect(session).toMatchObject({ state: 'stopped', metadata: { name: 'Geen ruimte' } });

  // Listed on the dashboard under its title.
  await toDashboard();
  await w.page.getByText('Geen ruimte').first().waitFor({ timeout: 30_000 });
  await w.screenshot('no-room-listed');

  // The hand-off carries every second that was recorded.
  const samples = await w.inPage<number>(
    `let all = 0;
     for (const c of await main.storage.getSessionChunks(arg)) all += (await main.storage.getAudioChunk(c.chunkId)).int16Data.length;
     return all;`,
    id,
  );
  expect(samples).toBeGreaterThan(2 * 16000);
  const path = await w.inPage<string>(`return await main.audio.handOffSessionWav(arg);`, id);
  expect(statSync(path).size).toBe(44 + 2 * samples);
  await w.expectAlive();
});
