// @vitest-environment happy-dom
// Where the frame goes when a recording ends without its stop dialog or
// without audio: back to the dashboard, with no meeting listed; and the one
// end of a recording that the stop dialog and a close request both ask for,
// which the window's close waits for even when the worker answers late.
import { withKey } from './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

import { fakeAudioWorker } from './fakeAudioWorker';
import { microphone } from './fakeCapture';
import { fakeCore } from './fakeCore';
import { CloseQuestion, FINISHING_TEXT, type CloseQuestionProps } from '../../src/app/CloseQuestion';
import { closeGuard } from '../../src/app/closeRequest';
import { EMPTY_RECORDING_TOAST, Frame } from '../../src/app/Frame';
import { FLUSH_CAP_MS } from '../../src/recording/chunkPersistence';
import { getAllSessions, getSession, getSessionChunks } from '../../src/storage/records';

vi.mock('../../src/recording/capture', async (importOriginal) =>
  (await import('./fakeCapture')).fakeCapture(await importOriginal()),
);

// The screen's worker is the scripted one.
const screenWorker = { current: null as unknown };
vi.stubGlobal(
  'Worker',
  class {
    constructor() {
      return screenWorker.current as object;
    }
  },
);

afterEach(() => {
  cleanup();
  microphone.failure = null;
  // The page's one guard outlives each rendering.
  closeGuard.dismiss();
});

async function startRecording() {
  await withKey();
  fakeCore.on('get_system_info', { ramInstalledKnown: true, totalRamGb: 8, gpuDetected: false });
  screenWorker.current = fakeAudioWorker().worker;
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

/**
 * A recording in the frame beside the close question, its first chunk
 * stored. With `lateStop` the worker answers the stop only when the test
 * says, and the stop's limit passes when `limitReached` is called; the late
 * chunk's far limit never does here.
 */
async function recordWithQuestion({ lateStop = false, exportWav }: { lateStop?: boolean; exportWav?: CloseQuestionProps['exportWav'] } = {}) {
  await withKey();
  fakeCore.on('get_system_info', { ramInstalledKnown: true, totalRamGb: 8, gpuDetected: false });
  fakeCore.on('plugin:window|close', null);
  const { worker, posted } = fakeAudioWorker({ lateStop });
  screenWorker.current = worker;
  let limitReached = () => {};
  const stopWait = (ms: number) => new Promise<void>((resolve) => ms === FLUSH_CAP_MS && (limitReached = resolve));
  render(
    <>
      <Frame stopWait={lateStop ? stopWait : undefined} />
      <CloseQuestion exportWav={exportWav} />
    </>,
  );
  fireEvent.change(await screen.findByLabelText('Titel gesprek'), { target: { value: 'Overleg' } });
  fireEvent.click(screen.getByRole('button', { name: 'Start opname' }));
  await waitFor(() => expect(closeGuard.recording).not.toBeNull());
  const id = closeGuard.recording!.sessionId;
  worker.chunk(id, 0);
  return { worker, posted, id, limitReached: () => limitReached() };
}

it('a close request during a recording ends it once, as its stop would, though the stop dialog is open too; then the window closes', async () => {
  const { posted, id } = await recordWithQuestion();

  fireEvent.click(screen.getByRole('button', { name: 'Opname stoppen' }));
  act(() => void closeGuard.request());
  const question = await screen.findByRole('alertdialog', { name: 'Scribolant afsluiten?' });
  fireEvent.click(screen.getByRole('dialog', { name: 'Opname stoppen?' }).querySelector('.button-danger')!);
  fireEvent.click(question.querySelector('.button-danger')!);

  await waitFor(() => expect(fakeCore.called('plugin:window|close')).toHaveLength(1));
  expect(posted.filter((m) => m === 'stop')).toEqual(['stop']);
  expect((await getSession(id))?.state).toBe('stopped');
  expect(closeGuard.recording).toBeNull();
});

it.each([
  { answer: 'Toch afsluiten', exports: false },
  { answer: 'Opname als WAV opslaan', exports: true },
])(
  'a close request answered "$answer" while the worker answers the stop late: the window stays, finishing, until the last chunk is in the meeting',
  async ({ answer, exports }) => {
    const exported: number[] = [];
    const { worker, posted, id, limitReached } = await recordWithQuestion({
      lateStop: true,
      exportWav: async (meeting) => {
        exported.push((await getSessionChunks(meeting)).length);
        return '/home/u/opname.wav';
      },
    });

    act(() => void closeGuard.request());
    fireEvent.click(await screen.findByRole('button', { name: answer }));
    await waitFor(() => expect(posted).toContain('stop'));
    limitReached();
    await waitFor(async () => expect(await getSession(id)).toMatchObject({ state: 'stopped' }));
    await screen.findByText(FINISHING_TEXT);
    screen.getByText(/^De opname ‘Overleg’ is gestopt\. Het laatste stuk audio wordt nog bewaard; daarna /);

    // The page is finishing: it keeps the window, even for a second close request.
    let kept = false;
    act(() => void (kept = closeGuard.request()));
    expect(kept).toBe(true);
    expect(fakeCore.called('plugin:window|close')).toHaveLength(0);
    expect(exported).toEqual([]);

    worker.answerStop(id, 1);
    await waitFor(() => expect(fakeCore.called('plugin:window|close')).toHaveLength(1));
    expect(await getSessionChunks(id)).toHaveLength(2);
    expect(exported).toEqual(exports ? [2] : []);
  },
);

it.each([
  { answer: null, closesBeforeLanding: false, closesAfterLanding: true },
  { answer: 'Toch afsluiten', closesBeforeLanding: true, closesAfterLanding: true },
  { answer: 'Annuleren', closesBeforeLanding: false, closesAfterLanding: false },
])(
  'a close request after a stop whose worker answers late asks while the last chunk is on its way (answered $answer)',
  async ({ answer, closesBeforeLanding, closesAfterLanding }) => {
    const { worker, posted, id, limitReached } = await recordWithQuestion({ lateStop: true });

    // The user stops the recording with its dialog; the worker misses the stop's limit.
    fireEvent.click(screen.getByRole('button', { name: 'Opname stoppen' }));
    fireEvent.click(screen.getByRole('dialog', { name: 'Opname stoppen?' }).querySelector('.button-danger')!);
    await waitFor(() => expect(posted).toContain('stop'));
    limitReached();
    await screen.findByRole('navigation', { name: 'Hoofdnavigatie' });
    expect(closeGuard.recording).toBeNull();

    let kept = false;
    act(() => void (kept = closeGuard.request()));
    expect(kept).toBe(true);
    const question = await screen.findByRole('alertdialog', { name: 'Scribolant afsluiten?' });
    screen.getByText(
      'De opname ‘Overleg’ is gestopt. Het laatste stuk audio wordt nog bewaard; daarna wordt Scribolant afgesloten. Als u toch afsluit, gaat dat stuk verloren.',
    );
    // Nothing is in memory to save as WAV.
    expect(question.querySelector('.button-primary')).toBeNull();
    if (answer) fireEvent.click(screen.getByRole('button', { name: answer }));
    if (closesBeforeLanding) await waitFor(() => expect(fakeCore.called('plugin:window|close')).toHaveLength(1));
    else expect(fakeCore.called('plugin:window|close')).toHaveLength(0);

    worker.answerStop(id, 1);
    await waitFor(async () => expect(await getSessionChunks(id)).toHaveLength(2));
    if (closesAfterLanding) await waitFor(() => expect(fakeCore.called('plugin:window|close')).toHaveLength(1));
    else {
      await waitFor(() => expect(closeGuard.landings).toEqual([]));
      expect(fakeCore.called('plugin:window|close')).toHaveLength(0);
      expect(closeGuard.request()).toBe(false);
    }
  },
);
