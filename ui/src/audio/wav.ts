// A meeting's stored 25-second chunks turned back into one WAV: as a blob for
// playback and for the hand-off to the core, and streamed to a file of the
// user's choice in 4 MiB pieces.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

import { inOrderAhead } from '../lib/ahead';
import { invoke, transportSendsBlobs, type PiecedBody } from '../lib/bridge';
import { logger } from '../lib/logger';
import { readExportDefaultPath } from '../settings/exportFolder';
import type { PlainAudio } from '../storage/crypto';
import { getAudioChunk, getSessionChunks, type ChunkRecord } from '../storage/records';
import { startWavDigest } from './wavDigest';

export const DEFAULT_SAMPLE_RATE = 16000;
export const PIECE_BYTES = 4 * 1024 * 1024;
const GAP_MS = 500;

export function wavHeader(dataBytes: number, sampleRate: number): Uint8Array {
  const header = new Uint8Array(44);
  const view = new DataView(header.buffer);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) header[at + i] = s.charCodeAt(i);
  };
  text(0, 'RIFF');
  view.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, dataBytes, true);
  return header;
}

function chunkNumber(chunkId: string): string {
  const at = chunkId.lastIndexOf('-chunk-');
  return at < 0 ? chunkId : chunkId.slice(at + 7);
}

export function logGaps(tag: string, chunks: ChunkRecord[]): void {
  for (let i = 1; i < chunks.length; i++) {
    const gap = chunks[i].startTime - chunks[i - 1].endTime;
    if (gap > GAP_MS)
      logger.warn(tag, 'Gap detected between chunks', {
        from: chunkNumber(chunks[i - 1].chunkId),
        to: chunkNumber(chunks[i].chunkId),
        gapMs: gap,
      });
  }
}

export function lostSeconds(chunk: ChunkRecord): string {
  return (Math.max(0, chunk.samples) / (chunk.sampleRate || DEFAULT_SAMPLE_RATE)).toFixed(1);
}

function sampleBytes(samples: Int16Array): Uint8Array {
  return new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
}

// The chunks' audio records in order, each read (and decrypted) a few ahead
// of the caller, so that the storage and the decryption work while the caller
// hashes; at most `depth` + 1 are held at a time.
const READ_AHEAD = 4;
function readAhead(chunks: ChunkRecord[], depth = READ_AHEAD): AsyncGenerator<[ChunkRecord, PlainAudio | undefined]> {
  return inOrderAhead(chunks, depth, (chunk) => getAudioChunk(chunk.chunkId));
}

export interface SessionWav {
  blob: Blob;
  // SHA-256 of the blob's bytes, 64 lower-case hex digits.
  sha256: string;
  sampleRate: number;
  dataBytes: number;
}

const TAG = 'AudioPlayback';

async function sessionChunks(sessionId: string): Promise<ChunkRecord[]> {
  const chunks = await getSessionChunks(sessionId);
  if (chunks.length === 0) throw new Error('No audio chunks found for session');
  logGaps(TAG, chunks);
  return chunks;
}

interface HashedRecords {
  // SHA-256 of the header the chunk records promise and of the samples.
  digest: string;
  // The samples when kept, else empty.
  data: Blob;
  sampleRate: number;
  dataBytes: number;
  // Whether the samples are what the chunk records promise: else the digest
  // is not the WAV's, whose header differs.
  promised: boolean;
  // Bytes of each chunk's samples, 0 for a chunk without audio.
  lengths: number[];
}

// One pass over the records, hashed on the way (in a worker where the page
// has one) and gathered into a blob when `keep`: the samples are never
// copied into one buffer, and the page's heap holds a few decrypted chunks
// at a time.
async function hashRecords(chunks: ChunkRecord[], keep: boolean): Promise<HashedRecords> {
  // The digest covers the header first, so it starts from the header the
  // chunk records promise; a recording whose audio differs from that (a
  // missing record, another rate) is hashed again.
  const promisedBytes = chunks.reduce((sum, c) => sum + Math.max(0, c.samples) * 2, 0);
  const promisedRate = chunks[chunks.length - 1].sampleRate || DEFAULT_SAMPLE_RATE;
  const digest = startWavDigest();
  try {
    digest.hashOnly(wavHeader(promisedBytes, promisedRate));
    let sampleRate = DEFAULT_SAMPLE_RATE;
    let dataBytes = 0;
    let missing = 0;
    const lengths: number[] = [];
    for await (const [chunk, audio] of readAhead(chunks)) {
      if (!audio) {
        missing++;
        lengths.push(0);
        logger.warn(TAG, 'Missing chunk', { chunkId: chunk.chunkId, lostSeconds: lostSeconds(chunk) });
        continue;
      }
      if (audio.sampleRate) sampleRate = audio.sampleRate;
      const bytes = sampleBytes(audio.int16Data);
      dataBytes += bytes.byteLength;
      lengths.push(bytes.byteLength);
      await digest.add(bytes, keep);
    }
    if (missing > 0) logger.warn(TAG, 'Chunks missing from IndexedDB, audio will have gaps', { missing });
    if (dataBytes === 0) throw new Error('No PCM data could be loaded');
    const { digest: hex, data } = await digest.finish();
    const promised = dataBytes === promisedBytes && sampleRate === promisedRate;
    return { digest: hex, data, sampleRate, dataBytes, promised, lengths };
  } finally {
    digest.close();
  }
}

// The whole recording as a WAV blob with its digest.
export async function buildSessionWavWithDigest(sessionId: string): Promise<SessionWav> {
  const { digest, data, sampleRate, dataBytes, promised } = await hashRecords(await sessionChunks(sessionId), true);
  const header = wavHeader(dataBytes, sampleRate);
  const blob = new Blob([header as BlobPart, data], { type: 'audio/wav' });
  if (promised) return { blob, sha256: digest, sampleRate, dataBytes };
  const again = sha256.create();
  again.update(header);
  for (let at = 0; at < data.size; at += PIECE_BYTES)
    again.update(new Uint8Array(await data.slice(at, at + PIECE_BYTES).arrayBuffer()));
  return { blob, sha256: bytesToHex(again.digest()), sampleRate, dataBytes };
}

export async function buildSessionWav(sessionId: string): Promise<Blob> {
  return (await buildSessionWavWithDigest(sessionId)).blob;
}

// Pieces of the hand-off: each costs the window several hops between its
// processes, which a busy machine stretches far more than the copying; the
// core holds three of them at most.
export const HANDOFF_PIECE_BYTES = 6 * 1024 * 1024;

// The WAV in pieces of HANDOFF_PIECE_BYTES, its samples read from the records again
// a few ahead: each chunk gives as many bytes as it gave when hashed. One
// that cannot be read now, or reads otherwise, gives zeros of that length,
// so that the body keeps its size and the core's digest check refuses it at
// once instead of waiting for bytes that never come.
async function* wavPieces(header: Uint8Array, chunks: ChunkRecord[], lengths: number[]): AsyncGenerator<Uint8Array> {
  const wanted = chunks.map((chunk, i) => ({ chunk, length: lengths[i] })).filter((w) => w.length > 0);
  const read = async ({ chunk, length }: { chunk: ChunkRecord; length: number }): Promise<Uint8Array> => {
    const audio = await getAudioChunk(chunk.chunkId).catch((error: unknown) => {
      logger.warn(TAG, 'Chunk could not be read again for the hand-off', { chunkId: chunk.chunkId, error: String(error) });
      return undefined;
    });
    const bytes = audio ? sampleBytes(audio.int16Data) : new Uint8Array(0);
    if (bytes.byteLength === length) return bytes;
    const same = new Uint8Array(length);
    same.set(bytes.subarray(0, length));
    return same;
  };
  let piece = new Uint8Array(HANDOFF_PIECE_BYTES);
  piece.set(header);
  let filled = header.byteLength;
  for await (const [, samples] of inOrderAhead(wanted, READ_AHEAD, read)) {
    for (let bytes = samples; bytes.byteLength > 0; ) {
      const take = Math.min(HANDOFF_PIECE_BYTES - filled, bytes.byteLength);
      piece.set(bytes.subarray(0, take), filled);
      filled += take;
      bytes = bytes.subarray(take);
      if (filled === HANDOFF_PIECE_BYTES) {
        yield piece;
        piece = new Uint8Array(HANDOFF_PIECE_BYTES);
        filled = 0;
      }
    }
  }
  if (filled > 0) yield piece.subarray(0, filled);
}

// The records differ from what the chunk list promises (a record missing,
// longer or shorter, at another rate): the WAV the list promises cannot be
// made, and the one the records make is sent instead.
class RecordsDiffer extends Error {}

// Records read ahead while the pieces before them are sent: the store
// serves several at once about twice as fast as one at a time.
const SEND_AHEAD = 8;

// The WAV the chunk list promises, made as it is sent from one read of the
// records: each record's samples are copied into the pieces, then moved to
// the digest worker, whose digest goes after the body once the last piece
// is made. `differed()` says whether the records turned out otherwise.
function promisedWav(chunks: ChunkRecord[], dataBytes: number, sampleRate: number): PiecedBody & { differed(): boolean } {
  const header = wavHeader(dataBytes, sampleRate);
  const size = header.byteLength + dataBytes;
  let digest = '';
  let differed = false;
  async function* pieces(): AsyncGenerator<Uint8Array> {
    const hash = startWavDigest();
    try {
      hash.hashOnly(header);
      let piece = new Uint8Array(Math.min(HANDOFF_PIECE_BYTES, size));
      piece.set(header);
      let filled = header.byteLength;
      let sent = 0;  // bytes of the pieces already out
      let taken = 0;  // bytes of samples read
      let rate = DEFAULT_SAMPLE_RATE;
      for await (const [chunk, audio] of readAhead(chunks, SEND_AHEAD)) {
        if (!audio) throw new RecordsDiffer(`no audio for ${chunk.chunkId}`);
        if (audio.sampleRate) rate = audio.sampleRate;
        const samples = sampleBytes(audio.int16Data);
        if (taken + samples.byteLength > dataBytes) throw new RecordsDiffer(`more audio than promised at ${chunk.chunkId}`);
        taken += samples.byteLength;
        for (let bytes = samples; bytes.byteLength > 0; ) {
          // A full piece goes once more bytes follow it: the last one waits
          // for the digest.
          if (filled === piece.byteLength) {
            yield piece;
            sent += piece.byteLength;
            piece = new Uint8Array(Math.min(HANDOFF_PIECE_BYTES, size - sent));
            filled = 0;
          }
          const take = Math.min(piece.byteLength - filled, bytes.byteLength);
          piece.set(bytes.subarray(0, take), filled);
          filled += take;
          bytes = bytes.subarray(take);
        }
        await hash.add(samples, false);
      }
      if (taken !== dataBytes || rate !== sampleRate) throw new RecordsDiffer('less audio than promised, or another rate');
      digest = (await hash.finish()).digest;
      yield piece;
    } catch (error) {
      if (error instanceof RecordsDiffer) differed = true;
      throw error;
    } finally {
      hash.close();
    }
  }
  return {
    size,
    pieces: pieces(),
    trailers: { names: ['sha256'], values: () => ({ sha256: digest }) },
    differed: () => differed,
  };
}

// Hands the meeting's WAV to the core with its digest; answers the stored
// WAV's path. `id` is the meeting id, or a block's id during recording.
export async function handOffSessionWav(sessionId: string, id = sessionId): Promise<string> {
  const headers = (sha: string) => ({ headers: { 'session-id': id, sha256: sha } });
  if (transportSendsBlobs()) {
    const wav = await buildSessionWavWithDigest(sessionId);
    return invoke<string>('write_pipeline_wav', wav.blob, headers(wav.sha256));
  }
  // The window's engine copies a Blob to another process and back, which
  // costs more than reading the records twice. The records are read once:
  // the WAV the chunk list promises is hashed as it is sent, and its digest
  // follows the body.
  const chunks = await sessionChunks(sessionId);
  const promisedBytes = chunks.reduce((sum, c) => sum + Math.max(0, c.samples) * 2, 0);
  if (promisedBytes > 0) {
    const wav = promisedWav(chunks, promisedBytes, chunks[chunks.length - 1].sampleRate || DEFAULT_SAMPLE_RATE);
    try {
      return await invoke<string>('write_pipeline_wav', wav, { headers: { 'session-id': id } });
    } catch (error) {
      if (!wav.differed()) throw error;
      logger.info(TAG, 'The stored audio differs from its chunk list; the hand-off reads it again', { sessionId });
    }
  }
  // Read twice: once to hash the WAV the records make (its digest goes
  // ahead of the body), once more as its pieces are sent.
  const { digest, sampleRate, dataBytes, promised, lengths } = await hashRecords(chunks, false);
  const header = wavHeader(dataBytes, sampleRate);
  let sha = digest;
  if (!promised) {
    const again = sha256.create();
    for await (const piece of wavPieces(header, chunks, lengths)) again.update(piece);
    sha = bytesToHex(again.digest());
  }
  return invoke<string>('write_pipeline_wav', { size: header.byteLength + dataBytes, pieces: wavPieces(header, chunks, lengths) }, headers(sha));
}

// ---- export to a file ---------------------------------------------------------

export const WAV_EXPORT_CANCELLED_TEXT = 'Audio-export geannuleerd.';

export class WavExportCancelledError extends Error {
  constructor() {
    super(WAV_EXPORT_CANCELLED_TEXT);
    this.name = 'WavExportCancelledError';
  }
}

export interface WavExportProgress {
  current: number;
  total: number;
  percent: number;
  phase: 'streaming' | 'finishing';
}

export interface WavExportOptions {
  onProgress?: (progress: WavExportProgress) => void;
  isCancelled?: () => boolean;
  // Lets the page paint the finishing state before the last call.
  repaint?: () => Promise<void>;
}

const nextFrame = () =>
  new Promise<void>((resolve) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => resolve()) : setTimeout(resolve, 0)));

export async function exportSessionWav(
  sessionId: string,
  defaultFilename: string,
  { onProgress, isCancelled = () => false, repaint = nextFrame }: WavExportOptions = {},
): Promise<string | null> {
  const TAG = 'WavExport';
  const chunks = await getSessionChunks(sessionId);
  if (chunks.length === 0) throw new Error('Er is geen audio gevonden voor deze opname.');
  logGaps(TAG, chunks);
  const expectedBytes = chunks.reduce((sum, c) => sum + Math.max(0, c.samples) * 2, 0);
  // The save dialog opens in the user's export folder, as the documents' does.
  const started = await invoke<{ exportId: number } | null>('export_wav_start', {
    defaultFilename,
    expectedBytes,
    directory: readExportDefaultPath(),
  });
  if (started === null || started === undefined) return null;
  const exportId = started.exportId;
  let finished = false;
  try {
    const pending = new Uint8Array(PIECE_BYTES);
    let filled = 0;
    let seq = 0;
    const send = async (bytes: Uint8Array) => {
      await invoke('export_wav_append', bytes, { headers: { 'export-id': String(exportId), seq: String(seq) } });
      seq++;
    };
    let sampleRate = DEFAULT_SAMPLE_RATE;
    let missing = 0;
    for (let i = 0; i < chunks.length; i++) {
      if (isCancelled()) throw new WavExportCancelledError();
      const audio = await getAudioChunk(chunks[i].chunkId);
      if (audio) {
        if (audio.sampleRate) sampleRate = audio.sampleRate;
        let bytes = sampleBytes(audio.int16Data);
        while (bytes.byteLength > 0) {
          const take = Math.min(PIECE_BYTES - filled, bytes.byteLength);
          pending.set(bytes.subarray(0, take), filled);
          filled += take;
          bytes = bytes.subarray(take);
          if (filled === PIECE_BYTES) {
            await send(pending);
            filled = 0;
          }
        }
      } else {
        missing++;
        logger.warn(TAG, 'Missing chunk', { chunkId: chunks[i].chunkId, lostSeconds: lostSeconds(chunks[i]) });
      }
      onProgress?.({ current: i + 1, total: chunks.length, percent: Math.round(((i + 1) / chunks.length) * 100), phase: 'streaming' });
    }
    if (filled > 0) await send(pending.subarray(0, filled));
    if (isCancelled()) throw new WavExportCancelledError();
    if (missing > 0) logger.warn(TAG, 'Chunks missing from IndexedDB, audio will have gaps', { missing });
    if (missing === chunks.length) throw new Error('De audio van deze opname kon niet worden gelezen.');
    onProgress?.({ current: chunks.length, total: chunks.length, percent: 100, phase: 'finishing' });
    await repaint();
    if (isCancelled()) throw new WavExportCancelledError();
    const path = await invoke<string>('export_wav_finish', { exportId, appendCount: seq, sampleRate });
    finished = true;
    logger.debug(TAG, 'Export finished', { chunks: chunks.length, missing, sampleRate });
    return path;
  } finally {
    if (!finished)
      await invoke('export_wav_cancel', { exportId }).catch((error) =>
        logger.warn(TAG, 'Cleanup after failed export failed', { error: String(error) }),
      );
  }
}

// "<name>_<YYYY-MM-DD>.wav" for the save dialog.
export function wavExportFileName(name: string | undefined, recordingDay: string): string {
  const base = (name && name !== '' ? name : 'opname').replace(/[^A-Za-z0-9\u00C0-\u00FF\s-]/gu, '').replace(/\s+/gu, '_');
  return `${base}_${recordingDay}.wav`;
}
