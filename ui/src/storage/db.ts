// The page's IndexedDB database and its generic operations. One connection
// per page life, opened on first use and kept. The upgrade only adds stores
// that are missing; it never changes or moves what an earlier version left.

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';

export const DB_NAME = 'scribolant-db';
export const DB_VERSION = 7;

export type StoreName = 'sessions' | 'chunks' | 'audioData' | 'transcripts' | 'modelIndex' | 'users';

const SCHEMA: { name: StoreName; keyPath: string; indexes: string[] }[] = [
  { name: 'sessions', keyPath: 'sessionId', indexes: ['startTime', 'state'] },
  { name: 'chunks', keyPath: 'chunkId', indexes: ['sessionId', 'startTime'] },
  { name: 'audioData', keyPath: 'chunkId', indexes: [] },
  { name: 'transcripts', keyPath: 'sessionId', indexes: ['startTime'] },
  { name: 'modelIndex', keyPath: 'id', indexes: [] },
  { name: 'users', keyPath: 'email', indexes: ['createdAt'] },
];

const TAG = 'IDB';
let cached: IDBDatabase | null = null;

export function openDB(): Promise<IDBDatabase> {
  if (cached) return Promise.resolve(cached);
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = indexedDB.open(DB_NAME, DB_VERSION);
    } catch (error) {
      logger.error(TAG, 'Failed to open database', { error: errorText(error) });
      reject(error);
      return;
    }
    request.onupgradeneeded = () => {
      logger.info(TAG, 'Upgrading database schema...');
      const db = request.result;
      for (const store of SCHEMA) {
        if (db.objectStoreNames.contains(store.name)) continue;
        const created = db.createObjectStore(store.name, { keyPath: store.keyPath });
        for (const index of store.indexes) created.createIndex(index, index, { unique: false });
      }
      logger.info(TAG, 'Database schema upgraded');
    };
    request.onsuccess = () => {
      cached = request.result;
      logger.info(TAG, 'Database opened successfully');
      resolve(request.result);
    };
    request.onerror = () => {
      logger.error(TAG, 'Failed to open database', { error: errorText(request.error) });
      reject(request.error);
    };
  });
}

// Forgets the cached connection (tests that delete the database).
export function closeDB(): void {
  cached?.close();
  cached = null;
}

function requestOf<T>(request: IDBRequest<T>, failure: string): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => {
      logger.error(TAG, failure, { error: errorText(request.error) });
      reject(request.error);
    };
  });
}

// Resolves when the transaction has committed.
export function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    // The engine may leave the transaction's own error unset when a request
    // failed (a full store); the failed request then says why.
    tx.onerror = (event) => reject(tx.error ?? (event.target as IDBRequest | null)?.error ?? new Error('Transaction failed'));
    tx.onabort = (event) => reject(tx.error ?? (event.target as IDBRequest | null)?.error ?? new Error('Transaction aborted'));
  });
}

export async function put(store: StoreName, value: unknown): Promise<void> {
  const db = await openDB();
  const tx = db.transaction(store, 'readwrite');
  await requestOf(tx.objectStore(store).put(value), `Failed to put in ${store}`);
  await done(tx);
}

// Writes records of several stores in one transaction: all of them, or none
// when one is refused (a full store leaves no half-written chunk behind).
export async function putAll(records: [StoreName, unknown][]): Promise<void> {
  const db = await openDB();
  const tx = db.transaction([...new Set(records.map(([store]) => store))], 'readwrite');
  for (const [store, value] of records) tx.objectStore(store).put(value);
  await done(tx);
}

export async function get<T = unknown>(store: StoreName, key: IDBValidKey): Promise<T | undefined> {
  const db = await openDB();
  return requestOf(db.transaction(store).objectStore(store).get(key), `Failed to get from ${store}`) as Promise<
    T | undefined
  >;
}

// Which of `keys` the store holds, read in one transaction without loading
// the values.
export async function presentKeys(store: StoreName, keys: IDBValidKey[]): Promise<Set<IDBValidKey>> {
  const db = await openDB();
  const objects = db.transaction(store).objectStore(store);
  const found = await Promise.all(keys.map((key) => requestOf(objects.getKey(key), `Failed to look up in ${store}`)));
  return new Set(found.filter((key): key is IDBValidKey => key !== undefined));
}

export async function getAll<T = unknown>(store: StoreName): Promise<T[]> {
  const db = await openDB();
  return requestOf(db.transaction(store).objectStore(store).getAll(), `Failed to getAll from ${store}`) as Promise<T[]>;
}

export async function del(store: StoreName, key: IDBValidKey): Promise<void> {
  const db = await openDB();
  const tx = db.transaction(store, 'readwrite');
  await requestOf(tx.objectStore(store).delete(key), `Failed to delete from ${store}`);
  await done(tx);
}

export async function clear(store: StoreName): Promise<void> {
  const db = await openDB();
  const tx = db.transaction(store, 'readwrite');
  await requestOf(tx.objectStore(store).clear(), `Failed to clear ${store}`);
  await done(tx);
  logger.info(TAG, `Cleared store: ${store}`);
}

// Deletes the given keys of one store in one transaction.
export async function deleteKeys(store: StoreName, keys: IDBValidKey[]): Promise<void> {
  const db = await openDB();
  const tx = db.transaction(store, 'readwrite');
  const os = tx.objectStore(store);
  for (const key of keys) os.delete(key);
  await done(tx);
}

// Walks a store in key order and stops at the first record `test` accepts;
// only one record is held at a time, so a store of audio is never loaded whole.
export async function findFirst(store: StoreName, test: (value: unknown) => boolean): Promise<boolean> {
  const db = await openDB();
  return new Promise((resolve, reject) => {
    const request = db.transaction(store).objectStore(store).openCursor();
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor) return resolve(false);
      if (test(cursor.value)) return resolve(true);
      cursor.continue();
    };
    request.onerror = () => reject(request.error);
  });
}

// Up to `limit` records after `after` (exclusive) that `keep` accepts, in key
// order, with the last key seen: the step of a walk in batches whose work
// between the steps is asynchronous (a transaction cannot stay open across it).
export async function nextBatch<T>(
  store: StoreName,
  after: IDBValidKey | undefined,
  limit: number,
  keep: (value: unknown) => boolean,
): Promise<{ values: T[]; lastKey: IDBValidKey | undefined }> {
  const db = await openDB();
  return new Promise((resolve, reject) => {
    const range = after === undefined ? undefined : IDBKeyRange.lowerBound(after, true);
    const request = db.transaction(store).objectStore(store).openCursor(range);
    const values: T[] = [];
    let lastKey: IDBValidKey | undefined;
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor) return resolve({ values, lastKey });
      lastKey = cursor.primaryKey;
      if (keep(cursor.value)) values.push(cursor.value as T);
      if (values.length >= limit) return resolve({ values, lastKey });
      cursor.continue();
    };
    request.onerror = () => reject(request.error);
  });
}

export async function getAllFromIndex<T>(store: StoreName, index: string, key: IDBValidKey): Promise<T[]> {
  const db = await openDB();
  return requestOf(
    db.transaction(store).objectStore(store).index(index).getAll(key),
    `Failed to getAll from ${store}`,
  ) as Promise<T[]>;
}
