// The core's diagnostic logs of each meeting. A deletion the core cannot do
// right now is remembered in browser storage (by the log key, never the
// meeting id) and retried at every start until the core confirms it.

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { readKey, removeKey, writeKey } from '../ui/localStore';

const TAG = 'SessionLogs';
export const PENDING_HASHES_KEY = 'pendingLogDeletionHashes';
export const PENDING_WIPE_KEY = 'pendingLogWipe';

const HASH = /^[0-9a-f]{64}$/;

// The key under which the core files a meeting's logs: the id limited to
// letters, digits, "_" and "-" (at most 64), a block id cut back to its
// meeting, then SHA-256 as lower-case hex.
export async function sessionLogHash(sessionId: string): Promise<string> {
  let key = sessionId.replace(/[^A-Za-z0-9_-]/g, '').slice(0, 64);
  const block = key.indexOf('-bl6-chunk');
  if (block >= 0) key = key.slice(0, block);
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(key));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Anything that is not a JSON list of 64 lower-case hex digits reads as no
// entry at all; repeats are dropped.
export function readPendingHashes(): string[] {
  const text = readKey(PENDING_HASHES_KEY);
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  for (const entry of value) if (typeof entry === 'string' && HASH.test(entry)) seen.add(entry);
  return [...seen];
}

function writePendingHashes(hashes: string[]): void {
  if (hashes.length === 0) removeKey(PENDING_HASHES_KEY);
  else writeKey(PENDING_HASHES_KEY, JSON.stringify(hashes));
}

function addPendingHash(hash: string): void {
  const hashes = readPendingHashes();
  if (!hashes.includes(hash)) hashes.push(hash);
  writePendingHashes(hashes);
}

function removePendingHash(hash: string): void {
  writePendingHashes(readPendingHashes().filter((h) => h !== hash));
}

export async function deleteSessionLogsWithRetry(sessionId: string): Promise<void> {
  try {
    await invoke('delete_session_logs', { sessionId });
    return;
  } catch (error) {
    logger.warn(TAG, 'Session log cleanup failed, retry at next start', { error: errorText(error) });
  }
  let hash: string;
  try {
    hash = await sessionLogHash(sessionId);
  } catch (error) {
    logger.warn(TAG, 'Could not compute the log cleanup retry', { error: errorText(error) });
    return;
  }
  try {
    addPendingHash(hash);
  } catch (error) {
    logger.warn(TAG, 'Could not update the log cleanup retry queue', { error: errorText(error) });
  }
}

export async function wipeAllSessionLogsWithRetry(): Promise<void> {
  let ok = false;
  try {
    await invoke('delete_all_session_logs');
    ok = true;
  } catch (error) {
    logger.warn(TAG, 'Log wipe failed, retry at next start', { error: errorText(error) });
  }
  try {
    if (ok) removeKey(PENDING_WIPE_KEY);
    else writeKey(PENDING_WIPE_KEY, '1');
  } catch (error) {
    logger.warn(TAG, 'Could not update the log wipe retry flag', { error: errorText(error) });
  }
}

export async function cleanupExpiredLogs(retentionDays: number): Promise<void> {
  await invoke('cleanup_expired_logs', { retentionDays });
}

export async function retryPendingLogDeletions(): Promise<void> {
  if (readKey(PENDING_WIPE_KEY) !== null) await wipeAllSessionLogsWithRetry();
  for (const hash of readPendingHashes()) {
    try {
      await invoke('delete_session_logs_by_hash', { hash });
    } catch {
      continue; // kept for the next start
    }
    try {
      removePendingHash(hash);
    } catch (error) {
      logger.warn(TAG, 'Could not update the log cleanup retry queue', { error: errorText(error) });
    }
  }
}
