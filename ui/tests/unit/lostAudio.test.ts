// @vitest-environment happy-dom
// Audio that waited in memory when the application ended is gone; the next
// start says so in the meeting it belonged to, and a cut-off recording is
// listed with the length the recovery dialog gives it.
import { withKey } from './setupPage';

import { describe, expect, it } from 'vitest';

import { statusBadge } from '../../src/dashboard/dashboard';
import { lostAudioText } from '../../src/recording/StorageFullNotice';
import type { PlainAudio } from '../../src/storage/crypto';
import { HELD_LEDGER_KEY, heldWrites, keepHeldLedger, recordKey, resetHeldLedger } from '../../src/storage/heldAudio';
import {
  formatDuration,
  getAllConversations,
  getConversation,
  getIncompleteRecordings,
  getSession,
  noteLostAudio,
  putSession,
  saveAudioChunk,
  type SessionRecord,
} from '../../src/storage/records';

const ID = 'session-1000';
const record: SessionRecord = { sessionId: ID, startTime: 1000, state: 'recording', chunks: [], totalDuration: 0, metadata: { name: 'Weekoverleg' } };
const chunk = (n: number, seconds = 25): PlainAudio => ({
  chunkId: `${ID}-chunk-${n}`,
  int16Data: new Int16Array(16000 * seconds),
  sampleRate: 16000,
  startTime: 1000 + n * 25000,
  endTime: 1000 + n * 25000 + seconds * 1000,
});
const holdChunk = (audio: PlainAudio) =>
  heldWrites.hold({ key: audio.chunkId, sessionId: ID, audio, write: () => Promise.reject(new Error('vol')) });

// The application ends: memory is gone, browser storage stays, and the
// next page life starts.
async function restart() {
  const note = localStorage.getItem(HELD_LEDGER_KEY);
  resetHeldLedger();
  heldWrites.clear();
  if (note !== null) localStorage.setItem(HELD_LEDGER_KEY, note);
  keepHeldLedger();
  await noteLostAudio();
}

describe('audio lost when the application ended', () => {
  it.each([
    {
      name: 'the last chunk was held',
      before: async () => {
        await putSession(record);
        await saveAudioChunk(chunk(0));
        holdChunk(chunk(1));
      },
      lost: { ms: 25000, all: false },
      state: 'recording',
      offered: true,
    },
    {
      name: 'every chunk was held',
      before: async () => {
        await putSession(record);
        holdChunk(chunk(0));
        holdChunk(chunk(1, 10));
      },
      lost: { ms: 35000, all: true },
      state: 'stopped',
      offered: false,
    },
    {
      name: 'the meeting itself was held with its audio',
      before: async () => {
        heldWrites.hold({ key: recordKey(ID), sessionId: ID, record, write: () => Promise.reject(new Error('vol')) });
        holdChunk(chunk(0));
      },
      lost: { ms: 25000, all: true },
      state: 'stopped',
      offered: false,
    },
    {
      name: 'the recording was cut off before its first chunk',
      before: () => putSession(record),
      lost: { ms: 0, all: true },
      state: 'stopped',
      offered: false,
    },
  ])('$name: the meeting says what was lost', async ({ before, lost, state, offered }) => {
    await withKey();
    resetHeldLedger();
    keepHeldLedger();
    await before();
    await restart();

    expect(await getSession(ID)).toMatchObject({ state, lostAudio: lost, metadata: { name: 'Weekoverleg' } });
    const conversation = (await getConversation(ID))!;
    expect(conversation.lostAudio).toEqual(lost);
    expect(statusBadge(conversation.status).label).toBe(lost.all ? 'Audio verloren' : 'Nog niet getranscribeerd');
    expect((await getIncompleteRecordings()).length > 0).toBe(offered);
    // Told once: the note is gone, and a further start adds nothing.
    expect(localStorage.getItem(HELD_LEDGER_KEY)).toBeNull();
    await restart();
    expect((await getSession(ID))!.lostAudio).toEqual(lost);
  });

  it.each([
    [{ ms: 35000, all: true }, 'De audio van deze opname is verloren gegaan (35 seconden): Scribolant werd afgesloten voordat de opname op de schijf stond.'],
    [{ ms: 0, all: true }, 'De audio van deze opname is verloren gegaan: Scribolant werd afgesloten'],
    [{ ms: 25000, all: false }, 'Van deze opname is 25 seconden audio verloren gegaan: Scribolant werd afgesloten voordat die op de schijf stond. De rest van de opname is bewaard.'],
  ])('says %j as "%s…"', (lost, text) => {
    expect(lostAudioText(lost)).toContain(text);
  });

  it('a cut-off recording is listed with the length the recovery dialog gives it', async () => {
    await withKey();
    await putSession(record);
    await saveAudioChunk(chunk(0));
    await saveAudioChunk(chunk(1, 7));
    const [offer] = await getIncompleteRecordings();
    expect(offer.totalDurationMs).toBe(32000);
    const [listed] = await getAllConversations();
    expect(listed.duration).toBe(formatDuration(offer.totalDurationMs));
    expect(listed.duration).toBe('32s');
  });
});
