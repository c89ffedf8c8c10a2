// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { describe, expect, it } from 'vitest';

import { fakeCore } from './fakeCore';
import { getAll } from '../../src/storage/db';
import { getSession, putSession, saveAudioChunk, type SessionRecord } from '../../src/storage/records';
import { cleanupExpiredSessions, deleteConversation, deleteConversationAudio } from '../../src/storage/retention';
import {
  PENDING_HASHES_KEY,
  PENDING_WIPE_KEY,
  deleteSessionLogsWithRetry,
  readPendingHashes,
  retryPendingLogDeletions,
  sessionLogHash,
} from '../../src/storage/sessionLogs';

const here = dirname(fileURLToPath(import.meta.url));
const DAY = 86_400_000;
const NOW = Date.UTC(2025, 5, 1, 12);

async function meeting(id: string, ageDays: number, extra: Partial<SessionRecord> = {}): Promise<void> {
  const startTime = NOW - ageDays * DAY;
  await putSession({ sessionId: id, startTime, state: 'stopped', chunks: [], metadata: { name: id }, ...extra });
  await saveAudioChunk({ chunkId: `${id}-chunk-0`, int16Data: new Int16Array(4), sampleRate: 16000, startTime, endTime: startTime + 25_000 });
}

const ids = async (store: 'sessions' | 'chunks' | 'audioData') =>
  (await getAll<Record<string, string>>(store)).map((r) => (store === 'sessions' ? r.sessionId : r.chunkId)).sort();

describe('session-log key', () => {
  const vectors = readFileSync(join(here, '../../../tests/fixtures/session_log_hash/vectors.tsv'), 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => line.split('\t') as [string, string]);

  it.each(vectors)('of %j matches the shared vector', async (id, hash) => {
    expect(await sessionLogHash(id)).toBe(hash);
  });
});

describe('retention at start', () => {
  it.each([
    ['missing', null, ['a-31', 'b-29'], false],
    ['"0"', '0', ['a-31', 'b-29'], false],
    ['"abc"', 'abc', ['a-31', 'b-29'], false],
    ['"-5"', '-5', ['a-31', 'b-29'], false],
    ['"30"', '30', ['b-29'], true],
    ['"30 dagen" (leading digits count)', '30 dagen', ['b-29'], true],
  ])('with dataRetentionDays %s', async (_n, value, kept, logsCleaned) => {
    await withKey();
    fakeCore.on('delete_session_logs', { deleted: 1, failed: 0 }).on('cleanup_expired_logs', { deleted: 0, failed: 0 });
    await meeting('a-31', 31);
    await meeting('b-29', 29);
    if (value !== null) localStorage.setItem('dataRetentionDays', value);
    expect(await cleanupExpiredSessions(NOW)).toBe(2 - kept.length);
    expect(await ids('sessions')).toEqual(kept);
    expect(await ids('chunks')).toEqual(kept.map((k) => `${k}-chunk-0`));
    expect(await ids('audioData')).toEqual(kept.map((k) => `${k}-chunk-0`));
    expect(fakeCore.called('cleanup_expired_logs')).toEqual(logsCleaned ? [{ retentionDays: 30 }] : []);
    if (logsCleaned) expect(fakeCore.called('delete_session_logs')).toEqual([{ sessionId: 'a-31' }]);
  });

  it('skips an undecryptable expired record (left in place) and still deletes the others', async () => {
    await withKey();
    fakeCore.on('delete_session_logs', null).on('cleanup_expired_logs', null);
    await meeting('a-40', 40);
    const { openDB } = await import('../../src/storage/db');
    const db = await openDB();
    await new Promise((resolve) => {
      const tx = db.transaction('sessions', 'readwrite');
      tx.objectStore('sessions').put({ sessionId: 'broken', startTime: NOW - 90 * DAY, _enc: 1, _encPayload: new ArrayBuffer(30) });
      tx.oncomplete = resolve;
    });
    localStorage.setItem('dataRetentionDays', '30');
    expect(await cleanupExpiredSessions(NOW)).toBe(1);
    expect(await ids('sessions')).toEqual(['broken']);
    expect(fakeCore.called('cleanup_expired_logs')).toHaveLength(1);
  });
});

describe('deletion of one meeting', () => {
  it('asks for an unknown meeting\'s logs first, then fails with "Session not found"', async () => {
    await withKey();
    fakeCore.on('delete_session_logs', null);
    await expect(deleteConversation('session-404')).rejects.toThrow('Session not found: session-404');
    expect(fakeCore.called('delete_session_logs')).toEqual([{ sessionId: 'session-404' }]);
  });

  it('deleting only the audio keeps transcript and logs and marks the meeting', async () => {
    await withKey();
    await meeting('m', 1, { transcript: [{ id: '1', start: 0, end: 1, text: 'hallo' }] });
    await deleteConversationAudio('m');
    expect(await ids('audioData')).toEqual([]);
    expect(await ids('chunks')).toEqual([]);
    const r = (await getSession('m'))!;
    expect(r.transcript).toHaveLength(1);
    expect(r.audioDeletedAt).toBeTypeOf('number');
    expect(fakeCore.calls.filter((c) => c.command.includes('session_logs'))).toEqual([]);
  });
});

describe('log deletion retry memory', () => {
  const h = (c: string) => c.repeat(64);

  it('remembers a failed deletion once, by key, and the next start removes it when the core confirms', async () => {
    await withKey();
    fakeCore.fail('delete_session_logs', 'logs dir unavailable');
    await meeting('session-5', 1);
    await deleteConversation('session-5');
    await deleteSessionLogsWithRetry('session-5-bl6-chunk-2');
    const key = await sessionLogHash('session-5');
    expect(await ids('sessions')).toEqual([]);
    expect(JSON.parse(localStorage.getItem(PENDING_HASHES_KEY)!)).toEqual([key]);

    fakeCore.fail('delete_session_logs_by_hash', 'registry lock unavailable');
    await retryPendingLogDeletions();
    expect(readPendingHashes()).toEqual([key]);

    fakeCore.on('delete_session_logs_by_hash', { deleted: 2, failed: 0 });
    await retryPendingLogDeletions();
    expect(fakeCore.called('delete_session_logs_by_hash').at(-1)).toEqual({ hash: key });
    expect(localStorage.getItem(PENDING_HASHES_KEY)).toBeNull();
  });

  it.each([
    ['not JSON', 'nonsense', []],
    ['not a list', '{"a":1}', []],
    ['upper case, short, numbers and repeats', JSON.stringify([h('A'), 'abc', 7, h('a'), h('a')]), [h('a')]],
  ])('reads a list that is %s as its valid entries only, and leaves the stored text alone', async (_n, stored, valid) => {
    localStorage.setItem(PENDING_HASHES_KEY, stored);
    expect(readPendingHashes()).toEqual(valid);
    fakeCore.fail('delete_session_logs_by_hash', 'registry not writable');
    await retryPendingLogDeletions();
    expect(fakeCore.called('delete_session_logs_by_hash')).toEqual(valid.map((hash) => ({ hash })));
    expect(localStorage.getItem(PENDING_HASHES_KEY)).toBe(stored);
  });

  it('works off an owed wipe first and forgets it once the core confirms', async () => {
    localStorage.setItem(PENDING_WIPE_KEY, '1');
    fakeCore.fail('delete_all_session_logs', 'registry lock unavailable');
    await retryPendingLogDeletions();
    expect(localStorage.getItem(PENDING_WIPE_KEY)).toBe('1');
    fakeCore.on('delete_all_session_logs', { deleted: 0, failed: 0 });
    await retryPendingLogDeletions();
    expect(localStorage.getItem(PENDING_WIPE_KEY)).toBeNull();
  });
});
