// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { describe, expect, it } from 'vitest';

import { ChunkPersistence, chunkNumber, stoppedSnapshot } from '../../src/recording/chunkPersistence';
import { AudioWorkerCore } from '../../src/recording/workerCore';
import { getAll } from '../../src/storage/db';
import type { PlainAudio } from '../../src/storage/crypto';
import {
  getIncompleteRecordings,
  getSession,
  getSessionChunks,
  recoverIncompleteRecording,
  saveAudioChunk,
  saveSessionSnapshot,
  type SessionRecord,
} from '../../src/storage/records';

const never = () => new Promise<void>(() => {});

// A worker whose messages arrive asynchronously, as across a real worker boundary.
function pipe(persistence: ChunkPersistence) {
  const core = new AudioWorkerCore((m) => queueMicrotask(() => persistence.handle(m)));
  core.handle({ type: 'init', sessionId: 'session-5', config: { overlapDuration: 0 }, nextChunk: persistence.nextChunk });
  return core;
}

describe('chunk persistence', () => {
  it('the stop waits for the final chunk and its save, then the meeting is stopped with all chunks', async () => {
    await withKey();
    const session: SessionRecord = { sessionId: 'session-5', startTime: 1000, state: 'recording', chunks: [], totalDuration: 0 };
    await saveSessionSnapshot(session);
    const saved: number[] = [];
    const slowSave = async (chunk: PlainAudio) => {
      await new Promise((r) => setTimeout(r, 30)); // the final save finishes well after "complete"
      await saveAudioChunk(chunk);
    };
    const persistence = new ChunkPersistence({ save: slowSave, onSaved: (n) => saved.push(n), wait: never });
    const worker = pipe(persistence);
    for (let t = 0; t < 60; t++) {
      worker.handle({ type: 'process', data: { audioData: new Float32Array(48000), sampleRate: 48000, timestamp: 1000 + t * 1000 } });
    }
    expect(await persistence.flush(() => worker.handle({ type: 'stop' }))).toBe(true);
    await saveSessionSnapshot(stoppedSnapshot(session, 61000));

    const chunks = await getSessionChunks('session-5');
    expect(chunks.map((c) => [c.chunkId, c.samples, c.duration])).toEqual([
      ['session-5-chunk-0', 400000, 25000],
      ['session-5-chunk-1', 400000, 25000],
      ['session-5-chunk-2', 160000, 10000],
    ]);
    expect(saved.sort()).toEqual([1, 2, 3]);
    expect(await getSession('session-5')).toMatchObject({ state: 'stopped', totalDuration: 60000 });
    expect(persistence.nextChunk).toBe(3);
  });

  it('a failed save loses only that chunk and the stop still completes', async () => {
    const stored: string[] = [];
    const save = async (c: PlainAudio) => {
      if (c.chunkId.endsWith('-chunk-1')) throw new Error('disk full');
      stored.push(c.chunkId);
    };
    const persistence = new ChunkPersistence({ save, wait: never });
    const worker = pipe(persistence);
    worker.handle({ type: 'process', data: { audioData: new Float32Array(16000 * 60), sampleRate: 16000, timestamp: 0 } });
    expect(await persistence.flush(() => worker.handle({ type: 'stop' }))).toBe(true);
    expect(stored).toEqual(['session-5-chunk-0', 'session-5-chunk-2']);
  });

  it.each([
    ['saves finishing out of order count once every earlier one is stored', [2, 1, 4, 3], [], [2, 4]],
    ['a failed save ends the run of stored chunks', [1, 2, 3, 4], [2], [1]],
  ])('%s', async (_name, finishOrder, failing, counts) => {
    const finish = new Map<number, () => void>();
    const save = (c: PlainAudio) =>
      new Promise<void>((resolve, reject) => finish.set(chunkNumber(c.chunkId) + 1, failing.includes(chunkNumber(c.chunkId) + 1) ? () => reject(new Error('vol')) : resolve));
    const seen: number[] = [];
    const persistence = new ChunkPersistence({ save, onStoredInOrder: (n) => seen.push(n), wait: never });
    const worker = pipe(persistence);
    worker.handle({ type: 'process', data: { audioData: new Float32Array(16000 * 100), sampleRate: 16000, timestamp: 0 } });
    await new Promise((r) => setTimeout(r, 0));
    for (const n of finishOrder) {
      finish.get(n)!();
      await new Promise((r) => setTimeout(r, 0));
    }
    expect(seen).toEqual(counts);
  });

  it('a save that never settles ends the wait at the cap', async () => {
    const persistence = new ChunkPersistence({ save: never, wait: () => Promise.resolve() });
    const worker = pipe(persistence);
    worker.handle({ type: 'process', data: { audioData: new Float32Array(16000), sampleRate: 16000, timestamp: 0 } });
    expect(await persistence.flush(() => worker.handle({ type: 'stop' }))).toBe(false);
  });

  it('a rebuilt capture continues the numbering: no chunk id is written twice', async () => {
    const ids: string[] = [];
    const persistence = new ChunkPersistence({ save: async (c) => void ids.push(c.chunkId), wait: never });
    for (let rebuild = 0; rebuild < 3; rebuild++) {
      const worker = pipe(persistence); // a disconnection flushes; the rebuild sends a new init
      worker.handle({ type: 'process', data: { audioData: new Float32Array(16000 * 30), sampleRate: 16000, timestamp: 0 } });
      await persistence.flush(() => worker.handle({ type: 'stop' }));
    }
    expect(ids.map(chunkNumber)).toEqual([0, 1, 2, 3, 4, 5]);
  });
});

describe('recovery', () => {
  it('lists only unfinished meetings with chunks; "Herstellen" stores the chunks\' summed duration', async () => {
    await withKey();
    for (const [id, state, chunks] of [
      ['session-1', 'recording', 2],
      ['session-2', 'paused', 1],
      ['session-3', 'recording', 0],
      ['session-4', 'stopped', 1],
    ] as const) {
      await saveSessionSnapshot({ sessionId: id, startTime: Number(id.slice(-1)), state, chunks: [], totalDuration: 0 });
      for (let k = 0; k < chunks; k++) {
        await saveAudioChunk({ chunkId: `${id}-chunk-${k}`, int16Data: new Int16Array(8), sampleRate: 16000, startTime: k * 25000, endTime: k * 25000 + (k ? 7000 : 25000) });
      }
    }
    const found = await getIncompleteRecordings();
    expect(found.map((f) => [f.session.sessionId, f.chunkCount, f.totalDurationMs])).toEqual([
      ['session-2', 1, 25000],
      ['session-1', 2, 32000],
    ]);
    await recoverIncompleteRecording('session-1', found[1].totalDurationMs);
    expect(await getSession('session-1')).toMatchObject({ state: 'stopped', totalDuration: 32000 });
    expect((await getAll<{ chunkId: string }>('chunks')).length).toBe(4);
  });
});
