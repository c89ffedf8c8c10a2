// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { fakeAudioWorker } from './fakeAudioWorker';
import type { BlockResults } from '../../src/recording/blockTranscription';
import { RecordingScreen, type Finalize } from '../../src/recording/RecordingScreen';
import { getAll } from '../../src/storage/db';
import { heldWrites } from '../../src/storage/heldAudio';
import { getSession, getSessionChunks } from '../../src/storage/records';

// The microphone always opens; the capture graph only passes "init" on.
vi.mock('../../src/recording/capture', async (importOriginal) =>
  (await import('./fakeCapture')).fakeCapture(await importOriginal()),
);

// The store, full while `storeFull.chunks` is set: audio writes are refused
// as the engine refuses them.
const storeFull = vi.hoisted(() => ({ chunks: false }));
vi.mock('../../src/storage/records', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/storage/records')>();
  return {
    ...real,
    saveAudioChunk: async (chunk: Parameters<typeof real.saveAudioChunk>[0]) => {
      if (storeFull.chunks) throw new DOMException('Failed to PutOrAdd in database because not enough space for domain', 'QuotaExceededError');
      return real.saveAudioChunk(chunk);
    },
  };
});

afterEach(() => {
  cleanup();
  storeFull.chunks = false;
});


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

it('a full store: the screen says so at once, the stop keeps every chunk, and they go in once there is room', async () => {
  await withKey();
  fakeCore.on('get_system_info', { totalRamGb: 8 });
  const { worker } = fakeAudioWorker();
  const stops: Finalize[] = [];
  render(
    <RecordingScreen initialName="Vol" onNameChange={() => {}} onStopRequested={(_id, finalize) => stops.push(finalize)} createWorker={() => worker as unknown as Worker} />,
  );
  const stop = await screen.findByRole('button', { name: 'Opname stoppen' });
  await waitFor(() => expect(stop).not.toHaveProperty('disabled', true));
  const id = document.querySelector('main')!.getAttribute('data-session')!;
  worker.chunk(id, 0);
  storeFull.chunks = true;
  expect(screen.queryByRole('alert')).toBeNull();
  worker.chunk(id, 1);
  worker.chunk(id, 2);
  const alert = await screen.findByRole('alert');
  expect(alert.textContent).toContain('De opname kan niet op de schijf worden opgeslagen');
  fireEvent.click(stop);
  await act(() => stops[0]());
  // Stopped, and the meeting holds all three chunks: one stored, two in memory.
  expect(await getSession(id)).toMatchObject({ state: 'stopped' });
  expect((await getSessionChunks(id)).map((c) => c.chunkId)).toEqual([0, 1, 2].map((n) => `${id}-chunk-${n}`));
  expect((await getAll('chunks')).length).toBe(1);
  storeFull.chunks = false;
  expect(await heldWrites.retryNow()).toBe(true);
  expect((await getAll('chunks')).length).toBe(3);
  await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
});
