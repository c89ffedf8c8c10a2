// Stores the chunks the audio worker delivers and knows when the last one is
// safely written. Saves start in arrival order and run side by side; the stop
// waits for the worker's "complete" and every pending save (capped), so the
// final chunk is never cut off by a fixed pause.

import { logger } from '../lib/logger';
import type { PlainAudio } from '../storage/crypto';
import type { SessionRecord } from '../storage/records';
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
   * the stored chunks by position waits for this. A failed save ends the run.
   */
  onStoredInOrder?: (count: number) => void;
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

  constructor(private readonly m_options: ChunkPersistenceOptions) {
    this.m_wait = m_options.wait ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  }

  /** The first chunk number the next "init" of this session may use. */
  get nextChunk(): number {
    return this.m_next;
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
    const saving = this.m_options
      .save({ chunkId, int16Data, sampleRate, startTime, endTime })
      .then(
        () => {
          this.m_options.onSaved?.(received);
          this.stored(received);
        },
        (error: unknown) => logger.error(TAG, 'Failed to save audio chunk', { chunkId, error: String(error) }),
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
   * "complete" and every chunk save started until then has settled, or after
   * the cap, whichever comes first. Returns false when the cap was reached.
   */
  async flush(sendStop: () => void, capMs = FLUSH_CAP_MS): Promise<boolean> {
    const complete = new Promise<void>((resolve) => this.m_completeWaiters.push(resolve));
    sendStop();
    const settled = complete.then(async () => {
      while (this.m_pending.size > 0) await Promise.allSettled([...this.m_pending]);
      return true;
    });
    const done = await Promise.race([settled, this.m_wait(capMs).then(() => false)]);
    if (!done) logger.warn(TAG, 'Final chunk not stored within the time limit', { pending: this.m_pending.size });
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
