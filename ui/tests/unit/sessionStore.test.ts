// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { describe, expect, it } from 'vitest';

import { getSession, putSession, type SessionRecord } from '../../src/storage/records';
import { SessionStore, saveSpeakerNames } from '../../src/conversation/sessionStore';
import { buildDisplayBlocks } from '../../src/conversation/transcript';

async function seeded(): Promise<SessionRecord> {
  await withKey();
  const record: SessionRecord = {
    sessionId: 'm1',
    startTime: Date.UTC(2025, 2, 14, 9),
    state: 'stopped',
    metadata: { name: 'Overleg' },
    transcript: [
      { id: 's1', start: 0, end: 3, text: 'Welkom allemaal.', speakerId: 0 },
      { id: 's2', start: 3.5, end: 6, text: 'Fijn dat jullie er zijn.', speakerId: 0 },
      { id: 's3', start: 10, end: 20, text: 'Eerste punt. Tweede punt. Derde punt.', speakerId: 1 },
      { id: 's4', start: 30, end: 32, text: 'Dank je.', speakerId: 2 },
      { id: 's5', start: 40, end: 42, text: 'Tot slot.', speakerId: 3 },
    ],
    speakerMap: { '0': 'Spreker 1', '1': 'Spreker 2', '2': 'Spreker 3', '3': 'Spreker 4' },
    diarizationStatus: { completed: true, numSpeakers: 4, completedAt: 1 },
    backendSummary: { summary: 'Samenvatting' },
    editedSummary: { summary: 'Correctie' },
    pendingTranscript: [],
  };
  await putSession(record);
  return record;
}

describe('SessionStore', () => {
  it('edit, sentence move, undo, rename and merge land in the stored record; other fields stay', async () => {
    await seeded();
    const store = new SessionStore();
    await store.loadSession('m1');
    expect(store.state.session).not.toHaveProperty('pendingTranscript');

    const [first] = buildDisplayBlocks(store.state.session!.transcript!);
    expect(first.originalIndices).toEqual([0, 1]);
    expect(store.setRowText(first.originalIndices, 'Welkom iedereen, fijn dat jullie er zijn.')).toBe(true);
    void store.persistSession();

    expect(store.applySentenceCorrection([2], 1, 1, 2)).toBe(true);
    void store.persistSession();
    const moved = store.state.session!.transcript!;
    expect(moved.map((s) => s.id)).toEqual(['s1', 's2', 's3-a', 's3-b-a', 's3-b-b', 's4', 's5']);

    expect(store.applySentenceCorrection([2], 0, 0, 3)).toBe(true);
    const beforeUndo = store.state.session!.transcript!;
    expect(store.undoLastEdit()).toBe(true);
    expect(store.state.session!.transcript).toEqual(moved);
    expect(beforeUndo).not.toEqual(moved);
    expect(store.undoLastEdit()).toBe(false);

    // A write with the old names still queued must not win over the rename.
    void store.persistSession();
    expect(await saveSpeakerNames(store, { '3': 'Dirk' })).toBe(true);

    expect(store.mergeSpeakers([1, 3], 3)).toBe(true);
    expect(store.undoLastEdit()).toBe(false);
    expect(await store.persistSession()).toBe(true);

    const stored = (await getSession('m1'))!;
    expect(stored.speakerMap).toEqual({ '0': 'Spreker 1', '1': 'Spreker 3', '2': 'Dirk' });
    expect(stored.transcript!.map((s) => [s.id, s.speakerId, s.editedText])).toEqual([
      ['s1', 0, 'Welkom iedereen, fijn dat jullie er zijn.'],
      ['s2', 0, ''],
      ['s3-a', 2, undefined],
      ['s3-b-a', 1, undefined],
      ['s3-b-b', 2, undefined],
      ['s4', 1, undefined],
      ['s5', 2, undefined],
    ]);
    expect(stored.transcript![3]).toMatchObject({ text: 'Tweede punt. ', start: 10 + (10 * 13) / 37 });
    expect(stored.diarizationStatus!.numSpeakers).toBe(3);
    expect(stored.speakerEditsManual).toBe(true);
    expect(stored.editedSummary).toEqual({ summary: 'Correctie' });
    expect(stored.metadata).toEqual({ name: 'Overleg' });
  });

  it('a missing meeting fails the load with its text; a stale load is dropped', async () => {
    await seeded();
    const store = new SessionStore();
    await store.loadSession('nope');
    expect(store.state.error).toBe('Session not found');
    const slow = store.loadSession('m1');
    store.reset();
    await slow;
    expect(store.state.session).toBeNull();
  });

  it('a failed write keeps the edits and reports the error', async () => {
    const record = await seeded();
    const store = new SessionStore({
      getSession: async () => record,
      saveSessionSnapshot: async () => {
        throw new Error('schijf vol');
      },
    });
    await store.loadSession('m1');
    store.reassignSegments([3], 0);
    expect(await store.persistSession()).toBe(false);
    expect(store.state.error).toBe('schijf vol');
    expect(store.state.session!.transcript![3].speakerId).toBe(0);
    expect((await getSession('m1'))!.transcript![3].speakerId).toBe(2);
  });
});
