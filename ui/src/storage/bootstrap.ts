// The key bootstrap after every sign-in: fetch the page's storage key from
// the core (or make one, have the core store it, and only then use it),
// install it, and encrypt any plain records earlier versions left.

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import {
  clearIdbKey,
  encryptAudioRecord,
  hasIdbKey,
  installIdbKey,
  isEncryptedAudio,
  isEncryptedSession,
  type PlainAudio,
} from './crypto';
import { clear, findFirst, nextBatch, put } from './db';
import { putSession, type SessionRecord } from './records';
import { readKey, writeKey } from '../ui/localStore';
import { wipeAllSessionLogsWithRetry } from './sessionLogs';

export type IdbLockedReason = 'key-missing-encrypted-data' | 'key-unprotect-failed';
export type IdbBootstrapOutcome =
  | { kind: 'ready' }
  | { kind: 'locked'; reason: IdbLockedReason; detail?: string };

export const KEY_MISSING_MARK = 'IDB-sleutel bestaat niet';
export const MIGRATION_BEFORE_KEY_TEXT = '[idb-bootstrap] runIdbMigration called before key was installed';
// Set once a migration pass has sealed every record. Every record written
// since goes through the sealing writers, so a start that finds it skips the
// pass, which reads every stored record (all audio included) and would make
// each start slower with every stored hour. Without it (a first start, or
// data an earlier version left) the pass runs as before.
export const ALL_SEALED_KEY = 'idbAllSealed';
const KEY_BYTES = 32;
// Records read per step of the migration; bounds what is held in memory
// (a step of audio is at most this many 25-second chunks).
const MIGRATION_BATCH = 16;

function base64ToBytes(text: string): Uint8Array {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0)
    throw new Error('[idb-bootstrap] IDB key is not valid base64');
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

export async function importIdbKey(base64: string): Promise<CryptoKey> {
  const raw = base64ToBytes(base64);
  try {
    if (raw.length !== KEY_BYTES)
      throw new Error(`[idb-bootstrap] Unexpected IDB key length: ${raw.length} (expected ${KEY_BYTES})`);
    return await crypto.subtle.importKey('raw', raw as BufferSource, { name: 'AES-GCM' }, false, [
      'encrypt',
      'decrypt',
    ]);
  } finally {
    raw.fill(0);
  }
}

export async function generateAndStoreIdbKey(): Promise<CryptoKey> {
  let raw: Uint8Array | null = null;
  try {
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    raw = new Uint8Array(await crypto.subtle.exportKey('raw', key));
    const base64 = bytesToBase64(raw);
    await invoke('store_idb_encryption_key', { rawKeyBase64: base64 });
    return await importIdbKey(base64);
  } finally {
    raw?.fill(0);
  }
}

// Raw record tests: no key needed, and they stop at the first hit.
export async function hasEncryptedData(): Promise<boolean> {
  return (await findFirst('sessions', isEncryptedSession)) || (await findFirst('audioData', isEncryptedAudio));
}

export async function hasAnyStoredData(): Promise<boolean> {
  return (await findFirst('sessions', () => true)) || (await findFirst('audioData', () => true));
}

export async function runIdbMigration(): Promise<void> {
  if (!hasIdbKey()) throw new Error(MIGRATION_BEFORE_KEY_TEXT);
  let after: IDBValidKey | undefined;
  for (;;) {
    const batch: { values: SessionRecord[]; lastKey: IDBValidKey | undefined } = await nextBatch<SessionRecord>('sessions', after, MIGRATION_BATCH, (v) => !isEncryptedSession(v));
    for (const record of batch.values) await putSession(record);
    if (batch.values.length < MIGRATION_BATCH) break;
    after = batch.lastKey;
  }
  after = undefined;
  for (;;) {
    const batch: { values: PlainAudio[]; lastKey: IDBValidKey | undefined } = await nextBatch<PlainAudio>('audioData', after, MIGRATION_BATCH, (v) => !isEncryptedAudio(v));
    for (const record of batch.values) await put('audioData', await encryptAudioRecord(record));
    if (batch.values.length < MIGRATION_BATCH) break;
    after = batch.lastKey;
  }
}

export function allSealed(): boolean {
  return readKey(ALL_SEALED_KEY) === '1';
}

function markAllSealed(): void {
  try {
    writeKey(ALL_SEALED_KEY, '1');
  } catch (error) {
    // Only costs the next start another pass.
    logger.warn('IDB', 'Could not record the sealed store', { error: errorText(error) });
  }
}

// Seals what an earlier version left in the clear, unless that was done.
async function sealStoredData(): Promise<void> {
  if (allSealed()) return;
  if (await hasAnyStoredData()) await runIdbMigration();
  markAllSealed();
}

async function bootstrap(): Promise<IdbBootstrapOutcome> {
  if (hasIdbKey()) return { kind: 'ready' };
  let stored: string;
  try {
    stored = await invoke<string>('get_idb_encryption_key');
  } catch (failure) {
    const text = errorText(failure);
    if (!text.includes(KEY_MISSING_MARK)) return { kind: 'locked', reason: 'key-unprotect-failed', detail: text };
    if (await hasEncryptedData()) return { kind: 'locked', reason: 'key-missing-encrypted-data' };
    const key = await generateAndStoreIdbKey();
    installIdbKey(key);
    await sealStoredData();
    return { kind: 'ready' };
  }
  installIdbKey(await importIdbKey(stored));
  await sealStoredData();
  return { kind: 'ready' };
}

let attempt: Promise<IdbBootstrapOutcome> | null = null;

// One shared attempt: concurrent callers wait for the same one, and its
// outcome is kept (a locked outcome until the wipe or a reload). An attempt
// that fails is forgotten, so the next call starts anew.
export function loadAndInstallKey(): Promise<IdbBootstrapOutcome> {
  if (hasIdbKey()) return Promise.resolve({ kind: 'ready' });
  if (!attempt) {
    const current = bootstrap();
    attempt = current;
    current.catch(() => {
      if (attempt === current) attempt = null;
    });
  }
  return attempt;
}

// Empties the key slot and forgets the shared attempt and its outcome.
export function forgetKey(): void {
  clearIdbKey();
  attempt = null;
}

// The one way out of the locked state, and the settings' wipe. What is
// cleared stays cleared when a later step fails; running it again goes on
// from an empty database.
export async function wipeMeetingDataAndRekey(): Promise<void> {
  forgetKey();
  await wipeAllSessionLogsWithRetry();
  for (const store of ['sessions', 'chunks', 'audioData', 'transcripts'] as const) await clear(store);
  installIdbKey(await generateAndStoreIdbKey());
  markAllSealed();
  logger.info('IDB', 'Meeting data wiped, new key installed');
}
