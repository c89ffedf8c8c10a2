// @vitest-environment happy-dom
// How a recording ends: a microphone that never opened shows a modal error
// whose closing leaves the screen with nothing stored; a stop keeps every
// recording that holds audio and removes one that holds none.
import { withKey } from './setupPage';

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

import { fakeAudioWorker } from './fakeAudioWorker';
import { fakeCore } from './fakeCore';
import { RecordingScreen, type Finalize } from '../../src/recording/RecordingScreen';
import type { WorkerInbound } from '../../src/recording/workerCore';
import { getAllSessions, getSession, getSessionChunks } from '../../src/storage/records';

// What opening the microphone does in the next render: succeed, or fail as
// the engine does when no device exists.
const microphone = vi.hoisted(() => ({ failure: null as unknown }));

vi.mock('../../src/recording/capture', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/recording/capture')>()),
  acquireStream: async () => {
    if (microphone.failure) throw microphone.failure;
    return { getTracks: () => [], getAudioTracks: () => [] };
  },
  buildCaptureGraph: async (_stream: unknown, init: WorkerInbound, hooks: { post: (m: WorkerInbound) => void }) => {
    hooks.post(init);
    return { teardown() {} };
  },
}));

afterEach(() => {
  cleanup();
  microphone.failure = null;
});


function renderScreen() {
  const { worker } = fakeAudioWorker();
  const stops: Finalize[] = [];
  const ended: (string | null)[] = [];
  render(
    <RecordingScreen
      initialName="Weekoverleg"
      onNameChange={() => {}}
      onStopRequested={(_id, finalize) => stops.push(finalize)}
      onEnded={(id) => ended.push(id)}
      createWorker={() => worker as unknown as Worker}
    />,
  );
  return { worker, stops, ended };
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
