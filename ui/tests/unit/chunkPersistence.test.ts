// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { describe, expect, it } from 'vitest';

import { ChunkPersistence, chunkNumber, stoppedSnapshot } from '../../src/recording/chunkPersistence';
import { AudioWorkerCore } from '../../src/recording/workerCore';
import { getAll } from '../../src/storage/db';
import { HeldWrites, heldWrites } from '../../src/storage/heldAudio';
import type { PlainAudio } from '../../src/storage/crypto';
import {
  getAudioChunk,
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

  // The store refuses chunk 1 (a full disk, the quota) for as many tries as
  // given; the chunk waits in memory and goes in on a later try.
  it.each([
    ['a refusal that a retry in the recording clears', 1, false, [0, 1, 2]],
    ['a refusal that the stop\'s own try clears', 2, false, [0, 1, 2]],
    ['a store that stays full to the end', 99, true, [0, 2]],
  ])('%s: no chunk is dropped', async (_name, refusals, stillHeld, storedNumbers) => {
    const stored: number[] = [];
    let refused = 0;
    const save = async (c: PlainAudio) => {
      if (chunkNumber(c.chunkId) === 1 && refused < refusals) {
        refused++;
        throw new DOMException('not enough space for domain', 'QuotaExceededError');
      }
      stored.push(chunkNumber(c.chunkId));
    };
    const timers: Array<() => void> = [];
    const held = new HeldWrites({ setTimer: (run) => timers.push(run), clearTimer: () => {} });
    const told: string[] = [];
    const order: number[] = [];
    const persistence = new ChunkPersistence({ save, held, wait: never, onRefused: (id) => told.push(id), onStoredInOrder: (n) => order.push(n) });
    const worker = pipe(persistence);
    worker.handle({ type: 'process', data: { audioData: new Float32Array(16000 * 50), sampleRate: 16000, timestamp: 0 } });
    await new Promise((r) => setTimeout(r, 0));
    // Told at once, and the chunk is counted as held audio of 25 s.
    expect(told).toEqual(['session-5-chunk-1']);
    expect(persistence.heldMs).toBe(25000);
    expect(order).toEqual([1]);
    // The retry timer of the held chunk.
    timers.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
    worker.handle({ type: 'process', data: { audioData: new Float32Array(16000 * 10), sampleRate: 16000, timestamp: 50000 } });
    expect(await persistence.flush(() => worker.handle({ type: 'stop' }))).toBe(true);
    expect(stored.sort()).toEqual(storedNumbers);
    expect(persistence.heldMs).toBe(stillHeld ? 25000 : 0);
    expect(held.chunksOf('session-5').map((c) => c.chunkId)).toEqual(stillHeld ? ['session-5-chunk-1'] : []);
    expect(order[order.length - 1]).toBe(stillHeld ? 1 : 3);
  });

  // A held chunk goes in at the next chance, with no retry timer between:
  // after a later save the store takes, and once more at the stop.
  it.each([
    ['a later chunk the store takes', 75, true, [0, 1, 2]],
    ['the stop', 50, false, [0, 1]],
  ])('a chunk refused once is stored by %s', async (_name, seconds, beforeStop, storedNumbers) => {
    const stored: number[] = [];
    let refused = false;
    const save = async (c: PlainAudio) => {
      if (chunkNumber(c.chunkId) === 1 && !refused) {
        refused = true;
        throw new DOMException('not enough space for domain', 'QuotaExceededError');
      }
      stored.push(chunkNumber(c.chunkId));
    };
    const held = new HeldWrites({ setTimer: () => 0, clearTimer: () => {} });
    const persistence = new ChunkPersistence({ save, held, wait: never });
    const worker = pipe(persistence);
    const tick = () => new Promise((r) => setTimeout(r, 0));
    worker.handle({ type: 'process', data: { audioData: new Float32Array(16000 * 50), sampleRate: 16000, timestamp: 0 } });
    await tick();
    expect(held.chunksOf('session-5').map((c) => c.chunkId)).toEqual(['session-5-chunk-1']);
    worker.handle({ type: 'process', data: { audioData: new Float32Array(16000 * (seconds - 50)), sampleRate: 16000, timestamp: 50000 } });
    await tick();
    expect(stored.includes(1)).toBe(beforeStop);
    expect(await persistence.flush(() => worker.handle({ type: 'stop' }))).toBe(true);
    expect(stored.sort()).toEqual(storedNumbers);
    expect(held.size).toBe(0);
  });

  it('audio still held at the stop is part of the meeting for every reader, and goes in once there is room', async () => {
    await withKey();
    let full = true;
    const save = async (c: PlainAudio) => {
      if (full && chunkNumber(c.chunkId) > 0) throw new DOMException('not enough space for domain', 'QuotaExceededError');
      await saveAudioChunk(c);
    };
    // The page's own held writes: what the hand-off, playback and export read.
    const persistence = new ChunkPersistence({ save, wait: never });
    const worker = pipe(persistence);
    const recorded = new Float32Array(16000 * 60).map((_, i) => ((i % 100) - 50) / 100);
    worker.handle({ type: 'process', data: { audioData: recorded, sampleRate: 16000, timestamp: 0 } });
    expect(await persistence.flush(() => worker.handle({ type: 'stop' }))).toBe(true);
    expect(persistence.heldMs).toBe(35000);
    expect((await getAll('chunks')).length).toBe(1);
    const read = async () => {
      const chunks = await getSessionChunks('session-5');
      let samples = 0;
      for (const c of chunks) samples += (await getAudioChunk(c.chunkId))!.int16Data.length;
      return [chunks.map((c) => c.chunkId), samples];
    };
    const everything = [['session-5-chunk-0', 'session-5-chunk-1', 'session-5-chunk-2'], 16000 * 60];
    expect(await read()).toEqual(everything);
    // A reader that moves the bytes it was given elsewhere (the hand-off's
    // worker) takes nothing from what is held.
    const given = (await getAudioChunk('session-5-chunk-1'))!;
    structuredClone(given.int16Data, { transfer: [given.int16Data.buffer as ArrayBuffer] });
    expect(given.int16Data.length).toBe(0);
    expect(await read()).toEqual(everything);
    full = false;
    expect(await heldWrites.retryNow()).toBe(true);
    expect((await getAll('chunks')).length).toBe(3);
    expect(await read()).toEqual(everything);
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
