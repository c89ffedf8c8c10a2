// Audio file import: the file goes to the core in 8 MiB pieces, the core
// decodes it to 16 kHz mono 16-bit PCM, and the page reads the PCM back in
// 25 s slices that are stored exactly like recorded chunks. Only one piece
// and one slice are held at a time.

import { invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import type { PlainAudio } from '../storage/crypto';
import { deleteKeys } from '../storage/db';
import { saveAudioChunk, saveSessionSnapshot, type SessionRecord } from '../storage/records';

const TAG = 'AudioIngest';
export const PIECE_BYTES = 8 * 1024 * 1024;
export const SLICE_SAMPLES = 25 * 16000;
export const ACCEPTED_TYPES = '.mp3,.wav,.wave,.m4a,.mp4,.aac,.ogg,.oga,.flac';

/** The extension the core is told: after the last ".", lower-cased; "bin" when empty. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  const ext = (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
  return ext === '' ? 'bin' : ext;
}

/** The file name without its last extension. */
export function titleFromFileName(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? name : name.slice(0, dot);
}

export interface IngestDeps {
  invoke: typeof invoke;
  saveAudioChunk: (chunk: PlainAudio) => Promise<void>;
  saveSessionSnapshot: (record: SessionRecord) => Promise<void>;
  /** Removes what a failed import stored: audio records first, then chunk records. */
  discardChunks: (chunkIds: string[]) => Promise<void>;
  now: () => number;
}

const defaultDeps: IngestDeps = {
  invoke,
  saveAudioChunk,
  saveSessionSnapshot,
  discardChunks: async (ids) => {
    await deleteKeys('audioData', ids);
    await deleteKeys('chunks', ids);
  },
  now: Date.now,
};

export interface UploadOptions {
  recordedOn?: string;
}

export async function uploadAudioFile(
  file: Blob & { name: string },
  title: string,
  onProgress: (text: string) => void,
  options: UploadOptions = {},
  deps: IngestDeps = defaultDeps,
): Promise<string> {
  const ingestId = `session-${deps.now()}`;
  const ext = fileExtension(file.name);
  const stored: string[] = [];
  let finished = false;
  try {
    onProgress('Bestand laden...');
    for (let at = 0; at < file.size; at += PIECE_BYTES) {
      const end = Math.min(file.size, at + PIECE_BYTES);
      // The file's own slice goes as the body: its bytes are never copied
      // into the page.
      await deps.invoke('ingest_decode_add_chunk', file.slice(at, end), { headers: { 'ingest-id': ingestId, ext } });
      onProgress(`Bestand laden... ${Math.round((end / file.size) * 100)}%`);
    }

    onProgress('Audio decoderen...');
    const decoded = await deps.invoke<{ sampleCount: number; durationMs: number }>('ingest_decode_finish', { ingestId, ext });
    const sampleCount = Number(decoded?.sampleCount) || 0;

    onProgress('Audio opslaan...');
    const total = Math.max(1, Math.ceil(sampleCount / SLICE_SAMPLES));
    let index = 0;
    // The next slice is asked for while this one is stored, so the core's
    // answer and the page's encryption and storage overlap; two slices at most
    // are held at a time.
    const readSlice = (offset: number) =>
      deps.invoke<ArrayBuffer>('read_pcm_slice', {
        ingestId,
        offsetSamples: offset,
        lenSamples: Math.min(SLICE_SAMPLES, sampleCount - offset),
      });
    let next = sampleCount > 0 ? readSlice(0) : null;
    for (let offset = 0; next; offset += SLICE_SAMPLES) {
      const bytes = await next;
      next = offset + SLICE_SAMPLES < sampleCount ? readSlice(offset + SLICE_SAMPLES) : null;
      // A failed store leaves no read to fail unheard.
      next?.catch(() => {});
      const int16Data = littleEndianSamples(bytes);
      const chunkId = `${ingestId}-chunk-${index}`;
      stored.push(chunkId);
      await deps.saveAudioChunk({
        chunkId,
        int16Data,
        sampleRate: 16000,
        startTime: (offset / 16000) * 1000,
        endTime: ((offset + int16Data.length) / 16000) * 1000,
      });
      index++;
      onProgress(`Chunks opslaan... ${index}/${total}`);
    }

    const now = deps.now();
    const record: SessionRecord = {
      sessionId: ingestId,
      startTime: now,
      lastUpdate: now,
      state: 'stopped',
      chunks: [],
      totalDuration: (sampleCount / 16000) * 1000,
      metadata: { name: title },
    };
    if (options.recordedOn) record.recordedOn = options.recordedOn;
    await deps.saveSessionSnapshot(record);
    finished = true;
    logger.debug(TAG, 'Streaming upload complete', { slices: index, durationMs: record.totalDuration });
    return ingestId;
  } finally {
    if (!finished && stored.length > 0) {
      // Slices of a failed import would belong to no meeting: no list,
      // retention or deletion would ever reach them.
      await deps.discardChunks(stored).catch((error: unknown) =>
        logger.error(TAG, 'Failed to remove the slices of a failed import', { error: String(error) }),
      );
    }
    await deps.invoke('ingest_cleanup', { ingestId }).catch(() => {});
  }
}

// The answer's bytes as samples. The samples are little-endian and so is
// every engine the page runs on, so the answer is used as it is (a trailing
// odd byte is no whole sample); only bytes at an odd offset, which a sample
// view cannot start at, are copied.
function littleEndianSamples(bytes: ArrayBuffer | Uint8Array): Int16Array {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const whole = view.byteLength >> 1;
  if (view.byteOffset % 2 === 0) return new Int16Array(view.buffer, view.byteOffset, whole);
  return new Int16Array(view.slice(0, whole * 2).buffer);
}
