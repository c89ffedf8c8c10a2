// Audio file import: the file goes to the core in 8 MiB pieces, the core
// decodes it to 16 kHz mono 16-bit PCM, and the page reads the PCM back in
// 25 s slices that are stored exactly like recorded chunks. Only one piece
// and one slice are held at a time.

import { invoke, sliceBody, type RawBody } from '../lib/bridge';
import { logger } from '../lib/logger';
import type { PlainAudio } from '../storage/crypto';
import { deleteKeys } from '../storage/db';
import { MAKE_ROOM_TEXT } from '../storage/heldAudio';
import { saveAudioChunk, saveSessionSnapshot, type SessionRecord } from '../storage/records';

const TAG = 'AudioIngest';
export const PIECE_BYTES = 8 * 1024 * 1024;
export const SLICE_SAMPLES = 25 * 16000;
// Slices written to the store side by side during an import.
export const STORES_IN_FLIGHT = 4;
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
  /** Bytes the page's store may still take, or null when the engine does not say. */
  storageRoom: () => Promise<number | null>;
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
  storageRoom: () => storageRoom(),
  now: Date.now,
};

export interface UploadOptions {
  recordedOn?: string;
}

/** Thrown with a Dutch text the form shows as it is. */
export class ImportError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ImportError';
  }
}

// A stored slice takes its samples plus the seal's bytes, the chunk record
// and the store's own bookkeeping; this covers them with room to spare.
const STORED_BYTES_PER_SAMPLE_BYTE = 1.1;
const STORE_MARGIN_BYTES = 16 * 1024 * 1024;

export function storedBytesFor(samples: number): number {
  return Math.ceil(samples * 2 * STORED_BYTES_PER_SAMPLE_BYTE) + STORE_MARGIN_BYTES;
}

/** A size in Dutch notation ("850 MB", "1,4 GB"), rounded up or down. */
export function dutchSize(bytes: number, round: 'up' | 'down'): string {
  const step = round === 'up' ? Math.ceil : Math.floor;
  const mb = bytes / (1024 * 1024);
  const decimal = (n: number) => (step(n * 10) / 10).toFixed(1).replace('.', ',');
  if (mb < 10) return `${decimal(mb)} MB`;
  if (mb < 1024) return `${step(mb)} MB`;
  return `${decimal(mb / 1024)} GB`;
}

const WHAT_TO_DO = `${MAKE_ROOM_TEXT} Probeer het daarna opnieuw.`;

export function noRoomText(needed: number, room: number): string {
  return `Er is niet genoeg opslagruimte om deze opname te importeren: nodig is ongeveer ${dutchSize(needed, 'up')}, vrij is ${dutchSize(room, 'down')}. ${WHAT_TO_DO}`;
}

/** Said when the core stopped a decode at the store's room, which it was told. */
export function noRoomLeftText(room: number): string {
  return `Er is niet genoeg opslagruimte om deze opname te importeren: vrij is ${dutchSize(room, 'down')}, en de opname is groter. ${WHAT_TO_DO}`;
}

// The core's refusals of a decode that went past a bound; any other refusal
// stays as the core gave it.
export const DECODE_NO_ROOM = 'Er is niet genoeg opslagruimte om deze opname te importeren.';
export const DECODE_TOO_LONG =
  'Deze opname is langer dan 8 uur en kan daarom niet worden geïmporteerd. Knip de opname in delen van hoogstens 8 uur en importeer die apart.';

/** The most samples a store with `room` bytes free can take (storedBytesFor inverted). */
export function samplesFitting(room: number): number {
  let most = Math.max(0, Math.floor((room - STORE_MARGIN_BYTES) / (2 * STORED_BYTES_PER_SAMPLE_BYTE)));
  // The division's rounding, set right by a step or two.
  while (storedBytesFor(most + 1) <= room) most++;
  while (most > 0 && storedBytesFor(most) > room) most--;
  return most;
}

export const STORE_FULL_TEXT = `De audio kon niet worden opgeslagen, omdat de opslag vol is. Er is niets van deze import bewaard. ${WHAT_TO_DO}`;
export const STORE_FAILED_TEXT = 'De audio kon niet worden opgeslagen. Er is niets van deze import bewaard; probeer het opnieuw.';

function isStoreFull(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  const text = String((error as { message?: unknown } | null)?.message ?? error);
  return name === 'QuotaExceededError' || /quota|not enough space|no space|disk full|schijf vol/i.test(text);
}

/** How much the page's store may still take, when the engine says so. */
export async function storageRoom(): Promise<number | null> {
  try {
    const estimate = await navigator.storage?.estimate?.();
    if (!estimate || typeof estimate.quota !== 'number' || typeof estimate.usage !== 'number') return null;
    return Math.max(0, estimate.quota - estimate.usage);
  } catch {
    return null;
  }
}

/**
 * The 16 kHz mono samples a WAV file decodes to, read from its header; null
 * for other formats or a header that does not say (the check then waits for
 * the decoder's count).
 */
export async function wavDecodedSamples(file: Blob): Promise<number | null> {
  const head = new DataView(await file.slice(0, Math.min(file.size, 64 * 1024)).arrayBuffer());
  const tag = (at: number) => String.fromCharCode(head.getUint8(at), head.getUint8(at + 1), head.getUint8(at + 2), head.getUint8(at + 3));
  if (head.byteLength < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let blockAlign = 0;
  let rate = 0;
  for (let at = 12; at + 8 <= head.byteLength; ) {
    const size = head.getUint32(at + 4, true);
    if (tag(at) === 'fmt ' && at + 16 <= head.byteLength) {
      rate = head.getUint32(at + 12, true);
      blockAlign = head.getUint16(at + 20, true);
    } else if (tag(at) === 'data') {
      if (!rate || !blockAlign) return null;
      // A streamed WAV may leave its size unset: then the file's rest counts.
      const dataBytes = size === 0 || size === 0xffffffff ? file.size - at - 8 : Math.min(size, file.size - at - 8);
      return Math.ceil((Math.floor(dataBytes / blockAlign) * 16000) / rate);
    }
    at += 8 + size + (size % 2);
  }
  return null;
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
  // Refuses, before any work, an import the store has no room for.
  const checkRoom = async (samples: number) => {
    const room = await deps.storageRoom();
    const needed = storedBytesFor(samples);
    if (room !== null && room < needed) {
      logger.warn(TAG, 'Not enough room for the import', { needed, room });
      throw new ImportError(noRoomText(needed, room));
    }
  };
  try {
    onProgress('Bestand laden...');
    const expected = await wavDecodedSamples(file).catch(() => null);
    if (expected !== null) await checkRoom(expected);
    // The next piece is made ready while this one is on its way to the
    // core: the file's slice itself where the transport sends it so, else
    // its bytes, read meanwhile; two pieces at most are held.
    const readPiece = (at: number): Promise<RawBody> => sliceBody(file.slice(at, Math.min(file.size, at + PIECE_BYTES)));
    let nextPiece = file.size > 0 ? readPiece(0) : null;
    for (let at = 0; nextPiece; at += PIECE_BYTES) {
      const piece = await nextPiece;
      const end = Math.min(file.size, at + PIECE_BYTES);
      nextPiece = end < file.size ? readPiece(end) : null;
      nextPiece?.catch(() => {});
      await deps.invoke('ingest_decode_add_chunk', piece, { headers: { 'ingest-id': ingestId, ext } });
      onProgress(`Bestand laden... ${Math.round((end / file.size) * 100)}%`);
    }

    onProgress('Audio decoderen...');
    // The core stops a decode past what the store can take, so that a small
    // file of hours of silence fills no disk before the check below.
    const room = await deps.storageRoom();
    const decoded = await deps
      .invoke<{ sampleCount: number; durationMs: number }>('ingest_decode_finish', {
        ingestId,
        ext,
        ...(room !== null && { maxSamples: samplesFitting(room) }),
      })
      .catch((reason: unknown) => {
        if (reason === DECODE_NO_ROOM && room !== null) throw new ImportError(noRoomLeftText(room));
        if (reason === DECODE_TOO_LONG) throw new ImportError(DECODE_TOO_LONG);
        throw reason;
      });
    const sampleCount = Number(decoded?.sampleCount) || 0;
    await checkRoom(sampleCount);

    onProgress('Audio opslaan...');
    const total = Math.max(1, Math.ceil(sampleCount / SLICE_SAMPLES));
    let done = 0;
    // A few slices are stored side by side while the next is asked for, so
    // the core's answers, the encryption and the store's writes overlap; at
    // most STORES_IN_FLIGHT + 1 slices are held at a time.
    const readSlice = (offset: number) =>
      deps.invoke<ArrayBuffer>('read_pcm_slice', {
        ingestId,
        offsetSamples: offset,
        lenSamples: Math.min(SLICE_SAMPLES, sampleCount - offset),
      });
    const saving = new Set<Promise<void>>();
    let failure: { error: unknown } | null = null;
    let next = sampleCount > 0 ? readSlice(0) : null;
    // Every started write settles before the outcome is known, so a failed
    // import leaves none running behind its clean-up.
    const settleWrites = () => Promise.allSettled([...saving]);
    try {
      for (let offset = 0, index = 0; next && !failure; offset += SLICE_SAMPLES, index++) {
        const bytes = await next;
        next = offset + SLICE_SAMPLES < sampleCount ? readSlice(offset + SLICE_SAMPLES) : null;
        // A failed store leaves no read to fail unheard.
        next?.catch(() => {});
        const int16Data = littleEndianSamples(bytes);
        const chunkId = `${ingestId}-chunk-${index}`;
        stored.push(chunkId);
        const save = deps
          .saveAudioChunk({
            chunkId,
            int16Data,
            sampleRate: 16000,
            startTime: (offset / 16000) * 1000,
            endTime: ((offset + int16Data.length) / 16000) * 1000,
          })
          .then(
            () => onProgress(`Chunks opslaan... ${++done}/${total}`),
            (error: unknown) => void (failure ??= { error }),
          )
          .finally(() => saving.delete(save));
        saving.add(save);
        if (saving.size >= STORES_IN_FLIGHT) await Promise.race(saving);
      }
    } finally {
      await settleWrites();
    }
    if (failure) throw storeFailure((failure as { error: unknown }).error);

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
    await deps.saveSessionSnapshot(record).catch((error: unknown) => {
      throw storeFailure(error);
    });
    finished = true;
    logger.debug(TAG, 'Streaming upload complete', { slices: stored.length, durationMs: record.totalDuration });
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

// The store's own error is English and technical: the log keeps it, the
// user reads what happened and what to do.
function storeFailure(error: unknown): ImportError {
  logger.error(TAG, 'Storing the import failed', { error: String((error as { message?: unknown } | null)?.message ?? error) });
  return new ImportError(isStoreFull(error) ? STORE_FULL_TEXT : STORE_FAILED_TEXT);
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
