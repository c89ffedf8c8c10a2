// @vitest-environment happy-dom
// Where the frame goes when a recording ends without its stop dialog or
// without audio: back to the dashboard, with no meeting listed.
import { withKey } from './setupPage';

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

import { fakeAudioWorker } from './fakeAudioWorker';
import { fakeCore } from './fakeCore';
import { EMPTY_RECORDING_TOAST, Frame } from '../../src/app/Frame';
import type { WorkerInbound } from '../../src/recording/workerCore';
import { getAllSessions } from '../../src/storage/records';

const microphone = vi.hoisted(() => ({ failure: null as unknown, worker: null as unknown }));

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

// The screen's worker is the scripted one.
vi.stubGlobal(
  'Worker',
  class {
    constructor() {
      return microphone.worker as object;
    }
  },
);

afterEach(() => {
  cleanup();
  microphone.failure = null;
});

async function startRecording() {
  await withKey();
  fakeCore.on('get_system_info', { ramInstalledKnown: true, totalRamGb: 8, gpuDetected: false });
  microphone.worker = fakeAudioWorker().worker;
  render(<Frame />);
  fireEvent.change(await screen.findByLabelText('Titel gesprek'), { target: { value: 'Overleg' } });
  fireEvent.click(screen.getByRole('button', { name: 'Start opname' }));
}

it.each([
  {
    name: 'no microphone: closing the error',
    failure: new DOMException('Requested device not found', 'NotFoundError'),
    end: async () => fireEvent.click(await screen.findByRole('button', { name: 'Sluiten' })),
    toast: null,
  },
  {
    name: 'a stop before any audio',
    failure: null,
    end: async () => {
      const stop = await screen.findByRole('button', { name: 'Opname stoppen' });
      await waitFor(() => expect(stop).not.toHaveProperty('disabled', true));
      fireEvent.click(stop);
      fireEvent.click(screen.getByRole('dialog', { name: 'Opname stoppen?' }).querySelector('.button-danger')!);
    },
    toast: EMPTY_RECORDING_TOAST,
  },
])('$name leads back to the dashboard with no meeting', async ({ failure, end, toast }) => {
  microphone.failure = failure;
  await startRecording();
  await end();
  await screen.findByRole('navigation', { name: 'Hoofdnavigatie' });
  expect(document.querySelector('main.recording-screen')).toBeNull();
  expect(screen.getByRole('button', { name: 'Start opname' })).toBeTruthy();
  expect(await getAllSessions()).toEqual([]);
  if (toast) await screen.findByText(toast);
});
