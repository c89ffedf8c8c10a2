// Backup and restore of the page's meetings through the core: the export
// streams the meetings and their audio chunk by chunk into the core's
// encrypted archive; the import writes what the core decrypted back into
// the browser storage, never replacing a meeting that already exists.

import { InFlight, inOrderAhead } from '../lib/ahead';
import { errorText, invoke } from '../lib/bridge';
import { getAll, putAll } from '../storage/db';
import { encryptAudioRecord } from '../storage/crypto';
import {
  getAllSessions,
  getAudioChunk,
  getSession,
  getSessionChunks,
  putSession,
  sessionIdOfChunk,
  type ChunkRecord,
  type SessionRecord,
} from '../storage/records';
import { getVersionInfo } from '../update/updateCheck';
import { audioFragmentsText, conversationsText, decimalText } from '../ui/numbers';
import type { BackupProgress, BackupStage } from './store';

export type ProgressCallback = (progress: BackupProgress) => void;

export class BackupImportCancelledError extends Error {
  constructor() {
    super('Import geannuleerd');
    this.name = 'BackupImportCancelledError';
  }
}

export interface ImportSummary {
  imported: number;
  skipped: number;
  audioRestored: number;
  wordListsRestored: boolean;
  skippedIds: string[];
}

export interface StorageEstimate {
  totalSessions: number;
  totalAudioChunks: number;
  estimatedSessionsBytes: number;
  estimatedAudioBytes: number;
  estimatedTotalBytes: number;
}

interface ImportResult {
  manifest: unknown;
  sessions: string[];
  audio_chunks: { chunk_id: string; byte_len: number }[];
  chunks_metadata: string | null;
  word_lists_restored: boolean;
}

// Audio records read ahead of the one being sent or stored, and requests
// to the core under way at once.
const READS_AHEAD = 3;
const SENDS_IN_FLIGHT = 3;
const STORES_IN_FLIGHT = 3;

function report(callback: ProgressCallback, stage: BackupStage, current: number, total: number, message: string): void {
  callback({ stage, current, total, message });
}

function hasTranscript(record: SessionRecord): boolean {
  return Array.isArray(record.transcript) && record.transcript.length > 0;
}

// Without audio a meeting without transcript would arrive as nothing.
export async function listExportableSessions(
  includeAudio: boolean,
): Promise<{ exportable: SessionRecord[]; skippedNoTranscript: number }> {
  const all = await getAllSessions();
  const exportable = includeAudio ? all : all.filter(hasTranscript);
  return { exportable, skippedNoTranscript: all.length - exportable.length };
}

export async function exportBackup(
  includeAudio: boolean,
  password: string,
  onProgress: ProgressCallback,
): Promise<string | null> {
  try {
    report(onProgress, 'preparing', 0, 0, 'Gesprekken ophalen...');
    const { exportable } = await listExportableSessions(includeAudio);
    const { version } = await getVersionInfo();
    const manifest = {
      version: 1,
      created_at: new Date().toISOString(),
      app_version: version,
      include_audio: includeAudio,
      session_count: exportable.length,
    };
    const sessionsJson = exportable.map((record) => JSON.stringify(record));
    const chunks: ChunkRecord[] = [];
    if (includeAudio)
      for (const record of exportable)
        if (record.audioDeletedAt === undefined) chunks.push(...(await getSessionChunks(record.sessionId)));

    const n = sessionsJson.length;
    report(onProgress, 'sessions', 0, n, `${conversationsText(n)} voorbereiden...`);
    await invoke('backup_start', {
      manifestJson: JSON.stringify(manifest),
      sessionsJson,
      chunksMetadataJson: includeAudio ? JSON.stringify(chunks) : null,
    });

    if (includeAudio) {
      const k = chunks.length;
      report(onProgress, 'audio', 0, k, `${audioFragmentsText(k)} exporteren...`);
      // The records are read a few ahead and sent with a few requests under
      // way, so that the store, the decryption and the core's writing
      // overlap instead of taking turns.
      const sending = new InFlight(SENDS_IN_FLIGHT);
      let m = 0;
      let shown = 0;
      for await (const [chunk, audio] of inOrderAhead(chunks, READS_AHEAD, (c) => getAudioChunk(c.chunkId))) {
        const done = ++m;
        if (!audio) continue;
        const samples = audio.int16Data;
        const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
        const sent = invoke('backup_add_audio', bytes, { headers: { 'chunk-id': chunk.chunkId } }).then(() => {
          shown = Math.max(shown, done);
          report(onProgress, 'audio', shown, k, `Audiofragment ${shown}/${k}...`);
        });
        await sending.add(sent);
      }
      await sending.drain();
    }

    report(onProgress, 'finishing', 0, 0, 'Back-up versleutelen en afronden...');
    const path = await invoke<string | null>('backup_finish', { password });
    if (path) report(onProgress, 'done', 0, 0, `Back-up opgeslagen: ${path}`);
    return path;
  } catch (failure) {
    await invoke('backup_cancel').catch(() => {});
    report(onProgress, 'error', 0, 0, `Fout: ${errorText(failure)}`);
    throw failure;
  }
}

export function pickBackupFile(): Promise<number | null> {
  return invoke<number | null>('backup_import_pick');
}

export async function cancelBackupImport(operationId: number): Promise<void> {
  await invoke('backup_import_cancel', { operationId }).catch(() => {});
}

let abandoned: Promise<void> | null = null;

// Clears an import an earlier page load left in the core, once per page life.
export function abandonBackupImportOnce(): Promise<void> {
  abandoned ??= invoke('backup_import_abandon').then(
    () => undefined,
    () => undefined,
  );
  return abandoned;
}

function chunkMap(text: string | null): Map<string, Record<string, unknown>> | null {
  if (!text) return null;
  let list: unknown;
  try {
    list = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(list)) return null;
  const map = new Map<string, Record<string, unknown>>();
  for (const element of list)
    if (element && typeof element === 'object') map.set(String((element as Record<string, unknown>).chunkId), element);
  return map;
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

// A session text the storage can hold: a JSON object with a text id. Any
// other text (not JSON, a list, no id) is passed over.
function parseSession(text: string): SessionRecord | null {
  try {
    const value: unknown = JSON.parse(text);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
    const id = (value as Record<string, unknown>).sessionId;
    return typeof id === 'string' && id !== '' ? (value as SessionRecord) : null;
  } catch {
    return null;
  }
}

export async function importBackup(
  password: string,
  operationId: number,
  onProgress: ProgressCallback,
  options: { isCancelled: () => boolean },
): Promise<ImportSummary> {
  report(onProgress, 'preparing', 0, 0, 'Back-up openen...');
  const result = await invoke<ImportResult>('backup_import_start', { operationId, password });
  try {
    const metadata = chunkMap(result.chunks_metadata);
    const skippedIds: string[] = [];
    const stored: SessionRecord[] = [];
    const withAudio = new Set<string>();

    const n = result.sessions.length;
    report(onProgress, 'sessions', 0, n, `Gesprekken herstellen... 0/${n}`);
    for (let j = 0; j < n; j++) {
      if (options.isCancelled()) throw new BackupImportCancelledError();
      const record = parseSession(result.sessions[j]);
      if (!record) continue;
      if (await getSession(record.sessionId)) {
        skippedIds.push(record.sessionId);
        continue;
      }
      await putSession(record);
      stored.push(record);
      report(onProgress, 'sessions', j + 1, n, `Gesprekken herstellen... ${j + 1}/${n}`);
    }

    const skipped = new Set(skippedIds);
    const v = result.audio_chunks.length;
    let audioRestored = 0;
    if (v > 0) report(onProgress, 'audio', 0, v, `Audio herstellen... 0/${v}`);
    // What each listed chunk needs: nothing (no whole samples), nothing but
    // a note (a kept meeting has it already), or its bytes, asked of the
    // core a few chunks ahead while the one before is stored; none is asked
    // for once the import is cancelled.
    type Plan = { sessionId: string; bytes: ArrayBuffer | null } | null;
    const plan = async ({ chunk_id: chunkId, byte_len: byteLen }: ImportResult['audio_chunks'][number]): Promise<Plan> => {
      if (byteLen === 0 || byteLen % 2 !== 0) return null;
      const meta = metadata?.get(chunkId);
      const sessionId = typeof meta?.sessionId === 'string' ? meta.sessionId : sessionIdOfChunk(chunkId);
      if (skipped.has(sessionId) && (await getAudioChunk(chunkId))) return { sessionId, bytes: null };
      return { sessionId, bytes: await invoke<ArrayBuffer>('backup_import_read_audio', { operationId, chunkId }) };
    };
    const notCancelled = () => !options.isCancelled();
    // A few chunks are encrypted and stored side by side; every one started
    // settles before the import goes on past a failure or a cancel.
    const storing = new InFlight(STORES_IN_FLIGHT);
    let shown = 0;
    try {
      let j = -1;
      for await (const [{ chunk_id: chunkId }, planned] of inOrderAhead(result.audio_chunks, READS_AHEAD, plan, notCancelled)) {
        j++;
        if (options.isCancelled()) throw new BackupImportCancelledError();
        if (!planned) continue;
        const { sessionId, bytes } = planned;
        if (!bytes) {
          withAudio.add(sessionId);
          continue;
        }
        const meta = metadata?.get(chunkId);
        const samples = new Int16Array(bytes, 0, bytes.byteLength >> 1);
        if (samples.length === 0) continue;
        const startTime = numberOr(meta?.startTime, 0);
        const endTime = numberOr(meta?.endTime, 0);
        const sampleRate = numberOr(meta?.sampleRate, 16000);
        const chunk: ChunkRecord = {
          chunkId,
          sessionId,
          startTime,
          endTime,
          duration: numberOr(meta?.duration, 0),
          sampleRate,
          samples: numberOr(meta?.samples, samples.length),
        };
        const done = j + 1;
        const store = async () => {
          // Both records in one transaction: the store commits once a chunk.
          await putAll([
            ['chunks', chunk],
            ['audioData', await encryptAudioRecord({ chunkId, int16Data: samples, sampleRate, startTime, endTime })],
          ]);
          audioRestored++;
          withAudio.add(sessionId);
          shown = Math.max(shown, done);
          report(onProgress, 'audio', shown, v, `Audio herstellen... ${shown}/${v}`);
        };
        await storing.add(store());
      }
    } finally {
      await storing.drain().catch(() => {});
    }
    await storing.drain();

    const now = Date.now();
    for (const id of skipped) {
      if (!withAudio.has(id)) continue;
      const record = await getSession(id);
      if (!record?.importedWithoutAudio) continue;
      const { audioDeletedAt: _deleted, importedWithoutAudio: _imported, ...rest } = record;
      await putSession({ ...rest, lastUpdate: now } as SessionRecord);
    }
    for (const record of stored)
      if (record.audioDeletedAt === undefined && !withAudio.has(record.sessionId))
        await putSession({ ...record, audioDeletedAt: now, importedWithoutAudio: true });

    report(onProgress, 'done', 0, 0, `Import voltooid: ${conversationsText(stored.length)} geïmporteerd`);
    return {
      imported: stored.length,
      skipped: skippedIds.length,
      audioRestored,
      wordListsRestored: result.word_lists_restored === true,
      skippedIds,
    };
  } finally {
    report(onProgress, 'finishing', 0, 0, 'Afronden...');
    await invoke('backup_import_finish', { operationId }).catch(() => {});
  }
}

export async function getBackupStorageEstimate(): Promise<StorageEstimate> {
  const sessions = await getAllSessions();
  const chunks = await getAll<ChunkRecord>('chunks');
  const estimatedSessionsBytes = sessions.reduce((sum, record) => sum + 2 * JSON.stringify(record).length, 0);
  const estimatedAudioBytes = chunks.reduce((sum, chunk) => sum + 2 * (Number(chunk.samples) || 0), 0);
  return {
    totalSessions: sessions.length,
    totalAudioChunks: chunks.length,
    estimatedSessionsBytes,
    estimatedAudioBytes,
    estimatedTotalBytes: estimatedSessionsBytes + estimatedAudioBytes,
  };
}

export function formatStorageSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${decimalText(bytes / (1024 * 1024), 1)} MB`;
  return `${decimalText(bytes / (1024 * 1024 * 1024), 1)} GB`;
}
