// Transcribes a recording in five-minute blocks while it is still running, so
// that at the stop most of the transcript exists and processing only has to
// transcribe the rest. One manager belongs to one recording session; it runs
// at most one block at a time and gives up for the rest of the recording once
// a block has failed twice (the earlier blocks stay valid).

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';

import { wavHeader } from '../audio/wav';
import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { isModelsMissing } from '../models/integrity';
import { getSystemInfo } from '../setup/expectations';
import { readKey } from '../ui/localStore';
import type { PlainAudio } from '../storage/crypto';
import { changeSession, getAudioChunk, getSessionChunks, type ChunkRecord, type StoredSegment } from '../storage/records';

const TAG = 'BL6';

export const CHUNKS_PER_BLOCK = 12;
export const BLOCK_SAMPLE_RATE = 16000;
export const OVERLAP_SAMPLES = 160000;
// The settings' switch for block transcription ("false": off) and the
// memory below which it never runs (the switch is then disabled too).
export const BACKGROUND_TRANSCRIPTION_KEY = 'backgroundTranscriptionEnabled';
export const MIN_RAM_GB = 12;

export interface BlockResult {
  chunkIndex: number;
  segments: StoredSegment[];
  samplesProcessed: number;
}

export interface ChunkBoundaries {
  chunkStartIndices: number[];
  chunkContentStartMs: number[];
  overlapMs: number;
}

/** What the stop hands on: stored in the meeting as its block transcript. */
export interface BlockResults {
  segments: StoredSegment[];
  offsetMs: number;
  completionPct: number;
  chunkBoundaries: ChunkBoundaries;
}

export type BlockState = 'idle' | 'processing' | 'cancelled';

export interface BlockDeps {
  invoke: <T>(command: string, args?: Record<string, unknown> | Blob, options?: { headers?: Record<string, string> }) => Promise<T>;
  getSessionChunks: (sessionId: string) => Promise<ChunkRecord[]>;
  getAudioChunk: (chunkId: string) => Promise<PlainAudio | undefined>;
  modelsMissing: () => boolean;
  setting: () => string | null;
}

const defaultDeps: BlockDeps = {
  invoke: (command, args, options) => invoke(command, args, options),
  getSessionChunks,
  getAudioChunk,
  modelsMissing: isModelsMissing,
  setting: () => readKey(BACKGROUND_TRANSCRIPTION_KEY),
};

const toMs = (samples: number) => Math.round((samples / BLOCK_SAMPLE_RATE) * 1000);

/** The samples of the chunk records before index `from`: where block audio starts in the recording. */
export function calculateOffsetSamples(records: ChunkRecord[], from: number): number {
  return records.slice(0, from).reduce((sum, r) => sum + (Number(r.samples) || 0), 0);
}

export interface BlockWav {
  blob: Blob;
  sha256: string;
  contentSamples: number;
}

/**
 * The 16 kHz WAV of block `block` (records `from` up to `to`): for every block
 * but the first, the last 10 s of the preceding chunk go in front as overlap.
 * A missing audio record is left out; nothing at all fails.
 */
export async function buildChunkWav(
  records: ChunkRecord[],
  from: number,
  to: number,
  block: number,
  read: (chunkId: string) => Promise<PlainAudio | undefined> = getAudioChunk,
): Promise<BlockWav> {
  const parts: Int16Array[] = [];
  let contentSamples = 0;
  if (block > 0 && from > 0 && records[from - 1]) {
    const before = await read(records[from - 1].chunkId);
    if (before) parts.push(before.int16Data.subarray(Math.max(0, before.int16Data.length - OVERLAP_SAMPLES)));
  }
  for (const record of records.slice(from, to)) {
    const audio = await read(record.chunkId);
    if (!audio) continue;
    parts.push(audio.int16Data);
    contentSamples += audio.int16Data.length;
  }
  const total = parts.reduce((sum, p) => sum + p.length, 0);
  if (total === 0) throw new Error('No PCM data loaded for chunk');
  const bytes = new Uint8Array(44 + total * 2);
  bytes.set(wavHeader(total * 2, BLOCK_SAMPLE_RATE), 0);
  const samples = new Int16Array(bytes.buffer, 44, total);
  let at = 0;
  for (const part of parts) {
    samples.set(part, at);
    at += part.length;
  }
  return { blob: new Blob([bytes as BlobPart], { type: 'audio/wav' }), sha256: bytesToHex(sha256(bytes)), contentSamples };
}

export class BlockTranscriptionManager {
  state: BlockState = 'idle';
  results: BlockResult[] = [];
  nextChunkIndex = 0;
  totalSamplesTranscribed = 0;
  activePromise: Promise<void> | null = null;
  eligible: boolean | undefined = undefined;
  hasGap = false;
  private m_eligibility: Promise<boolean> | null = null;
  private readonly m_deps: BlockDeps;

  constructor(
    readonly sessionId: string,
    deps: Partial<BlockDeps> = {},
  ) {
    this.m_deps = { ...defaultDeps, ...deps };
  }

  /**
   * Called after every stored chunk with the number of chunks so far; starts
   * the next block when a full one is there and none runs. Resolves once the
   * decision is made (not when the block is done: see `waitForIdle`).
   */
  async checkAndProcessNext(total: number): Promise<void> {
    if (this.state !== 'idle' || this.hasGap || this.eligible === false) return;
    if (this.eligible === undefined) {
      // One check per recording, even when chunks arrive while it runs.
      this.m_eligibility ??= this.isEligible();
      this.eligible = await this.m_eligibility;
      if (!this.eligible) return;
    }
    if (this.state !== 'idle' || this.hasGap) return;
    const available = Math.floor(total / CHUNKS_PER_BLOCK);
    if (this.nextChunkIndex >= available) return;
    this.state = 'processing';
    const running = this.processChunk(this.nextChunkIndex).finally(() => {
      if (this.activePromise === running) this.activePromise = null;
    });
    this.activePromise = running;
  }

  /** Ends block transcription for good; the running block's result is dropped. */
  async cancel(): Promise<void> {
    if (this.state === 'cancelled') return;
    this.state = 'cancelled';
    await this.m_deps.invoke('cancel_transcription', { sessionId: `${this.sessionId}-bl6-chunk` }).catch(() => undefined);
  }

  async waitForIdle(): Promise<void> {
    await this.activePromise?.catch(() => undefined);
  }

  hasResults(): boolean {
    return this.results.length > 0;
  }

  getResults(): StoredSegment[] {
    return this.results.flatMap((r) => r.segments);
  }

  getTranscribedOffsetMs(): number {
    return toMs(this.totalSamplesTranscribed);
  }

  getChunkBoundaries(): ChunkBoundaries {
    const chunkStartIndices: number[] = [];
    const chunkContentStartMs: number[] = [];
    let segments = 0;
    let samples = 0;
    for (const result of this.results) {
      chunkStartIndices.push(segments);
      chunkContentStartMs.push(toMs(samples));
      segments += result.segments.length;
      samples += result.samplesProcessed;
    }
    return { chunkStartIndices, chunkContentStartMs, overlapMs: toMs(OVERLAP_SAMPLES) };
  }

  /** The share of `total` chunks the finished blocks cover; a block that failed twice counts as done. */
  getCompletionPercentage(total: number): number {
    if (total <= 0) return 0;
    return Math.min(100, Math.round(((this.nextChunkIndex * CHUNKS_PER_BLOCK) / total) * 100));
  }

  /** The block results for the stop, or undefined when no block finished. */
  stopResults(total: number): BlockResults | undefined {
    if (!this.hasResults()) return undefined;
    return {
      segments: this.getResults(),
      offsetMs: this.getTranscribedOffsetMs(),
      completionPct: this.getCompletionPercentage(total),
      chunkBoundaries: this.getChunkBoundaries(),
    };
  }

  private isCancelled(): boolean {
    return this.state === 'cancelled';
  }

  private async isEligible(): Promise<boolean> {
    if (this.m_deps.modelsMissing()) {
      logger.debug(TAG, 'Not eligible: AI models missing');
      return false;
    }
    try {
      if (this.m_deps.setting() === 'false') {
        logger.debug(TAG, 'Not eligible: disabled by user in settings');
        return false;
      }
      const info = await getSystemInfo(this.m_deps.invoke);
      const totalRamGb = Number(info?.totalRamGb);
      if (!(totalRamGb >= MIN_RAM_GB)) {
        logger.debug(TAG, 'Not eligible: insufficient RAM', { totalRamGb: info?.totalRamGb, minRamGb: MIN_RAM_GB });
        return false;
      }
      return true;
    } catch (error) {
      logger.error(TAG, 'Eligibility check failed', { error: errorText(error) });
      return false;
    }
  }

  private async processChunk(block: number): Promise<void> {
    const from = block * CHUNKS_PER_BLOCK;
    const to = from + CHUNKS_PER_BLOCK;
    let result: BlockResult;
    try {
      result = await this.transcribeChunkRange(block, from, to);
    } catch (error) {
      if (this.isCancelled()) return;
      logger.warn(TAG, 'Chunk failed, retrying once', { chunkIndex: block, error: errorText(error) });
      try {
        result = await this.transcribeChunkRange(block, from, to);
      } catch (again) {
        if (this.isCancelled()) return;
        logger.error(TAG, 'Chunk failed after retry, stopping BL6', { chunkIndex: block, error: errorText(again) });
        this.hasGap = true;
        this.nextChunkIndex = block + 1;
        this.state = 'idle';
        return;
      }
    }
    if (this.isCancelled()) return;
    this.results.push(result);
    this.totalSamplesTranscribed += result.samplesProcessed;
    this.nextChunkIndex = block + 1;
    this.state = 'idle';
  }

  private async transcribeChunkRange(block: number, from: number, to: number): Promise<BlockResult> {
    const records = await this.m_deps.getSessionChunks(this.sessionId);
    if (records.slice(from, to).length === 0) throw new Error(`No chunks found for range ${from}-${to}`);
    const offsetMs = toMs(calculateOffsetSamples(records, from));
    const wav = await buildChunkWav(records, from, to, block, this.m_deps.getAudioChunk);
    const wavPath = await this.m_deps.invoke<string>('write_pipeline_wav', wav.blob, {
      headers: { 'session-id': `${this.sessionId}-bl6-chunk-${block}`, sha256: wav.sha256 },
    });
    const segments = await this.m_deps.invoke<StoredSegment[]>('transcribe_chunk', {
      sessionId: this.sessionId,
      wavPath,
      offsetMs: block === 0 ? 0 : offsetMs,
    });
    return { chunkIndex: block, segments: Array.isArray(segments) ? segments : [], samplesProcessed: wav.contentSamples };
  }
}

/**
 * Stores the block results of a stop request in the meeting, where processing
 * takes them up. Results without segments store nothing; a failed save is
 * logged and the meeting is then processed as a whole.
 */
export async function storeBlockResults(sessionId: string, results: BlockResults | undefined): Promise<boolean> {
  if (!results || results.segments.length === 0) return false;
  try {
    await changeSession(sessionId, (record) => ({
      ...record,
      bl6Segments: results.segments,
      bl6OffsetMs: results.offsetMs,
      bl6CompletionPct: results.completionPct,
      bl6ChunkBoundaries: results.chunkBoundaries,
    }));
    logger.debug(TAG, 'Saved results to IDB', { sessionId, segments: results.segments.length });
    return true;
  } catch (error) {
    logger.error(TAG, 'Failed to save results to IDB', { sessionId, error: errorText(error) });
    return false;
  }
}
