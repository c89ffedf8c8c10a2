// @vitest-environment happy-dom
// A store with no room at all refuses a recording's own record too: the
// meeting then lives in memory, where every reader finds it under its title,
// changes to it are kept with it, and it goes in with its audio once there
// is room.
import { withKey } from './setupPage';

import { afterEach, describe, expect, it, vi } from 'vitest';

import { store } from './refusingStore';

import { ChunkPersistence } from '../../src/recording/chunkPersistence';
import { getAll } from '../../src/storage/db';
import { heldWrites } from '../../src/storage/heldAudio';
import type { PlainAudio } from '../../src/storage/crypto';
import {
  changeSession,
  getAllConversations,
  getConversation,
  getSession,
  saveAudioChunk,
  saveSessionSnapshot,
  type SessionRecord,
} from '../../src/storage/records';
import { deleteConversation } from '../../src/storage/retention';

// Every write of the store is refused while `store.full` is set.
vi.mock('../../src/storage/db', async (real) => (await import('./refusingStore')).refusing(await real()));
afterEach(() => {
  store.full = false;
});

const recording = (id: string): SessionRecord => ({
  sessionId: id,
  startTime: 1000,
  state: 'recording',
  chunks: [],
  totalDuration: 0,
  metadata: { name: 'Weekoverleg' },
});

const chunk = (id: string, n: number): PlainAudio => ({
  chunkId: `${id}-chunk-${n}`,
  int16Data: new Int16Array(1600).fill(n + 1),
  sampleRate: 16000,
  startTime: n * 100,
  endTime: (n + 1) * 100,
});

describe('a meeting the store refuses', () => {
  it('is listed under its title, opens, keeps its changes, and goes in whole once there is room', async () => {
    await withKey();
    store.full = true;
    await saveSessionSnapshot(recording('session-7'));
    expect(await getAll('sessions')).toEqual([]);
    expect((await getAllConversations()).map((c) => c.name)).toEqual(['Weekoverleg']);
    expect((await getConversation('session-7'))?.name).toBe('Weekoverleg');

    // Later writes of the meeting, the stop and the block results among them.
    await saveSessionSnapshot({ ...recording('session-7'), state: 'stopped', totalDuration: 35000 });
    await changeSession('session-7', (r) => ({ ...r, bl6Segments: [{ id: 'a', start: 0, end: 1, text: 'Goedemorgen' }] }));
    const expected = { state: 'stopped', totalDuration: 35000, metadata: { name: 'Weekoverleg' }, bl6Segments: [{ text: 'Goedemorgen' }] };
    expect(await getSession('session-7')).toMatchObject(expected);
    expect(await getAll('sessions')).toEqual([]);

    store.full = false;
    expect(await heldWrites.retryNow()).toBe(true);
    expect(heldWrites.record('session-7')).toBeUndefined();
    expect(await getAll('sessions')).toHaveLength(1);
    expect(await getSession('session-7')).toMatchObject(expected);
    expect((await getAllConversations()).map((c) => c.name)).toEqual(['Weekoverleg']);
  });

  it('can be deleted, with nothing left to try', async () => {
    await withKey();
    store.full = true;
    await saveSessionSnapshot(recording('session-6'));
    heldWrites.hold({ key: 'session-6-chunk-0', sessionId: 'session-6', audio: chunk('session-6', 0), write: () => Promise.reject(new Error('vol')) });
    await deleteConversation('session-6');
    expect(await getAllConversations()).toEqual([]);
    expect(heldWrites.size).toBe(0);
  });

  it('a change of a meeting that is not held still fails when the store refuses it', async () => {
    await withKey();
    await saveSessionSnapshot(recording('session-8'));
    store.full = true;
    await expect(changeSession('session-8', (r) => ({ ...r, state: 'stopped' }))).rejects.toThrow('not enough space');
    expect(heldWrites.size).toBe(0);
    store.full = false;
  });

  // The record goes in with the audio: a chunk the store takes tries it
  // again, and so does the stop.
  it.each([
    ['a chunk the store takes', async (p: ChunkPersistence) => p.handle({ type: 'chunk', data: { ...chunk('session-9', 0), vadStats: { speechFrames: 0, silenceFrames: 0, speechPercentage: 0 } } })],
    ['the stop', async (p: ChunkPersistence) => void (await p.flush(() => p.handle({ type: 'complete', data: { totalChunks: 0, vadStats: { speechFrames: 0, silenceFrames: 0, speechPercentage: 0 } } })))],
  ])('%s stores the held record', async (_name, step) => {
    await withKey();
    store.full = true;
    await saveSessionSnapshot(recording('session-9'));
    store.full = false;
    const persistence = new ChunkPersistence({ save: saveAudioChunk, wait: () => new Promise(() => {}) });
    await step(persistence);
    await vi.waitFor(async () => expect(await getAll('sessions')).toHaveLength(1));
    expect(heldWrites.size).toBe(0);
  });
});
