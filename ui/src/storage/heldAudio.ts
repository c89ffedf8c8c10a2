// Writes the store refused (a full disk, the store's quota) kept in memory
// and tried again, so that no recorded second is dropped while the user makes
// room. The held audio counts as part of its meeting for every reader of the
// meeting's chunks (playback, hand-off, export) until it is written.

import { logger } from '../lib/logger';
import type { PlainAudio } from './crypto';
import type { SessionRecord } from './records';
import { readKey, removeKey, writeKey } from '../ui/localStore';

const TAG = 'IDB';
export const RETRY_MS = 5000;

/** What a user can do when the store is full; said wherever the store refuses the user's audio. */
export const MAKE_ROOM_TEXT =
  'Maak ruimte vrij op de schijf, verwijder oude vergaderingen of zet een bewaartermijn aan in Instellingen (Privacy & AVG).';

export interface HeldWrite {
  // One entry per key: holding a key again replaces the earlier entry.
  key: string;
  sessionId: string;
  // The audio this write stores, when it is a chunk.
  audio?: PlainAudio;
  // The meeting's whole record, when the store refused the meeting itself
  // (see `recordKey`): every reader of the meeting reads this one.
  record?: SessionRecord;
  write: () => Promise<void>;
  // Called once the write has gone through.
  written?: () => void;
}

export interface HeldWritesOptions {
  retryMs?: number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export function audioMs(audio: PlainAudio): number {
  return (audio.int16Data.length / (audio.sampleRate || 16000)) * 1000;
}

/** The key of a meeting's held record: one per meeting, the newest wins. */
export function recordKey(sessionId: string): string {
  return `${sessionId}-record`;
}

export class HeldWrites {
  private readonly m_entries = new Map<string, HeldWrite>();
  private readonly m_listeners = new Set<() => void>();
  private m_round: Promise<boolean> | null = null;
  private m_timer: unknown = null;
  private readonly m_retryMs: number;
  private readonly m_setTimer: (run: () => void, ms: number) => unknown;
  private readonly m_clearTimer: (handle: unknown) => void;

  constructor(options: HeldWritesOptions = {}) {
    this.m_retryMs = options.retryMs ?? RETRY_MS;
    this.m_setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.m_clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  }

  get size(): number {
    return this.m_entries.size;
  }

  hold(entry: HeldWrite): void {
    // A newer entry of a key keeps the place of the one it replaces: a
    // meeting's record, held before its chunks, is written before them.
    this.m_entries.set(entry.key, entry);
    this.schedule();
    this.notify();
  }

  /** The held audio of one meeting, in recording order. */
  chunksOf(sessionId: string): PlainAudio[] {
    const chunks: PlainAudio[] = [];
    for (const entry of this.m_entries.values()) if (entry.sessionId === sessionId && entry.audio) chunks.push(entry.audio);
    return chunks.sort((a, b) => a.startTime - b.startTime);
  }

  audio(chunkId: string): PlainAudio | undefined {
    return this.m_entries.get(chunkId)?.audio;
  }

  /** The held record of a meeting the store has not taken yet. */
  record(sessionId: string): SessionRecord | undefined {
    return this.m_entries.get(recordKey(sessionId))?.record;
  }

  /** Every held meeting record. */
  records(): SessionRecord[] {
    const records: SessionRecord[] = [];
    for (const entry of this.m_entries.values()) if (entry.record) records.push(entry.record);
    return records;
  }

  /**
   * Drops an entry that another write has stored meanwhile (a later write of
   * the same meeting's record carried its fields): nothing is left to try.
   */
  settle(key: string): void {
    const entry = this.m_entries.get(key);
    if (!entry) return;
    this.m_entries.delete(key);
    entry.written?.();
    this.schedule();
    this.notify();
  }

  /** Milliseconds of audio held for one meeting, or for all of them. */
  heldMs(sessionId?: string): number {
    let ms = 0;
    for (const entry of this.m_entries.values())
      if (entry.audio && (sessionId === undefined || entry.sessionId === sessionId)) ms += audioMs(entry.audio);
    return ms;
  }

  /** The meetings that have audio or their record held, in the order it was first held. */
  sessions(): string[] {
    const ids = new Set<string>();
    for (const entry of this.m_entries.values()) if (entry.audio || entry.record) ids.add(entry.sessionId);
    return [...ids];
  }

  /** Drops what is held for a meeting that is being deleted, or only its audio. */
  forget(sessionId: string, only: 'everything' | 'audio' = 'everything'): void {
    let changed = false;
    for (const [key, entry] of this.m_entries)
      if (entry.sessionId === sessionId && (only === 'everything' || entry.audio)) {
        this.m_entries.delete(key);
        changed = true;
      }
    if (changed) this.notify();
  }

  /** Drops everything held (a fresh page state in tests). */
  clear(): void {
    this.m_entries.clear();
    this.schedule();
    this.notify();
  }

  subscribe(listener: () => void): () => void {
    this.m_listeners.add(listener);
    return () => void this.m_listeners.delete(listener);
  }

  /**
   * Tries every held write once, oldest first, and stops at the first that
   * is refused again (the store is still full). Resolves true when nothing
   * is held any more. A round already running is joined, not doubled.
   */
  retryNow(): Promise<boolean> {
    if (!this.m_round) {
      const round = this.round().finally(() => {
        if (this.m_round === round) this.m_round = null;
        this.schedule();
      });
      this.m_round = round;
    }
    return this.m_round;
  }

  private async round(): Promise<boolean> {
    for (const entry of [...this.m_entries.values()]) {
      if (this.m_entries.get(entry.key) !== entry) continue;
      try {
        await entry.write();
      } catch (error) {
        logger.warn(TAG, 'Held write refused again', { key: entry.key, held: this.m_entries.size, error: String(error) });
        return false;
      }
      // A newer entry of the same key stays held.
      if (this.m_entries.get(entry.key) === entry) this.m_entries.delete(entry.key);
      logger.info(TAG, 'Held write stored', { key: entry.key, held: this.m_entries.size });
      entry.written?.();
      this.notify();
    }
    return this.m_entries.size === 0;
  }

  private schedule(): void {
    if (this.m_entries.size === 0) {
      if (this.m_timer !== null) this.m_clearTimer(this.m_timer);
      this.m_timer = null;
      return;
    }
    if (this.m_timer !== null || this.m_round) return;
    this.m_timer = this.m_setTimer(() => {
      this.m_timer = null;
      void this.retryNow();
    }, this.m_retryMs);
  }

  private notify(): void {
    for (const listener of [...this.m_listeners]) listener();
  }
}

/** The page's one set of held writes: it outlives the recording screen. */
export const heldWrites = new HeldWrites();

// Beside the store, in browser storage, a note of what waits only in memory:
// when the application ends before it is written, the next start can tell
// the user which meeting lost how much.
export const HELD_LEDGER_KEY = 'heldAudioLedger';

export interface HeldLedgerEntry {
  // Milliseconds of audio held (0 when only the meeting's record is).
  ms: number;
  name?: string;
  startTime?: number;
}

export function heldLedger(held: HeldWrites): Record<string, HeldLedgerEntry> {
  const ledger: Record<string, HeldLedgerEntry> = {};
  for (const id of held.sessions()) {
    const record = held.record(id);
    const name = record?.metadata?.name;
    ledger[id] = { ms: Math.round(held.heldMs(id)), ...(typeof name === 'string' ? { name } : {}), ...(record ? { startTime: record.startTime } : {}) };
  }
  return ledger;
}

export function readHeldLedger(): Record<string, HeldLedgerEntry> {
  try {
    const parsed: unknown = JSON.parse(readKey(HELD_LEDGER_KEY) ?? '{}');
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, HeldLedgerEntry>) : {};
  } catch {
    return {};
  }
}

// What an earlier page life left held when it ended: lost, until the start
// has written it into the meetings it concerns.
let unreported: Record<string, HeldLedgerEntry> | null = null;

function writeLedger(held: HeldWrites): void {
  const ledger = { ...unreported, ...heldLedger(held) };
  try {
    if (Object.keys(ledger).length === 0) removeKey(HELD_LEDGER_KEY);
    else writeKey(HELD_LEDGER_KEY, JSON.stringify(ledger));
  } catch (error) {
    logger.warn(TAG, 'Could not note the held audio', { error: String(error) });
  }
}

/**
 * Keeps the note current from now on (once per page life, before anything
 * is held); what an earlier page life left in it is kept apart as lost.
 */
export function keepHeldLedger(held: HeldWrites = heldWrites): void {
  if (unreported !== null) return;
  unreported = readHeldLedger();
  held.subscribe(() => writeLedger(held));
}

/** The held audio an earlier page life lost, by meeting, until it is reported. */
export function lostHeldAudio(): Record<string, HeldLedgerEntry> {
  return { ...unreported };
}

/** The loss of one meeting is now told where the meeting is shown. */
export function lostHeldAudioReported(sessionId: string, held: HeldWrites = heldWrites): void {
  if (!unreported || !(sessionId in unreported)) return;
  delete unreported[sessionId];
  writeLedger(held);
}

/** Forgets the page life's note (a fresh page state in tests). */
export function resetHeldLedger(): void {
  unreported = null;
}
