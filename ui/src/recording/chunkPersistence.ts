// Stores the chunks the audio worker delivers and knows when the last one is
// safely written. Saves start in arrival order and run side by side; the stop
// waits for the worker's "complete" and every pending save (capped), so the
// final chunk is never cut off by a fixed pause. A chunk the store refuses
// (a full disk, the store's quota) is never dropped: it is held in memory,
// tried again, and counted as the meeting's audio until it is written.

import { logger } from '../lib/logger';
import type { PlainAudio } from '../storage/crypto';
import { heldWrites as pageHeldWrites, type HeldWrites } from '../storage/heldAudio';
import { sessionIdOfChunk, type SessionRecord } from '../storage/records';
import type { WorkerOutbound } from './workerCore';

const TAG = 'RecordingView';
export const FLUSH_CAP_MS = 5000;

export interface ChunkPersistenceOptions {
  save: (chunk: PlainAudio) => Promise<void>;
  /** Called after each successful save with the number of chunks received so far. */
  onSaved?: (received: number) => void;
  /**
   * Called whenever the run of chunks from the first that are all stored
   * grows, with its length. Saves may finish out of order; whatever reads
   * the stored chunks by position waits for this. A refused save holds the
   * run until that chunk is written on a later try.
   */
  onStoredInOrder?: (count: number) => void;
  /** Called when the store refuses a chunk; the chunk is then held and retried. */
  onRefused?: (chunkId: string, error: unknown) => void;
  /** Where refused chunks wait for the next try; the page's own by default. */
  held?: HeldWrites;
  wait?: (ms: number) => Promise<void>;
}

/** The number after "-chunk-" of a chunk id, or -1. */
export function chunkNumber(chunkId: string): number {
  const match = /-chunk-(\d+)$/.exec(chunkId);
  return match ? Number(match[1]) : -1;
}

export class ChunkPersistence {
  received = 0;
  samples = 0;
  private m_next = 0;
  private readonly m_pending = new Set<Promise<void>>();
  private readonly m_stored = new Set<number>();
  private m_storedInOrder = 0;
  private m_completeWaiters: Array<() => void> = [];
  private readonly m_wait: (ms: number) => Promise<void>;
  private readonly m_held: HeldWrites;
  private m_sessionId: string | null = null;
  private m_stopSettled: Promise<boolean> | null = null;

  constructor(private readonly m_options: ChunkPersistenceOptions) {
    this.m_wait = m_options.wait ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.m_held = m_options.held ?? pageHeldWrites;
  }

  /** Milliseconds of this recording's audio that the store has not taken yet. */
  get heldMs(): number {
    return this.m_sessionId === null ? 0 : this.m_held.heldMs(this.m_sessionId);
  }

  /** The first chunk number the next "init" of this session may use. */
  get nextChunk(): number {
    return this.m_next;
  }

  /**
   * Settles once the worker has answered the last "stop" sent through
   * `flush` and the saves it started have settled, however late that is;
   * at once when no stop was sent.
   */
  get stopSettled(): Promise<boolean> {
    return this.m_stopSettled ?? Promise.resolve(true);
  }

  get pendingSaves(): number {
    return this.m_pending.size;
  }

  handle(message: WorkerOutbound): void {
    if (message.type === 'ready') {
      logger.debug(TAG, 'Worker ready', { sessionId: message.sessionId });
    } else if (message.type === 'chunk') {
      this.store(message.data);
    } else if (message.type === 'complete') {
      const waiters = this.m_completeWaiters;
      this.m_completeWaiters = [];
      for (const resolve of waiters) resolve();
    }
  }

  private store(chunk: PlainAudio): void {
    this.received++;
    this.samples += chunk.int16Data.length;
    this.m_next = Math.max(this.m_next, chunkNumber(chunk.chunkId) + 1);
    const received = this.received;
    const { chunkId, int16Data, sampleRate, startTime, endTime } = chunk;
    const audio: PlainAudio = { chunkId, int16Data, sampleRate, startTime, endTime };
    this.m_sessionId = sessionIdOfChunk(chunkId);
    const written = () => {
      this.m_options.onSaved?.(received);
      this.stored(received);
    };
    const saving = this.m_options
      .save(audio)
      .then(
        () => {
          written();
          // There is room again: what was refused before goes in now.
          if (this.m_held.size > 0) void this.m_held.retryNow();
        },
        (error: unknown) => {
          logger.error(TAG, 'Failed to save audio chunk', { chunkId, error: String(error), kept: 'in memory, retried' });
          this.m_held.hold({ key: chunkId, sessionId: this.m_sessionId ?? '', audio, write: () => this.m_options.save(audio), written });
          this.m_options.onRefused?.(chunkId, error);
        },
      )
      .finally(() => this.m_pending.delete(saving));
    this.m_pending.add(saving);
  }

  private stored(arrival: number): void {
    this.m_stored.add(arrival);
    const before = this.m_storedInOrder;
    while (this.m_stored.delete(this.m_storedInOrder + 1)) this.m_storedInOrder++;
    if (this.m_storedInOrder > before) this.m_options.onStoredInOrder?.(this.m_storedInOrder);
  }

  /**
   * Sends "stop" through `sendStop` and resolves once the worker has answered
   * "complete", every chunk save started until then has settled and the held
   * chunks have been tried once more, or after the cap, whichever comes
   * first. Returns false when the cap was reached: the worker has not
   * confirmed the end, and a chunk it still sends is stored as any other
   * (see `stopSettled`). Chunks the store still refuses stay held (see
   * `heldMs`); they are not lost by the stop.
   */
  async flush(sendStop: () => void, capMs = FLUSH_CAP_MS): Promise<boolean> {
    const complete = new Promise<void>((resolve) => this.m_completeWaiters.push(resolve));
    sendStop();
    const settled = complete.then(async () => {
      while (this.m_pending.size > 0) await Promise.allSettled([...this.m_pending]);
      if (this.m_held.size > 0) await this.m_held.retryNow();
      return true;
    });
    this.m_stopSettled = settled;
    const done = await Promise.race([settled, this.m_wait(capMs).then(() => false)]);
    if (!done) logger.warn(TAG, 'Final chunk not stored within the time limit', { pending: this.m_pending.size });
    if (this.heldMs > 0) logger.warn(TAG, 'Audio held in memory at the stop', { heldMs: Math.round(this.heldMs) });
    return done;
  }
}

/** The stored fields of a recording that is in `state` at `now`, its duration counted up to then. */
export function snapshotAt(session: SessionRecord, state: SessionRecord['state'], now: number): SessionRecord {
  session.state = state;
  session.lastUpdate = now;
  session.totalDuration = Math.max(0, now - session.startTime);
  return session;
}

/** The stored fields of a meeting whose recording has been stopped. */
export function stoppedSnapshot(session: SessionRecord, now: number): SessionRecord {
  return snapshotAt(session, 'stopped', now);
}
