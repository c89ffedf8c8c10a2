// The page's meeting records: every page module reads and changes meetings
// through these operations. Sensitive fields are encrypted on the way in and
// out (./crypto). Changes to one meeting run one after another through that
// meeting's queue, so two screens that update the same meeting never
// overwrite each other's fields with a stale copy.

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import {
  decryptAudioRecord,
  decryptSessionRecord,
  encryptAudioRecord,
  encryptSessionRecord,
  type PlainAudio,
} from './crypto';
import { dutchDate, isValidDateKey } from './dates';
import { get, getAll, getAllFromIndex, presentKeys, put, putAll } from './db';
import { heldWrites, lostHeldAudio, lostHeldAudioReported, recordKey, type HeldLedgerEntry } from './heldAudio';

const TAG = 'IDB';

export interface WordTiming {
  [key: string]: unknown;
}

export interface StoredSegment {
  id: string;
  start: number;
  end: number;
  startSec?: number;
  endSec?: number;
  text: string;
  editedText?: string;
  speaker?: string;
  speakerId?: number;
  words?: WordTiming[];
  hallucination_trimmed?: boolean;
  [key: string]: unknown;
}

export interface SessionRecord {
  sessionId: string;
  startTime: number;
  lastUpdate?: number;
  state: 'recording' | 'paused' | 'stopped';
  chunks?: unknown[];
  totalDuration?: number;
  metadata?: { name?: string; [key: string]: unknown };
  recordedOn?: string;
  transcript?: StoredSegment[];
  transcriptGeneratedAt?: number;
  pendingTranscript?: StoredSegment[];
  pendingExpectedSpeakers?: { value: number | null };
  expectedSpeakers?: number | null;
  speakerMap?: Record<string, string>;
  speakerEditsManual?: boolean;
  diarizationStatus?: { completed: boolean; numSpeakers: number; completedAt: number };
  summaryOutdated?: true;
  backendSummary?: Record<string, unknown>;
  editedSummary?: Record<string, unknown>;
  meetingSummary?: { generatedAt: string; results: SummarySection[] };
  customInstructions?: string;
  summarySections?: Record<string, boolean>;
  bl6Segments?: StoredSegment[];
  bl6OffsetMs?: number;
  bl6CompletionPct?: number;
  bl6ChunkBoundaries?: unknown;
  transcriptionError?: string;
  transcribing?: boolean;
  audioDeletedAt?: number;
  importedWithoutAudio?: true;
  // Audio of the recording that was never stored: the application ended
  // while it waited in memory, or before its first chunk. `ms` is 0 when
  // the amount is not known; `all` when no audio of it is stored at all.
  lostAudio?: { ms: number; all: boolean };
  [key: string]: unknown;
}

export interface SummarySection {
  agendaId: string;
  title: string;
  summary: string;
  actions: string[];
  decisions: string[];
  generatedAt: string;
  actionItems?: { item: string; owner: string; deadline: string }[];
}

export interface ChunkRecord {
  chunkId: string;
  sessionId: string;
  startTime: number;
  endTime: number;
  duration: number;
  sampleRate: number;
  samples: number;
}

export interface Conversation {
  id: string;
  name: string;
  date: string;
  duration: string;
  recordingDate: string;
  audioDeletedAt?: string;
  importedWithoutAudio: boolean;
  lostAudio?: { ms: number; all: boolean };
  status: {
    recorded: true;
    transcribed: boolean;
    summarized: boolean;
    diarized: boolean;
    transcribing: boolean;
    transcriptionError?: string;
    // Nothing of the recording's audio was stored.
    audioLost?: boolean;
  };
  transcript: StoredSegment[];
  speakerMap?: Record<string, string>;
}

export interface IncompleteRecording {
  session: SessionRecord;
  chunkCount: number;
  totalDurationMs: number;
}

export function sessionNotFound(id: string): Error {
  return new Error(`Session not found: ${id}`);
}

// ---- per-meeting queue ------------------------------------------------------

const queues = new Map<string, Promise<unknown>>();

// Runs `work` after every earlier change of the same meeting has settled.
export function serialised<T>(id: string, work: () => Promise<T>): Promise<T> {
  const previous = queues.get(id) ?? Promise.resolve();
  const next = previous.then(work, work);
  const tail = next.catch(() => undefined);
  queues.set(id, tail);
  tail.then(() => {
    if (queues.get(id) === tail) queues.delete(id);
  });
  return next;
}

// ---- sessions ---------------------------------------------------------------

export async function putSession(record: SessionRecord): Promise<void> {
  await put('sessions', await encryptSessionRecord(record));
}

export async function getSession(id: string): Promise<SessionRecord | undefined> {
  // A record the store refused is the newest form of the meeting.
  const held = heldWrites.record(id);
  if (held) return { ...held };
  const stored = await get('sessions', id);
  if (stored === undefined) return undefined;
  return decryptSessionRecord<SessionRecord>(stored);
}

// Keeps a meeting's record that the store refused in memory, where every
// reader finds it, and tries it again with the held audio. Only the newest
// form is kept; writing it reads the newest again, so a retry never puts an
// older form over a newer one.
function holdSession(record: SessionRecord, error: unknown): void {
  const id = record.sessionId;
  logger.error(TAG, 'Failed to save session record', { sessionId: id, error: errorText(error), kept: 'in memory, retried' });
  heldWrites.hold({
    key: recordKey(id),
    sessionId: id,
    record,
    write: () =>
      serialised(id, async () => {
        const newest = heldWrites.record(id);
        if (newest) await putSession(newest);
      }),
  });
}

// Writes one meeting's record (inside its queue). A held record of the
// meeting is settled by the write, which carries its fields; when the store
// refuses the write, it is held if `hold` says so or the meeting already
// lives in memory, and fails otherwise.
async function writeSession(record: SessionRecord, hold: boolean): Promise<void> {
  const key = recordKey(record.sessionId);
  try {
    await putSession(record);
  } catch (error) {
    if (!hold && !heldWrites.record(record.sessionId)) throw error;
    holdSession(record, error);
    return;
  }
  heldWrites.settle(key);
}

export interface ReadAllOptions {
  // Leave out (and log by id) a record that cannot be decrypted instead of
  // failing the whole read. Lists and the retention use it, so one damaged
  // record neither empties the meeting list nor stops the retention for
  // good; the backup reads strictly and fails on it.
  skipUndecryptable?: boolean;
}

export async function getAllSessions(options: ReadAllOptions = {}): Promise<SessionRecord[]> {
  const stored = await getAll<Record<string, unknown>>('sessions');
  const records: SessionRecord[] = [];
  // Meetings whose record waits in memory are listed as held.
  const held = new Map(heldWrites.records().map((r) => [r.sessionId, r]));
  for (const record of held.values()) records.push({ ...record });
  for (const raw of stored) {
    if (held.has(String(raw.sessionId))) continue;
    try {
      records.push(await decryptSessionRecord<SessionRecord>(raw));
    } catch (error) {
      if (!options.skipUndecryptable) throw error;
      logger.warn(TAG, 'Skipped a record that cannot be decrypted', {
        sessionId: String(raw.sessionId),
        error: errorText(error),
      });
    }
  }
  return records;
}

// Reads, changes and writes one meeting inside its queue; fails with
// "Session not found: <id>" when there is none.
function change(id: string, edit: (record: SessionRecord) => SessionRecord | void): Promise<SessionRecord> {
  return serialised(id, async () => {
    const record = await getSession(id);
    if (!record) throw sessionNotFound(id);
    const next = edit(record) ?? record;
    await writeSession(next, false);
    return next;
  });
}

/** Writes a meeting's record from inside its queue; a meeting held in memory stays held when refused. */
export const writeSessionRecord = (record: SessionRecord): Promise<void> => writeSession(record, false);

/** One read-change-write of a stored meeting, queued behind the meeting's other writes. */
export const changeSession = change;

export async function saveSessionSnapshot(live: SessionRecord): Promise<void> {
  live.lastUpdate = Date.now();
  const { pendingTranscript: _p, pendingExpectedSpeakers: _e, summaryOutdated: _s, ...copy } = live;
  await serialised(live.sessionId, async () => {
    const stored = await getSession(live.sessionId);
    const next = (stored ? { ...stored, ...copy } : copy) as SessionRecord;
    // The recording's own record: a refused write is kept, never dropped.
    await writeSession(next, true);
    logger.debug(TAG, 'Session snapshot saved', {
      sessionId: live.sessionId,
      state: live.state,
      hasTranscript: Array.isArray(live.transcript) && live.transcript.length > 0,
      transcriptSegments: Array.isArray(live.transcript) ? live.transcript.length : 0,
      hasBl6Segments: Array.isArray(live.bl6Segments) && live.bl6Segments.length > 0,
    });
  });
}

// `totalDuration`, when given (the stored chunks' summed duration), replaces
// the last saved one, which a cut-off recording often left at 0.
export async function recoverIncompleteRecording(id: string, totalDuration?: number): Promise<SessionRecord | undefined> {
  return serialised(id, async () => {
    const record = await getSession(id);
    if (!record) return undefined;
    const next: SessionRecord = { ...record, state: 'stopped', lastUpdate: Date.now() };
    if (totalDuration !== undefined && Number.isFinite(totalDuration)) next.totalDuration = totalDuration;
    await writeSession(next, false);
    logger.debug(TAG, 'recoverIncompleteRecording: Recovered', { sessionId: id });
    return next;
  });
}

export async function getSessionChunks(id: string): Promise<ChunkRecord[]> {
  try {
    const chunks = await getAllFromIndex<ChunkRecord>('chunks', 'sessionId', id);
    // Audio the store refused so far is part of the meeting all the same.
    const stored = new Set(chunks.map((c) => c.chunkId));
    for (const audio of heldWrites.chunksOf(id)) if (!stored.has(audio.chunkId)) chunks.push(chunkRecordOf(audio));
    chunks.sort((a, b) => a.startTime - b.startTime);
    logger.debug(TAG, 'Retrieved chunks for session', { sessionId: id, count: chunks.length });
    return chunks;
  } catch (error) {
    logger.error(TAG, 'Failed to get session chunks', { sessionId: id, error: errorText(error) });
    throw error;
  }
}

/** How long a cut-off recording's stored chunks last: what the recovery dialog and the list show. */
export function chunksDurationMs(chunks: Pick<ChunkRecord, 'duration'>[]): number {
  return chunks.reduce((sum, c) => sum + (Number(c.duration) || 0), 0);
}

const unfinished = (r: SessionRecord) => r.state === 'recording' || r.state === 'paused';

// Recordings of this page life are not cut off, whatever they hold so far.
const PAGE_STARTED_AT = Date.now();

function startOfId(id: string): number {
  const at = Number(/^session-(\d+)/.exec(id)?.[1]);
  return Number.isFinite(at) ? at : 0;
}

// Writes into a meeting that audio of it was lost (`ms` of it, 0 when not
// known). A meeting that holds no audio at all is then an ordinary stopped
// one that says so; one whose record was lost as well is made anew from the
// note, so that the loss is listed rather than silent.
async function markLostAudio(id: string, ms: number, note: HeldLedgerEntry | null): Promise<void> {
  await serialised(id, async () => {
    const chunks = await getAllFromIndex<ChunkRecord>('chunks', 'sessionId', id);
    const record = (await getSession(id)) ?? {
      sessionId: id,
      startTime: note?.startTime ?? startOfId(id),
      state: 'recording' as const,
      chunks: [],
      totalDuration: 0,
      metadata: { name: note?.name ?? '' },
    };
    const next: SessionRecord = { ...record, lostAudio: { ms: (record.lostAudio?.ms ?? 0) + ms, all: chunks.length === 0 } };
    if (chunks.length === 0) {
      next.state = 'stopped';
      next.totalDuration = 0;
    }
    await putSession(next);
  });
  logger.warn(TAG, 'Recorded audio was lost', { sessionId: id, ms });
  // The list may have been read before: it shows the loss too.
  window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId: id } }));
}

/**
 * At start: writes into the meetings concerned what audio an earlier page
 * life lost, held in memory when it ended (the held-audio note), or because
 * it ended before a cut-off recording's first chunk was stored. A meeting
 * that cannot be written now is tried again at the next start.
 */
export async function noteLostAudio(): Promise<void> {
  for (const [id, note] of Object.entries(lostHeldAudio())) {
    try {
      await markLostAudio(id, Number(note.ms) || 0, note);
      lostHeldAudioReported(id);
    } catch (error) {
      logger.error(TAG, 'Failed to note lost audio', { sessionId: id, error: errorText(error) });
    }
  }
  for (const record of await getAllSessions({ skipUndecryptable: true })) {
    if (!unfinished(record) || record.lostAudio || record.startTime >= PAGE_STARTED_AT) continue;
    if ((await getAllFromIndex<ChunkRecord>('chunks', 'sessionId', record.sessionId)).length > 0) continue;
    await markLostAudio(record.sessionId, 0, null).catch((error: unknown) =>
      logger.error(TAG, 'Failed to note lost audio', { sessionId: record.sessionId, error: errorText(error) }),
    );
  }
}

export async function getIncompleteRecordings(): Promise<IncompleteRecording[]> {
  const cutOff = (await getAllSessions({ skipUndecryptable: true })).filter(unfinished);
  if (cutOff.length === 0) return [];
  const found: IncompleteRecording[] = [];
  for (const session of cutOff) {
    const chunks = await getAllFromIndex<ChunkRecord>('chunks', 'sessionId', session.sessionId);
    if (chunks.length === 0) continue;
    found.push({ session, chunkCount: chunks.length, totalDurationMs: chunksDurationMs(chunks) });
  }
  found.sort((a, b) => b.session.startTime - a.session.startTime);
  return found;
}

// ---- audio ------------------------------------------------------------------

export function sessionIdOfChunk(chunkId: string): string {
  const at = chunkId.indexOf('-chunk-');
  return at < 0 ? chunkId : chunkId.slice(0, at);
}

function chunkRecordOf(chunk: PlainAudio): ChunkRecord {
  return {
    chunkId: chunk.chunkId,
    sessionId: sessionIdOfChunk(chunk.chunkId),
    startTime: chunk.startTime,
    endTime: chunk.endTime,
    duration: chunk.endTime - chunk.startTime,
    sampleRate: chunk.sampleRate,
    samples: chunk.int16Data.length,
  };
}

// The audio record and its chunk record in one transaction: a refused write
// leaves neither, so a retry starts from a clean slate.
export async function saveAudioChunk(chunk: PlainAudio): Promise<void> {
  const record = chunkRecordOf(chunk);
  await putAll([
    ['audioData', await encryptAudioRecord(chunk)],
    ['chunks', record],
  ]);
  logger.debug(TAG, 'Saved chunk', { sessionId: record.sessionId, chunkId: chunk.chunkId });
}

export async function getAudioChunk(chunkId: string): Promise<PlainAudio | undefined> {
  // A copy: readers own what they are given (the hand-off moves the bytes
  // into a worker), and the held samples are the only ones there are.
  const held = heldWrites.audio(chunkId);
  if (held) return { ...held, int16Data: held.int16Data.slice() };
  const stored = await get('audioData', chunkId);
  if (stored === undefined) return undefined;
  return decryptAudioRecord(stored);
}

// The chunk ids among `chunkIds` whose audio the page has: those in the
// store are found by key alone, without reading (or decrypting) the audio;
// any other is asked of getAudioChunk, which knows every place a chunk's
// audio may wait in.
export async function storedAudioChunkIds(chunkIds: string[]): Promise<Set<string>> {
  const found = (await presentKeys('audioData', chunkIds)) as Set<string>;
  for (const id of chunkIds) if (!found.has(id) && (await getAudioChunk(id)) !== undefined) found.add(id);
  return found;
}

// ---- conversations ----------------------------------------------------------

/**
 * How long the stored audio plays: each chunk's samples at its own rate
 * (16 kHz when unknown). This is the length the player shows; pauses are not in it.
 */
export function chunksAudioMs(chunks: Pick<ChunkRecord, 'samples' | 'sampleRate'>[]): number {
  return chunks.reduce((sum, c) => sum + ((Math.max(0, Number(c.samples)) || 0) / (Number(c.sampleRate) || 16000)) * 1000, 0);
}

export function formatDuration(ms: number): string {
  const total = Math.floor((Number.isFinite(ms) ? ms : 0) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (total >= 3600) return `${h}h ${m}m`;
  if (total >= 60) return `${m}m ${s}s`;
  return `${s}s`;
}

function conversationDate(record: SessionRecord): string {
  if (isValidDateKey(record.recordedOn)) {
    const [y, m, d] = record.recordedOn.split('-').map(Number);
    return dutchDate(new Date(y, m - 1, d, 12));
  }
  const start = new Date(record.startTime);
  const hh = String(start.getHours()).padStart(2, '0');
  const mm = String(start.getMinutes()).padStart(2, '0');
  return `${dutchDate(start)} • ${hh}:${mm}`;
}

// The name a meeting is listed and shown under.
export function shownName(name: string): string {
  return name === '' ? 'Naamloze opname' : name;
}

export function toConversation(record: SessionRecord): Conversation {
  const name = typeof record.metadata?.name === 'string' ? record.metadata.name : '';
  const transcript = Array.isArray(record.transcript) ? record.transcript : [];
  return {
    id: record.sessionId,
    name: shownName(name),
    date: conversationDate(record),
    duration: formatDuration(record.totalDuration ?? 0),
    recordingDate: new Date(record.startTime).toISOString(),
    audioDeletedAt: record.audioDeletedAt ? new Date(record.audioDeletedAt).toISOString() : undefined,
    importedWithoutAudio: record.importedWithoutAudio === true,
    lostAudio: record.lostAudio,
    status: {
      recorded: true,
      transcribed: transcript.length > 0,
      summarized: hasMinutes(record),
      diarized: record.diarizationStatus?.completed === true,
      transcribing: record.transcribing ?? false,
      transcriptionError: record.transcriptionError,
      audioLost: record.lostAudio?.all === true,
    },
    transcript,
    speakerMap: record.speakerMap,
  };
}

export async function getAllConversations(): Promise<Conversation[]> {
  const records = await getAllSessions({ skipUndecryptable: true });
  records.sort((a, b) => b.startTime - a.startTime);
  // A cut-off recording lasts as long as its stored chunks, as the recovery
  // dialog says: its last saved length is often still 0.
  for (const [k, record] of records.entries())
    if (unfinished(record) && !heldWrites.record(record.sessionId))
      records[k] = { ...record, totalDuration: chunksDurationMs(await getAllFromIndex<ChunkRecord>('chunks', 'sessionId', record.sessionId)) };
  const list = records.map(toConversation);
  logger.debug(TAG, 'getAllConversations: Retrieved', { count: list.length });
  return list;
}

export async function getConversation(id: string): Promise<Conversation | undefined> {
  const record = await getSession(id);
  if (!record) {
    logger.debug(TAG, 'getConversation: Session not found', { id });
    return undefined;
  }
  const conversation = toConversation(record);
  logger.debug(TAG, 'getConversation: Retrieved', {
    id,
    recorded: conversation.status.recorded,
    transcribed: conversation.status.transcribed,
  });
  return conversation;
}

// ---- changes of one meeting -------------------------------------------------

export async function updateConversationName(id: string, name: string): Promise<void> {
  await change(id, (r) => ({ ...r, metadata: { ...(r.metadata ?? {}), name }, lastUpdate: Date.now() }));
  logger.debug(TAG, 'updateConversationName: Updated', { id });
}

function withSeconds(segments: StoredSegment[]): StoredSegment[] {
  return segments.map((s) => ({ ...s, startSec: s.startSec ?? s.start, endSec: s.endSec ?? s.end }));
}

export async function saveTranscriptionResult(id: string, segments: StoredSegment[]): Promise<{ staged: boolean }> {
  let staged = false;
  await change(id, (r) => {
    const transcript = withSeconds(segments);
    const now = Date.now();
    if (Array.isArray(r.transcript) && r.transcript.length > 0) {
      staged = true;
      return { ...r, pendingTranscript: transcript, lastUpdate: now };
    }
    const { pendingTranscript: _p, ...rest } = r;
    return { ...rest, transcript, transcriptGeneratedAt: now, lastUpdate: now } as SessionRecord;
  });
  logger.debug(TAG, 'saveTranscriptionResult: Saved', { segments: segments.length, sessionId: id, staged });
  return { staged };
}

export async function discardStagedTranscript(id: string): Promise<void> {
  await serialised(id, async () => {
    const record = await getSession(id);
    if (!record || record.pendingTranscript === undefined) return;
    const { pendingTranscript: _p, ...rest } = record;
    await writeSession(rest as SessionRecord, false);
    logger.debug(TAG, 'discardStagedTranscript: Discarded', { sessionId: id });
  });
}

const MINUTES_SECTION_KEYS = ['summary', 'themas', 'decisions', 'actionItems', 'casuistiek', 'attentionPoints', 'openQuestions'];

/**
 * Whether the meeting has minutes: the flattened `meetingSummary.results`, or any non-empty section of
 * `backendSummary` (minutes of only dossiers, points or questions never reach the flattened form).
 */
export function hasMinutes(r: Pick<SessionRecord, 'backendSummary' | 'meetingSummary'>): boolean {
  if ((r.meetingSummary?.results?.length ?? 0) > 0) return true;
  const backend = r.backendSummary;
  if (!backend || typeof backend !== 'object') return false;
  return MINUTES_SECTION_KEYS.some((k) => {
    const v = backend[k];
    return typeof v === 'string' ? v.trim() !== '' : Array.isArray(v) && v.length > 0;
  });
}

export interface DiarizationResult {
  transcript: StoredSegment[];
  speakerMap: Record<string, string>;
  numSpeakers: number;
}

export async function saveDiarization(
  id: string,
  result: DiarizationResult,
  options: { commitStaged?: boolean } = {},
): Promise<void> {
  await change(id, (r) => {
    const now = Date.now();
    const { pendingTranscript: _p, ...rest } = r;
    let next = rest as SessionRecord;
    if (options.commitStaged) {
      const { pendingExpectedSpeakers, ...withoutPending } = next;
      next = { ...withoutPending, transcriptGeneratedAt: now } as SessionRecord;
      if (pendingExpectedSpeakers) next.expectedSpeakers = pendingExpectedSpeakers.value;
      if (hasMinutes(r)) next.summaryOutdated = true;
    }
    return {
      ...next,
      transcript: result.transcript,
      speakerMap: result.speakerMap,
      speakerEditsManual: false,
      diarizationStatus: { completed: true, numSpeakers: result.numSpeakers, completedAt: now },
      lastUpdate: now,
    };
  });
  logger.debug(TAG, 'saveDiarization: Saved', { sessionId: id, numSpeakers: result.numSpeakers });
}

export interface FlatSummary {
  summary?: string;
  decisions?: string[];
  action_items?: { item?: string; owner?: string; due?: string }[];
  topics?: unknown;
  generated_at: number;
}

export function buildMeetingSummary(flat: FlatSummary): { generatedAt: string; results: SummarySection[] } {
  const generatedAt = new Date(flat.generated_at * 1000).toISOString();
  const results: SummarySection[] = [];
  const section = (agendaId: string, title: string, summary: string, extra: Partial<SummarySection> = {}) =>
    results.push({ agendaId, title, summary, actions: [], decisions: [], generatedAt, ...extra });
  if (flat.summary) section('summary', 'Notulen', flat.summary);
  const decisions = flat.decisions ?? [];
  if (decisions.length > 0)
    section('decisions', 'Beslissingen', decisions.map((d, i) => `${i + 1}. ${d}`).join('\n'), { decisions });
  const items = (flat.action_items ?? []).map((a) => ({
    item: a.item ?? '',
    owner: a.owner ? a.owner : 'niet afgesproken',
    deadline: a.due ? a.due : 'geen deadline afgesproken',
  }));
  if (items.length > 0)
    section(
      'actions',
      'Actiepunten',
      items.map((a, i) => `${i + 1}. ${a.item} — ${a.owner} (${a.deadline})`).join('\n'),
      { actions: items.map((a) => `${a.item} (${a.owner}) - deadline: ${a.deadline}`), actionItems: items },
    );
  if (Array.isArray(flat.topics) && flat.topics.length > 0) {
    const lines = flat.topics.map((t, i) => {
      if (t === null || typeof t !== 'object') return `${i + 1}. ${String(t)}`;
      const topic = t as Record<string, unknown>;
      const theme = topic.theme ?? topic.thema ?? 'Onderwerp';
      const description = topic.description ?? topic.beschrijving ?? '';
      return `${i + 1}. **${String(theme)}**: ${String(description)}`;
    });
    section('topics', "Belangrijkste thema's", lines.join('\n'));
  }
  return { generatedAt, results };
}

export async function setTranscriptionStatus(id: string, transcribing: boolean, error?: string): Promise<void> {
  await change(id, (r) => {
    const { transcriptionError: _t, ...rest } = r;
    const next = { ...rest, transcribing, lastUpdate: Date.now() } as SessionRecord;
    if (error !== undefined) next.transcriptionError = error;
    return next;
  });
  logger.debug(TAG, 'setTranscriptionStatus', { sessionId: id, transcribing });
  window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId: id } }));
}

/** Forgets the stored failure of an earlier run (after a run that succeeded); writes only when there is one. */
export async function clearTranscriptionError(id: string): Promise<void> {
  await change(id, (r) => {
    if (r.transcriptionError === undefined) return r;
    const { transcriptionError: _e, ...rest } = r;
    return rest as SessionRecord;
  });
}

// ---- record helpers ---------------------------------------------------------

export function applyBackendSummary(record: SessionRecord, minutes: Record<string, unknown>): SessionRecord {
  const { summaryOutdated: _s, ...rest } = record;
  return { ...rest, backendSummary: minutes, editedSummary: {} } as SessionRecord;
}

export function applyExpectedSpeakers(record: SessionRecord, count: number | null): SessionRecord {
  if (Array.isArray(record.transcript) && record.transcript.length > 0)
    return { ...record, pendingExpectedSpeakers: { value: count } };
  const { pendingExpectedSpeakers: _p, ...rest } = record;
  return { ...rest, expectedSpeakers: count } as SessionRecord;
}

// The minutes of a run in one write: the flattened form and the minutes as
// produced land together, so a failed save leaves neither half behind.
export async function saveMinutesResult(id: string, flat: FlatSummary, minutes: Record<string, unknown>): Promise<void> {
  const meetingSummary = buildMeetingSummary(flat);
  // Minutes that arrived make the failure of an earlier run stale.
  await change(id, (r) => {
    const { transcriptionError: _e, ...rest } = applyBackendSummary(r, minutes);
    return { ...rest, meetingSummary, lastUpdate: Date.now() } as SessionRecord;
  });
  logger.debug(TAG, 'saveMinutesResult: Saved', { sessionId: id });
}
