// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { fakeAudioWorker } from './fakeAudioWorker';
import type { BlockResults } from '../../src/recording/blockTranscription';
import { RecordingScreen, type Finalize } from '../../src/recording/RecordingScreen';
import type { WorkerInbound } from '../../src/recording/workerCore';
import { getSession } from '../../src/storage/records';

// No microphone here: the capture graph only passes "init" on.
vi.mock('../../src/recording/capture', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/recording/capture')>()),
  acquireStream: async () => ({ getTracks: () => [], getAudioTracks: () => [] }),
  buildCaptureGraph: async (_stream: unknown, init: WorkerInbound, hooks: { post: (m: WorkerInbound) => void }) => {
    hooks.post(init);
    return { teardown() {} };
  },
}));

afterEach(cleanup);


it('stored chunks drive the blocks; the stop passes their results; finalize cancels a running block before the worker stops', async () => {
  await withKey();
  let hold: Promise<void> = Promise.resolve();
  let release: () => void = () => {};
  fakeCore
    .on('get_system_info', { totalRamGb: 16 })
    .on('cancel_transcription', null)
    .on('write_pipeline_wav', (_body: unknown, headers?: Record<string, string>) => `/tmp/${headers!['session-id']}.wav`)
    .on('transcribe_chunk', async (args: Record<string, unknown>) => {
      await hold;
      return [{ id: 'a', start: Number(args.offsetMs) / 1000, end: 1, text: 'Goedemorgen' }];
    });
  const { worker, posted } = fakeAudioWorker();
  const stops: { id: string; finalize: Finalize; results: BlockResults | undefined }[] = [];
  render(
    <RecordingScreen
      initialName="Weekoverleg"
      onNameChange={() => {}}
      onStopRequested={(id, finalize, results) => stops.push({ id, finalize, results })}
      createWorker={() => worker as unknown as Worker}
    />,
  );
  const stop = await screen.findByRole('button', { name: 'Opname stoppen' });
  await waitFor(() => expect(stop).not.toHaveProperty('disabled', true));
  const id = document.querySelector('main')!.getAttribute('data-session')!;

  for (let c = 0; c < 11; c++) worker.chunk(id, c);
  fireEvent.click(stop);
  expect(stops.pop()!.results).toBeUndefined();

  for (let c = 11; c < 13; c++) worker.chunk(id, c);
  await waitFor(() => {
    fireEvent.click(stop);
    expect(stops.at(-1)!.results).toBeDefined();
  });
  expect(stops.at(-1)!.results).toEqual({
    segments: [{ id: 'a', start: 0, end: 1, text: 'Goedemorgen' }],
    offsetMs: 750,
    completionPct: 92,
    chunkBoundaries: { chunkStartIndices: [0], chunkContentStartMs: [0], overlapMs: 10_000 },
  });
  expect(fakeCore.calls.find((c) => c.command === 'write_pipeline_wav')!.headers!['session-id']).toBe(`${id}-bl6-chunk-0`);

  // Block 1 is running when the stop is confirmed.
  hold = new Promise((r) => (release = r));
  for (let c = 13; c < 24; c++) worker.chunk(id, c);
  await waitFor(() => expect(fakeCore.called('transcribe_chunk')).toHaveLength(2));
  const finalizing = stops.at(-1)!.finalize();
  await waitFor(() => expect(fakeCore.called('cancel_transcription')).toEqual([{ sessionId: `${id}-bl6-chunk` }]));
  expect(posted).not.toContain('stop');
  release();
  await finalizing;
  expect(posted.at(-1)).toBe('stop');
  expect(await getSession(id)).toMatchObject({ state: 'stopped' });
});
