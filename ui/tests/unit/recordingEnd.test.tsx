// @vitest-environment happy-dom
// How a recording ends: a microphone that never opened shows a modal error
// whose closing leaves the screen with nothing stored; a microphone error
// while a microphone can still carry the recording leaves it running; a stop
// keeps every recording that holds audio, or whose worker has not confirmed
// the end, and removes one that holds none; a store with no room at all
// keeps the meeting in memory.
import { withKey } from './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

import { fakeAudioWorker } from './fakeAudioWorker';
import { microphone } from './fakeCapture';
import { fakeCore } from './fakeCore';
import { store } from './refusingStore';
import type { MicController, MicHooks } from '../../src/recording/micController';
import { RecordingScreen, type Finalize } from '../../src/recording/RecordingScreen';
import { getAllConversations, getAllSessions, getSession, getSessionChunks } from '../../src/storage/records';

// What opening the microphone does in the next render: succeed, or fail as
// the engine does when no device exists.
vi.mock('../../src/recording/capture', async (importOriginal) =>
  (await import('./fakeCapture')).fakeCapture(await importOriginal()),
);

// The screen's microphone controller, for what only a device can do to it.
const mic = vi.hoisted(() => ({ controller: null as MicController | null, hooks: null as MicHooks | null }));
vi.mock('../../src/recording/micController', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/recording/micController')>();
  class Watched extends real.MicController {
    constructor(hooks: MicHooks) {
      super(hooks);
      mic.controller = this;
      mic.hooks = hooks;
    }
  }
  return { ...real, MicController: Watched };
});

// Every write of the store is refused while `store.full` is set.
vi.mock('../../src/storage/db', async (real) => (await import('./refusingStore')).refusing(await real()));

afterEach(() => {
  cleanup();
  microphone.failure = null;
  store.full = false;
});

function renderScreen(options: { lateStop?: boolean; stopWait?: (ms: number) => Promise<void> } = {}) {
  const { worker, posted } = fakeAudioWorker({ lateStop: options.lateStop });
  const stops: Finalize[] = [];
  const ended: (string | null)[] = [];
  render(
    <RecordingScreen
      initialName="Weekoverleg"
      onNameChange={() => {}}
      onStopRequested={(_id, finalize) => stops.push(finalize)}
      onEnded={(id) => ended.push(id)}
      createWorker={() => worker as unknown as Worker}
      stopWait={options.stopWait}
    />,
  );
  return { worker, posted, stops, ended };
}

// Waits until capture runs; gives the stop button and the meeting's id.
async function recordingRuns() {
  fakeCore.on('get_system_info', { totalRamGb: 8 });
  const stop = await screen.findByRole('button', { name: 'Opname stoppen' });
  await waitFor(() => expect(stop).not.toHaveProperty('disabled', true));
  return { stop, id: document.querySelector('main')!.getAttribute('data-session')! };
}

it('a microphone that cannot be opened: a modal error over an overlay; closing it leaves the screen and stores no meeting', async () => {
  await withKey();
  microphone.failure = new DOMException('Requested device not found', 'NotFoundError');
  const { ended } = renderScreen();

  const dialog = await screen.findByRole('alertdialog', { name: 'Fout bij microfoon' });
  expect(dialog.getAttribute('aria-modal')).toBe('true');
  expect(dialog.parentElement!.classList.contains('dialog-overlay')).toBe(true);
  expect(dialog.parentElement!.style.position).toBe('fixed');
  expect(dialog.textContent).toContain('Geen microfoon gevonden. Controleer of uw microfoon correct is aangesloten.');
  // The dialog takes the focus, so the keyboard reaches its button first.
  await waitFor(() => expect(dialog.contains(document.activeElement)).toBe(true));

  fireEvent.click(screen.getByRole('button', { name: 'Sluiten' }));
  await waitFor(() => expect(ended).toEqual([null]));
  expect(await getAllSessions()).toEqual([]);
});

it.each([
  { chunks: 0, outcome: 'empty', stored: undefined },
  { chunks: 1, outcome: 'kept', stored: 'stopped' },
  { chunks: 3, outcome: 'kept', stored: 'stopped' },
])('a stop after $chunks stored chunks: $outcome', async ({ chunks, outcome, stored }) => {
  await withKey();
  fakeCore.on('get_system_info', { totalRamGb: 8 });
  const { worker, stops } = renderScreen();
  const stop = await screen.findByRole('button', { name: 'Opname stoppen' });
  await waitFor(() => expect(stop).not.toHaveProperty('disabled', true));
  const id = document.querySelector('main')!.getAttribute('data-session')!;
  await waitFor(async () => expect(await getSession(id)).toMatchObject({ state: 'recording' }));

  for (let c = 0; c < chunks; c++) worker.chunk(id, c);
  fireEvent.click(stop);
  expect(await stops[0]()).toBe(outcome);
  expect((await getSession(id))?.state).toBe(stored);
  expect(await getSessionChunks(id)).toHaveLength(chunks);
});

it.each([
  { name: 'capture still runs', before: async () => {}, state: 'recording' },
  { name: 'the lost microphone is awaited', before: () => act(() => mic.controller!.handleExternalMicDisconnect()), state: 'paused' },
])('closing a microphone error while $name leaves the recording going', async ({ before, state }) => {
  await withKey();
  const { ended } = renderScreen();
  const { id } = await recordingRuns();
  await waitFor(async () => expect(await getSession(id)).toMatchObject({ state: 'recording' }));
  await before();
  act(() => mic.hooks!.showError('Wisselen naar USB-microfoon mislukt'));
  fireEvent.click(await screen.findByRole('button', { name: 'Sluiten' }));
  await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
  expect(ended).toEqual([]);
  expect(document.querySelector('main.recording-screen')).not.toBeNull();
  expect(await getSession(id)).toMatchObject({ state });
});

it('a stop the worker answers after the time limit keeps the meeting, and its last chunk lands in it', async () => {
  await withKey();
  let limitReached = () => {};
  const { worker, posted, stops } = renderScreen({ lateStop: true, stopWait: () => new Promise<void>((resolve) => (limitReached = resolve)) });
  const { stop, id } = await recordingRuns();
  await waitFor(async () => expect(await getSession(id)).toMatchObject({ state: 'recording' }));
  fireEvent.click(stop);
  const outcome = stops[0]();
  await waitFor(() => expect(posted).toContain('stop'));
  limitReached();
  expect(await outcome).toBe('kept');
  expect(await getSession(id)).toMatchObject({ state: 'stopped' });

  // The frame leaves the screen; the worker stays until it has answered.
  cleanup();
  expect(worker.terminated).toBe(false);
  worker.answerStop(id, 0);
  await waitFor(async () => expect(await getSessionChunks(id)).toHaveLength(1));
  await waitFor(() => expect(worker.terminated).toBe(true));
  // The meeting takes the length of the audio that came late.
  await waitFor(async () => expect(await getSession(id)).toMatchObject({ state: 'stopped', totalDuration: 62.5 }));
});

it('a store with no room at all: the screen says so at once, and the stop keeps the meeting under its title', async () => {
  await withKey();
  store.full = true;
  const { worker, stops } = renderScreen();
  const { stop, id } = await recordingRuns();
  const alert = await screen.findByRole('alert');
  expect(alert.getAttribute('data-banner')).toBe('storage-full');
  expect(alert.textContent).toContain('De opname loopt door, maar kan niet op de schijf worden opgeslagen');

  worker.chunk(id, 0);
  await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('1 seconde audio staat nog niet op de schijf'));
  fireEvent.click(stop);
  expect(await stops[0]()).toBe('kept');
  expect(await getAllSessions()).toMatchObject([{ sessionId: id, state: 'stopped' }]);
  expect((await getAllConversations()).map((c) => c.name)).toEqual(['Weekoverleg']);
  expect(await getSessionChunks(id)).toHaveLength(1);
});
