// The window's close request (what a title bar's close button sends) during
// a recording, in the real window with the walk's own sound server as the
// microphone. The page asks before anything is lost: "Annuleren" keeps the
// window and the recording, a quick second click does not skip the question,
// and "Toch afsluiten" ends the recording as its stop would (the audio that
// was not yet in a stored chunk included, even when the audio worker answers
// the stop late) before the window closes. After a
// restart the meeting is an ordinary stopped one, and with nothing at risk a
// close request closes the window at once. A close request after a stop
// whose worker answers late asks while its last chunk is on its way, and
// closes the window once it is in the meeting. A page that hangs cannot keep the
// window open: close requests repeated for a while close it.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { PASSWORD, reachFrame, registerAndSignIn } from '../browser/account';
import { buildDir } from '../browser/harness';
import { HOLD_WORKER_STOPS } from './heldStops';
import { until } from './page';
import { WINDOW_URL, startWindow, type WindowSession } from './harness';

const TITLE = 'Overleg voor het sluiten';
const QUESTION = { name: 'Scribolant afsluiten?' };

let home: string;
let w: WindowSession | undefined;
let recorded = '';

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'window-close-request-home-'));
  // A home with the models in place: the restart then goes straight to signing in.
  execFileSync(join(buildDir, 'demo-home'), [home]);
  w = await startWindow({ walk: 'close-request', home, microphone: { peakDb: -20 } });
  await registerAndSignIn(w.page, WINDOW_URL);
}, 240_000);

afterAll(async () => {
  await w?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

// Starts the application again on the same home and reaches its frame.
async function restart(walk: string): Promise<WindowSession> {
  const again = (w = await startWindow({ walk, home, microphone: { peakDb: -20 } }));
  // Signed in still, or asked to sign in again.
  const login = again.page.getByRole('heading', { name: 'Log in bij Scribolant' });
  const nav = again.page.getByRole('navigation', { name: 'Hoofdnavigatie' });
  await until(async () => (await login.isVisible()) || (await nav.isVisible()), 60_000, () => 'neither the sign-in nor the frame showed');
  if (await login.isVisible()) {
    await again.page.locator('#unlock-login-password').fill(PASSWORD);
    await again.page.getByRole('button', { name: 'Inloggen', exact: true }).click();
  }
  await reachFrame(again.page);
  return again;
}

const storedMeeting = (session: WindowSession, id: string) =>
  session.inPage<{ state: string; samples: number }>(
    `const record = await main.storage.getSession(arg);
     let samples = 0;
     for (const c of await main.storage.getSessionChunks(arg)) samples += c.samples;
     return { state: record.state, samples };`,
    id,
  );

// Starts a recording from the dashboard and lets it run 3 s; the id of its meeting.
async function startRecording(session: WindowSession): Promise<string> {
  await session.page.getByLabel('Titel gesprek').fill(TITLE);
  await session.page.getByRole('button', { name: 'Start opname' }).click();
  const screen = session.page.locator('main.recording-screen[data-session^="session-"]');
  await screen.waitFor({ timeout: 60_000 });
  const id = (await screen.getAttribute('data-session'))!;
  await session.page.getByTestId('elapsed').getByText('00:00:03').waitFor({ timeout: 60_000 });
  return id;
}

const elapsedSeconds = async (session: WindowSession) => {
  const [h, m, s] = ((await session.page.getByTestId('elapsed').textContent()) ?? '').split(':').map(Number);
  return h * 3600 + m * 60 + s;
};

it('a close request during a recording asks; "Annuleren" and a quick second click keep the window and the recording', async () => {
  const session = w!;
  recorded = await startRecording(session);

  await session.closeRequest();
  const question = session.page.getByRole('alertdialog', QUESTION);
  await question.waitFor({ timeout: 30_000 });
  expect(await question.textContent()).toContain(`Er loopt nog een opname: ‘${TITLE}’.`);
  for (const name of ['Opname als WAV opslaan', 'Toch afsluiten', 'Annuleren'])
    expect(await question.getByRole('button', { name }).isVisible()).toBe(true);
  await session.screenshot('close-request-during-recording');
  await question.getByRole('button', { name: 'Annuleren' }).click();
  await question.waitFor({ state: 'detached' });
  // The recording runs on.
  const before = await elapsedSeconds(session);
  await until(async () => (await elapsedSeconds(session)) >= before + 2, 30_000, () => 'the recording stopped counting');
  await session.expectAlive();

  // Two requests straight after each other, as a double click sends them.
  await session.closeRequest();
  await session.closeRequest();
  await question.waitFor({ timeout: 30_000 });
  await session.expectAlive();
});

it('"Toch afsluiten" stops the recording, waits for a worker that answers late, keeps its last seconds and closes the window', async () => {
  const session = w!;
  const question = session.page.getByRole('alertdialog', QUESTION);
  // The page's "stop" to its audio worker waits until the walk lets it go:
  // the answer, with the recording's only chunk, comes after the stop's limit.
  await session.inPage(HOLD_WORKER_STOPS);
  const seconds = await elapsedSeconds(session);
  await question.getByRole('button', { name: 'Toch afsluiten' }).click();
  // Past the stop's limit the meeting is stopped, and the question says the recording is being finished.
  await until(
    async () => (await session.inPage<{ state?: string } | undefined>(`return await main.storage.getSession(arg);`, recorded))?.state === 'stopped',
    60_000,
    () => 'the meeting was not stopped',
  );
  await question.getByText('De opname wordt afgerond…').waitFor({ timeout: 30_000 });
  // A close request meanwhile keeps the window: the page answers it.
  await session.closeRequest();
  await session.closeRequest();
  await session.expectAlive();
  expect(await session.inPage<number>(`return window.__heldStops.length;`)).toBe(1);
  await session.screenshot('close-request-finishing-late-stop');
  await session.inPage(`for (const send of window.__heldStops.splice(0)) send();`);
  await until(async () => session.exited(), 60_000, () => `the application still runs; output: ${session.lines.slice(-20).join(' | ')}`);
  expect(session.lines.some((line) => line.includes('[Shell] The page closes the window'))).toBe(true);
  await session.stop();
  w = undefined;

  const again = await restart('close-request-restarted');
  const stored = await storedMeeting(again, recorded);
  expect(stored.state).toBe('stopped');
  expect(stored.samples / 16000).toBeGreaterThanOrEqual(seconds - 1);
  // Stopped, not cut off: nothing is offered for recovery.
  expect(await again.page.getByText('Onvoltooide Opnames Gevonden').count()).toBe(0);
  await again.page.getByText(TITLE).first().waitFor({ timeout: 30_000 });
  await again.screenshot('meeting-kept-after-close');
});

it('a close request after a stop whose worker answers late asks, and closes the window once the last chunk is in the meeting', async () => {
  const session = w!;
  const id = await startRecording(session);
  // The recording's only chunk comes with the worker's answer, after the stop's limit.
  await session.inPage(HOLD_WORKER_STOPS);
  const seconds = await elapsedSeconds(session);
  await session.page.getByRole('button', { name: 'Opname stoppen' }).click();
  await session.page.getByRole('dialog', { name: 'Opname stoppen?' }).locator('.button-danger').click();
  await session.page.getByRole('navigation', { name: 'Hoofdnavigatie' }).waitFor({ timeout: 60_000 });
  expect(await session.inPage<number>(`return window.__heldStops.length;`)).toBe(1);

  await session.closeRequest();
  const question = session.page.getByRole('alertdialog', QUESTION);
  await question.waitFor({ timeout: 30_000 });
  expect(await question.textContent()).toContain(
    `De opname ‘${TITLE}’ is gestopt. Het laatste stuk audio wordt nog bewaard; daarna wordt Scribolant afgesloten.`,
  );
  for (const name of ['Toch afsluiten', 'Annuleren']) expect(await question.getByRole('button', { name }).isVisible()).toBe(true);
  await session.screenshot('close-request-after-late-stop');
  await session.expectAlive();

  await session.inPage(`for (const send of window.__heldStops.splice(0)) send();`);
  await until(async () => session.exited(), 60_000, () => `the application still runs; output: ${session.lines.slice(-20).join(' | ')}`);
  await session.stop();
  w = undefined;

  const again = await restart('close-request-after-late-stop-restarted');
  const stored = await storedMeeting(again, id);
  expect(stored.state).toBe('stopped');
  expect(stored.samples / 16000).toBeGreaterThanOrEqual(seconds - 1);
});

it('with nothing at risk a close request closes the window at once', async () => {
  const session = w!;
  await session.closeRequest();
  await until(async () => session.exited(), 60_000, () => `the application still runs; output: ${session.lines.slice(-20).join(' | ')}`);
  expect(session.lines.some((line) => line.includes('[WebView] Close request: closing'))).toBe(true);
});

it('a page that never answers cannot keep the window open: repeated close requests close it', async () => {
  await w?.stop();
  const session = (w = await startWindow({ walk: 'close-request-hung-page', home }));
  const nav = session.page.getByRole('navigation', { name: 'Hoofdnavigatie' });
  const login = session.page.getByRole('heading', { name: 'Log in bij Scribolant' });
  await until(async () => (await nav.isVisible()) || (await login.isVisible()), 60_000, () => 'the page never showed');
  // The page hangs when it is asked, so that the first close request meets a
  // hung page however late it arrives; nothing may talk to the page after it.
  await session.inPage(`window.__scribolant_close_request = () => { for (;;); }; return true;`);
  // As a user clicks the close button again and again; the window waits for
  // the page for a while before it takes it as hung.
  const deadline = Date.now() + 120_000;
  while (!session.exited() && Date.now() < deadline) {
    await session.closeRequest().catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  expect(session.exited()).toBe(true);
  expect(session.lines.some((line) => line.includes('[WebView] Close request: the page has not answered the last one; closing'))).toBe(true);
});
