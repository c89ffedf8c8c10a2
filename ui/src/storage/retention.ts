// Meetings leaving the machine: deletion of one meeting or its audio, of an
// unfinished recording, and the retention period applied at start.

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { readKey } from '../ui/localStore';
import { deleteKeys } from './db';
import {
  getAllSessions,
  getSession,
  getSessionChunks,
  serialised,
  sessionNotFound,
  writeSessionRecord,
} from './records';
import { heldWrites } from './heldAudio';
import { cleanupExpiredLogs, deleteSessionLogsWithRetry } from './sessionLogs';

const TAG = 'IDB';
export const RETENTION_KEY = 'dataRetentionDays';
const DAY_MS = 86_400_000;

export async function deleteConversation(id: string): Promise<void> {
  // A meeting the store never took lives only in memory, and goes with it.
  const held = heldWrites.record(id) !== undefined;
  heldWrites.forget(id);
  await deleteSessionLogsWithRetry(id);
  await serialised(id, async () => {
    const record = await getSession(id);
    if (!record && !held) throw sessionNotFound(id);
    const chunkIds = (await getSessionChunks(id)).map((c) => c.chunkId);
    logger.debug(TAG, 'deleteConversation: Deleting', { id, chunks: chunkIds.length });
    await deleteKeys('audioData', chunkIds);
    await deleteKeys('chunks', chunkIds);
    await deleteKeys('transcripts', [id]);
    await deleteKeys('sessions', [id]);
    logger.debug(TAG, 'deleteConversation: Deleted completely', { id });
  });
}

export async function deleteConversationAudio(id: string): Promise<void> {
  heldWrites.forget(id, 'audio');
  await serialised(id, async () => {
    const record = await getSession(id);
    if (!record) throw sessionNotFound(id);
    const chunkIds = (await getSessionChunks(id)).map((c) => c.chunkId);
    logger.debug(TAG, 'deleteConversationAudio: Deleting chunks', { id, count: chunkIds.length });
    await deleteKeys('audioData', chunkIds);
    await deleteKeys('chunks', chunkIds);
    const now = Date.now();
    await writeSessionRecord({ ...record, audioDeletedAt: now, lastUpdate: now });
    logger.debug(TAG, 'deleteConversationAudio: Deleted audio, marked as deleted', { id });
  });
}

export async function deleteIncompleteRecording(id: string): Promise<void> {
  heldWrites.forget(id);
  await serialised(id, async () => {
    const chunkIds = (await getSessionChunks(id)).map((c) => c.chunkId);
    if (chunkIds.length > 0) {
      await deleteKeys('audioData', chunkIds);
      await deleteKeys('chunks', chunkIds);
    }
    await deleteKeys('sessions', [id]);
    logger.debug(TAG, 'deleteIncompleteRecording: Deleted', { sessionId: id, chunks: chunkIds.length });
  });
}

// The stored retention in days, or null when none applies: a missing key, or
// a value whose leading digits do not make a number above 0 ("abc", "-5").
export function retentionDays(): number | null | 'missing' {
  const text = readKey(RETENTION_KEY);
  if (text === null) return 'missing';
  const days = parseInt(text, 10);
  return Number.isFinite(days) && days > 0 ? days : null;
}

export async function cleanupExpiredSessions(now: number = Date.now()): Promise<number> {
  const days = retentionDays();
  if (days === 'missing') {
    logger.info(TAG, 'cleanupExpiredSessions: No retention policy set, skipping');
    return 0;
  }
  if (days === null) {
    logger.info(TAG, 'cleanupExpiredSessions: Invalid retention setting, skipping');
    return 0;
  }
  try {
    const cutoff = now - days * DAY_MS;
    logger.info(TAG, 'cleanupExpiredSessions', { retentionDays: days, cutoff: new Date(cutoff).toISOString() });
    const expired = (await getAllSessions({ skipUndecryptable: true })).filter(
      (s) => typeof s.startTime === 'number' && s.startTime < cutoff,
    );
    if (expired.length === 0) {
      logger.info(TAG, 'cleanupExpiredSessions: No expired sessions found');
      return 0;
    }
    logger.info(TAG, 'cleanupExpiredSessions: Found expired sessions, deleting', { count: expired.length });
    let deleted = 0;
    for (const session of expired) {
      try {
        await deleteConversation(session.sessionId);
        deleted++;
      } catch (error) {
        logger.error(TAG, 'cleanupExpiredSessions: Failed to delete session', {
          sessionId: session.sessionId,
          error: errorText(error),
        });
      }
    }
    logger.info(TAG, 'cleanupExpiredSessions: Deleted expired sessions', { deleted, total: expired.length });
    return deleted;
  } finally {
    try {
      await cleanupExpiredLogs(days);
    } catch (error) {
      logger.warn(TAG, 'cleanupExpiredSessions: Log retention cleanup failed', { error: errorText(error) });
    }
  }
}
