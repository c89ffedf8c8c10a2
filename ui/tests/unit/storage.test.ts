// @vitest-environment happy-dom
import './setupPage';

import { describe, expect, it } from 'vitest';

import { fakeCore } from './fakeCore';
import {
  ENCRYPTED_FIELDS,
  MIN_ENVELOPE_BYTES,
  TOO_SHORT_TEXT,
  decryptBytes,
  decryptSessionRecord,
  encryptBytes,
  encryptSessionRecord,
  hasIdbKey,
  installIdbKey,
} from '../../src/storage/crypto';
import { ALL_SEALED_KEY, forgetKey, loadAndInstallKey, wipeMeetingDataAndRekey } from '../../src/storage/bootstrap';
import { DB_NAME, closeDB, getAll, openDB } from '../../src/storage/db';
import {
  chunksAudioMs,
  formatDuration,
  getAllConversations,
  getAudioChunk,
  getSession,
  putSession,
  saveAudioChunk,
  saveDiarization,
  saveSessionSnapshot,
  saveTranscriptionResult,
  toConversation,
  updateConversationName,
  setTranscriptionStatus,
  type SessionRecord,
} from '../../src/storage/records';

function coreKeyStore(initial: string | null = null) {
  fakeCore.on('delete_all_session_logs', { deleted: 0, failed: 0 });
  return fakeCore.keyStore(initial);
}

async function newKey(): Promise<void> {
  coreKeyStore();
  expect(await loadAndInstallKey()).toEqual({ kind: 'ready' });
}

function session(id: string, extra: Partial<SessionRecord> = {}): SessionRecord {
  return { sessionId: id, startTime: 1_700_000_000_000, state: 'stopped', chunks: [], metadata: { name: id }, ...extra };
}

const seg = (id: string, text = id) => ({ id, start: 0, end: 1, text });

// Raw access that bypasses the storage layer: what an earlier version wrote.
async function rawPut(store: string, value: unknown): Promise<void> {
  const db = await openDB();
  await new Promise<void>((resolve, reject) => {
    const tx = db.transaction(store, 'readwrite');
    tx.objectStore(store).put(value);
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  });
}

describe('database schema', () => {
  it('opens a version-5 database with two stores: adds the four missing ones and keeps the records', async () => {
    await new Promise<void>((resolve) => {
      const request = indexedDB.open(DB_NAME, 5);
      request.onupgradeneeded = () => {
        const db = request.result;
        db.createObjectStore('sessions', { keyPath: 'sessionId' }).createIndex('startTime', 'startTime');
        db.createObjectStore('chunks', { keyPath: 'chunkId' });
        const tx = request.transaction!;
        tx.objectStore('sessions').put({ sessionId: 'session-1', startTime: 1 });
        tx.objectStore('chunks').put({ chunkId: 'session-1-chunk-0' });
      };
      request.onsuccess = () => {
        request.result.close();
        resolve();
      };
    });
    const db = await openDB();
    expect(db.version).toBe(7);
    expect([...db.objectStoreNames].sort()).toEqual(['audioData', 'chunks', 'modelIndex', 'sessions', 'transcripts', 'users']);
    // Existing stores are not changed: the old index set stays as it was.
    expect([...db.transaction('sessions').objectStore('sessions').indexNames]).toEqual(['startTime']);
    expect(await getAll('sessions')).toEqual([{ sessionId: 'session-1', startTime: 1 }]);
    expect(await getAll('chunks')).toEqual([{ chunkId: 'session-1-chunk-0' }]);
    closeDB();
  });
});

describe('envelopes', () => {
  it('refuses 27 bytes before decrypting and opens a 28-byte envelope of empty plaintext', async () => {
    await newKey();
    await expect(decryptBytes(new Uint8Array(MIN_ENVELOPE_BYTES - 1))).rejects.toThrow(TOO_SHORT_TEXT);
    const empty = await encryptBytes(new Uint8Array(0));
    expect(empty.byteLength).toBe(28);
    expect((await decryptBytes(empty)).byteLength).toBe(0);
    // A changed byte fails the tag.
    const tampered = new Uint8Array(empty.slice(0));
    tampered[20] ^= 1;
    await expect(decryptBytes(tampered)).rejects.toBeTruthy();
  });

  it('puts every listed field into the envelope, and an all-undefined record still gets one', async () => {
    await newKey();
    const full = Object.fromEntries(ENCRYPTED_FIELDS.map((f) => [f, `v-${f}`]));
    const sealed = await encryptSessionRecord({ sessionId: 's', startTime: 5, ...full });
    expect(Object.keys(sealed).sort()).toEqual(['_enc', '_encPayload', 'sessionId', 'startTime']);
    expect(await decryptSessionRecord(sealed)).toEqual({ sessionId: 's', startTime: 5, ...full });
    const bare = await encryptSessionRecord({ sessionId: 's', transcriptionError: undefined });
    expect(await decryptSessionRecord(bare)).toEqual({ sessionId: 's' });
  });

  it('keeps samples exact through the audio store, for a view into a larger buffer too', async () => {
    await newKey();
    const big = new Int16Array([9, 9, 1, -32768, 32767, 9]);
    await saveAudioChunk({ chunkId: 'session-7-chunk-3', int16Data: big.subarray(2, 5), sampleRate: 16000, startTime: 10, endTime: 35 });
    const back = await getAudioChunk('session-7-chunk-3');
    expect(Array.from(back!.int16Data)).toEqual([1, -32768, 32767]);
    expect(await getAll('chunks')).toEqual([
      { chunkId: 'session-7-chunk-3', sessionId: 'session-7', startTime: 10, endTime: 35, duration: 25, sampleRate: 16000, samples: 3 },
    ]);
  });
});

describe('key bootstrap', () => {
  it('two concurrent bootstraps on a clean machine store exactly one key', async () => {
    const core = coreKeyStore();
    const outcomes = await Promise.all([loadAndInstallKey(), loadAndInstallKey()]);
    expect(outcomes).toEqual([{ kind: 'ready' }, { kind: 'ready' }]);
    expect(fakeCore.called('store_idb_encryption_key')).toHaveLength(1);
    expect(Buffer.from(core.key!, 'base64')).toHaveLength(32);
  });

  it.each([
    ['an encrypted audio record and no key', 'IDB-sleutel bestaat niet', { kind: 'locked', reason: 'key-missing-encrypted-data' }],
    [
      'a key the core cannot unprotect',
      'IDB-sleutel laden mislukt: bad tag',
      { kind: 'locked', reason: 'key-unprotect-failed', detail: 'IDB-sleutel laden mislukt: bad tag' },
    ],
  ])('locks on %s and writes nothing', async (_name, failure, outcome) => {
    await rawPut('audioData', { chunkId: 'c', sampleRate: 16000, startTime: 0, endTime: 1, _enc: 1, _encInt16: new ArrayBuffer(40) });
    await rawPut('sessions', { sessionId: 'plain', startTime: 1, metadata: { name: 'x' } });
    fakeCore.fail('get_idb_encryption_key', failure).on('store_idb_encryption_key', null);
    expect(await loadAndInstallKey()).toEqual(outcome);
    expect(fakeCore.called('store_idb_encryption_key')).toEqual([]);
    expect(hasIdbKey()).toBe(false);
    expect(await getAll('sessions')).toEqual([{ sessionId: 'plain', startTime: 1, metadata: { name: 'x' } }]);
    // The locked outcome stays for later calls of this page life.
    expect(await loadAndInstallKey()).toEqual(outcome);
    expect(fakeCore.called('get_idb_encryption_key')).toHaveLength(1);
  });

  it.each([
    ['31 bytes', Buffer.alloc(31, 7).toString('base64'), 'Unexpected IDB key length: 31 (expected 32)'],
    ['text that is not base64', 'no*base64', 'not valid base64'],
  ])('fails on a stored key of %s without touching the data, and tries again next time', async (_n, key, text) => {
    await rawPut('sessions', { sessionId: 'plain', startTime: 1 });
    coreKeyStore(key);
    await expect(loadAndInstallKey()).rejects.toThrow(text);
    expect(await getAll('sessions')).toEqual([{ sessionId: 'plain', startTime: 1 }]);
    await expect(loadAndInstallKey()).rejects.toThrow(text);
    expect(fakeCore.called('get_idb_encryption_key')).toHaveLength(2);
  });

  it('encrypts the plain records of an earlier version once the new key is stored', async () => {
    await rawPut('sessions', session('session-1', { transcript: [seg('a', 'geheim')] }));
    await rawPut('audioData', { chunkId: 'session-1-chunk-0', sampleRate: 16000, startTime: 0, endTime: 1, int16Data: new Int16Array([5, -5]) });
    await newKey();
    const [stored] = await getAll<Record<string, unknown>>('sessions');
    expect(stored._enc).toBe(1);
    expect(stored.transcript).toBeUndefined();
    expect((await getAll<Record<string, unknown>>('audioData'))[0]._enc).toBe(1);
    expect((await getSession('session-1'))!.transcript).toEqual([seg('a', 'geheim')]);
    expect(Array.from((await getAudioChunk('session-1-chunk-0'))!.int16Data)).toEqual([5, -5]);
  });

  // A start after a pass that sealed everything does not read the store
  // again; data an earlier version left without the mark is still sealed.
  it.each([
    ['a store sealed by an earlier start', '1', false],
    ['an earlier version\'s store (no mark)', null, true],
    ['a mark of another value', 'ja', true],
  ])('with %s the plain record left in it is sealed: %s', async (_name, mark, sealed) => {
    coreKeyStore();
    expect(await loadAndInstallKey()).toEqual({ kind: 'ready' });
    expect(localStorage.getItem(ALL_SEALED_KEY)).toBe('1');
    forgetKey();
    if (mark === null) localStorage.removeItem(ALL_SEALED_KEY);
    else localStorage.setItem(ALL_SEALED_KEY, mark);
    await rawPut('audioData', { chunkId: 'session-1-chunk-0', sampleRate: 16000, startTime: 0, endTime: 1, int16Data: new Int16Array([5, -5]) });
    expect(await loadAndInstallKey()).toEqual({ kind: 'ready' });
    expect((await getAll<Record<string, unknown>>('audioData'))[0]._enc === 1).toBe(sealed);
    expect(localStorage.getItem(ALL_SEALED_KEY)).toBe('1');
    expect(Array.from((await getAudioChunk('session-1-chunk-0'))!.int16Data)).toEqual([5, -5]);
  });

  it('a sealing pass that fails leaves the mark unset, so the next start seals again', async () => {
    coreKeyStore();
    // An earlier version's record the pass cannot seal (its samples are missing).
    await rawPut('audioData', { chunkId: 'session-1-chunk-0', sampleRate: 16000, startTime: 0, endTime: 1 });
    await expect(loadAndInstallKey()).rejects.toThrow();
    expect(localStorage.getItem(ALL_SEALED_KEY)).toBeNull();
  });

  it('records written after the mark are sealed, and a wipe leaves the mark', async () => {
    await newKey();
    await saveAudioChunk({ chunkId: 'session-2-chunk-0', int16Data: new Int16Array([1, 2]), sampleRate: 16000, startTime: 0, endTime: 1 });
    await putSession(session('session-2'));
    expect((await getAll<Record<string, unknown>>('audioData')).map((r) => r._enc)).toEqual([1]);
    expect((await getAll<Record<string, unknown>>('sessions')).map((r) => r._enc)).toEqual([1]);
    localStorage.removeItem(ALL_SEALED_KEY);
    await wipeMeetingDataAndRekey();
    expect(localStorage.getItem(ALL_SEALED_KEY)).toBe('1');
  });

  it('a wipe that fails while storing the new key finishes when run again', async () => {
    await newKey();
    await putSession(session('session-1'));
    fakeCore.fail('store_idb_encryption_key', 'IDB-sleutel opslaan mislukt: schijf vol');
    await expect(wipeMeetingDataAndRekey()).rejects.toBe('IDB-sleutel opslaan mislukt: schijf vol');
    expect(hasIdbKey()).toBe(false);
    expect(await getAll('sessions')).toEqual([]);
    const core = coreKeyStore();
    await wipeMeetingDataAndRekey();
    expect(hasIdbKey()).toBe(true);
    expect(core.key).not.toBeNull();
  });

  it('a different key cannot be installed over the current one', async () => {
    await newKey();
    const other = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    expect(() => installIdbKey(other)).toThrow('A different IDB encryption key is already installed');
    forgetKey();
    installIdbKey(other);
  });
});

describe('record operations', () => {
  it.each([
    ['an empty transcript: commits', [] as ReturnType<typeof seg>[], false],
    ['a transcript: stages the new one and keeps it', [seg('old')], true],
  ])('saveTranscriptionResult on %s', async (_n, before, staged) => {
    await newKey();
    await putSession(session('s', { transcript: before, pendingTranscript: [seg('older')] }));
    expect(await saveTranscriptionResult('s', [seg('new')])).toEqual({ staged });
    const r = (await getSession('s'))!;
    const stored = [{ ...seg('new'), startSec: 0, endSec: 1 }];
    if (staged) {
      expect(r.transcript).toEqual(before);
      expect(r.pendingTranscript).toEqual(stored);
    } else {
      expect(r.transcript).toEqual(stored);
      expect(r.pendingTranscript).toBeUndefined();
      expect(r.transcriptGeneratedAt).toBeTypeOf('number');
    }
  });

  it.each([
    [false, { pendingExpectedSpeakers: { value: 3 } }, {}],
    [true, { expectedSpeakers: 3, summaryOutdated: true }, { pendingExpectedSpeakers: undefined }],
  ])('saveDiarization with commitStaged %s', async (commitStaged, present, absent) => {
    await newKey();
    await putSession(
      session('s', {
        transcript: [seg('a')],
        pendingTranscript: [seg('b')],
        pendingExpectedSpeakers: { value: 3 },
        backendSummary: { summary: 'x' },
      }),
    );
    await saveDiarization('s', { transcript: [seg('c')], speakerMap: { '0': 'Anna' }, numSpeakers: 1 }, { commitStaged });
    const r = (await getSession('s'))!;
    expect(r).toMatchObject({ transcript: [seg('c')], speakerMap: { '0': 'Anna' }, speakerEditsManual: false, ...present });
    expect(r.pendingTranscript).toBeUndefined();
    for (const key of Object.keys(absent)) expect(r[key]).toBeUndefined();
    if (!commitStaged) expect(r.summaryOutdated).toBeUndefined();
  });

  it('saveSessionSnapshot keeps what the live object lacks and never writes the staged fields', async () => {
    await newKey();
    await putSession(session('s', { pendingTranscript: [seg('staged')], meetingSummary: { generatedAt: 'x', results: [] } }));
    const live = session('s', { totalDuration: 50_000, summaryOutdated: true }) as SessionRecord;
    await saveSessionSnapshot(live);
    const r = (await getSession('s'))!;
    expect(r.pendingTranscript).toEqual([seg('staged')]);
    expect(r.meetingSummary).toEqual({ generatedAt: 'x', results: [] });
    expect(r.totalDuration).toBe(50_000);
    expect(r.summaryOutdated).toBeUndefined();
    expect(live.lastUpdate).toBeTypeOf('number');
  });

  it('changes of one meeting from two screens at once both survive', async () => {
    await newKey();
    await putSession(session('s'));
    await Promise.all([updateConversationName('s', 'Teamoverleg'), setTranscriptionStatus('s', true, 'Mislukt')]);
    const r = (await getSession('s'))!;
    expect(r.metadata?.name).toBe('Teamoverleg');
    expect(r).toMatchObject({ transcribing: true, transcriptionError: 'Mislukt' });
  });

  it('fails a change of an unknown meeting with "Session not found"', async () => {
    await newKey();
    await expect(updateConversationName('session-9', 'x')).rejects.toThrow('Session not found: session-9');
  });

  it('lists the readable meetings when one record cannot be decrypted, leaving that record in place', async () => {
    await newKey();
    await putSession(session('session-1'));
    const broken = { sessionId: 'session-2', startTime: 2, state: 'stopped', _enc: 1, _encPayload: new ArrayBuffer(40) };
    await rawPut('sessions', broken);
    expect((await getAllConversations()).map((c) => c.id)).toEqual(['session-1']);
    expect((await getAll<Record<string, unknown>>('sessions')).map((r) => r.sessionId)).toEqual(['session-1', 'session-2']);
  });

  it.each([
    ['no chunks', [], 0, '0s'],
    ['25 s chunks at 16 kHz and a short last one: 6:26', [...Array(15).fill({ samples: 400_000, sampleRate: 16000 }), { samples: 176_000, sampleRate: 16000 }], 386_000, '6m 26s'],
    ['a chunk at 48 kHz, one without a rate (16 kHz)', [{ samples: 48_000, sampleRate: 48000 }, { samples: 16_000 }], 2000, '2s'],
    ['broken counts add nothing', [{ samples: Number.NaN, sampleRate: 16000 }, { samples: -5, sampleRate: 16000 }, { samples: 32_000, sampleRate: 0 }], 2000, '2s'],
  ])('the stored audio of %s plays %d ms (%s)', (_n, chunks, ms, text) => {
    expect(chunksAudioMs(chunks as { samples: number; sampleRate: number }[])).toBe(ms);
    expect(formatDuration(chunksAudioMs(chunks as { samples: number; sampleRate: number }[]))).toBe(text);
  });

  it.each([
    ['an empty name and a thirtieth of February', { metadata: { name: '' }, recordedOn: '2024-02-30' }, 'Naamloze opname', /^14 november 2023 • \d\d:\d\d$/],
    ['a valid recording date', { recordedOn: '2024-03-05' }, 's', /^5 maart 2024$/],
  ])('shows a meeting with %s', (_n, extra, name, date) => {
    const c = toConversation(session('s', { ...extra, totalDuration: 3_725_000 }));
    expect(c.name).toBe(name);
    expect(c.date).toMatch(date);
    expect(c.duration).toBe('1h 2m');
  });
});
