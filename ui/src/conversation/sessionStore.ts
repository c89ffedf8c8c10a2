// The page-wide working copy of one meeting's transcript, with undo and an ordered write queue.
import { logger } from '../lib/logger';
import { getSession, saveSessionSnapshot, type SessionRecord, type StoredSegment } from '../storage/records';
import { mergeSpeakerIds, moveSentences, setRowText } from './transcript';

const TAG = 'SessionStore';

export interface SessionStoreState {
  session: SessionRecord | null;
  isLoading: boolean;
  error: string | null;
  _undo: { transcript?: StoredSegment[]; speakerMap?: Record<string, string>; speakerEditsManual?: boolean } | null;
}

export interface SessionStorage {
  getSession: (id: string) => Promise<SessionRecord | undefined>;
  saveSessionSnapshot: (partial: SessionRecord) => Promise<void>;
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : '';
}

export class SessionStore {
  private m_state: SessionStoreState = { session: null, isLoading: false, error: null, _undo: null };
  private m_listeners = new Set<() => void>();
  private m_generation = 0;
  private m_writes: Promise<void> = Promise.resolve();

  constructor(
    private readonly m_storage: SessionStorage = { getSession, saveSessionSnapshot },
    private readonly m_now: () => number = Date.now,
  ) {}

  get state(): SessionStoreState {
    return this.m_state;
  }

  subscribe(listener: () => void): () => void {
    this.m_listeners.add(listener);
    return () => this.m_listeners.delete(listener);
  }

  private set(partial: Partial<SessionStoreState>): void {
    this.m_state = { ...this.m_state, ...partial };
    for (const l of this.m_listeners) l();
  }

  async loadSession(sessionId: string): Promise<void> {
    const generation = ++this.m_generation;
    const copyBefore = this.m_state.session;
    this.set({ isLoading: true });
    try {
      const record = await this.m_storage.getSession(sessionId);
      if (generation !== this.m_generation) return;
      if (this.m_state.session !== copyBefore) {
        this.set({ isLoading: false });
        return;
      }
      if (!record) throw new Error('Session not found');
      const { pendingTranscript: _pending, ...copy } = record;
      this.set({ session: copy as SessionRecord, isLoading: false, error: null, _undo: null });
    } catch (error) {
      if (generation !== this.m_generation) return;
      logger.error(TAG, 'Failed to load session', { sessionId, error: message(error) });
      this.set({ isLoading: false, error: message(error) || 'Failed to load session' });
    }
  }

  updateSession(partial: Partial<SessionRecord>): void {
    const s = this.m_state.session;
    if (!s) return;
    this.set({ session: { ...s, ...partial, lastUpdate: this.m_now() }, _undo: null });
  }

  private snapshot() {
    const s = this.m_state.session!;
    return { transcript: s.transcript, speakerMap: s.speakerMap, speakerEditsManual: s.speakerEditsManual };
  }

  reassignSegments(indices: number[], speakerId: number): void {
    const s = this.m_state.session;
    if (!s?.transcript || indices.length === 0) return;
    const undo = this.snapshot();
    const picked = new Set(indices);
    const transcript = s.transcript.map((seg, i) => (picked.has(i) && seg.speakerId !== speakerId ? { ...seg, speakerId } : seg));
    this.set({ session: { ...s, transcript, speakerEditsManual: true, lastUpdate: this.m_now() }, _undo: undo });
  }

  setRowText(indices: number[], value: string | null): boolean {
    const s = this.m_state.session;
    if (!s?.transcript) return false;
    const transcript = setRowText(s.transcript, indices, value);
    if (!transcript) return false;
    this.set({ session: { ...s, transcript, lastUpdate: this.m_now() }, _undo: null });
    return true;
  }

  applySentenceCorrection(originalIndices: number[], from: number, to: number, speakerId: number): boolean {
    const s = this.m_state.session;
    if (!s?.transcript) return false;
    const transcript = moveSentences(s.transcript, originalIndices, from, to, speakerId);
    if (!transcript) return false;
    const undo = this.snapshot();
    this.set({ session: { ...s, transcript, speakerEditsManual: true, lastUpdate: this.m_now() }, _undo: undo });
    return true;
  }

  undoLastEdit(): boolean {
    const s = this.m_state.session;
    const undo = this.m_state._undo;
    if (!s || !undo) return false;
    this.set({ session: { ...s, ...undo, lastUpdate: this.m_now() }, _undo: null });
    return true;
  }

  mergeSpeakers(ids: number[], targetId: number): boolean {
    const s = this.m_state.session;
    if (!s?.transcript) return false;
    const merged = mergeSpeakerIds(s.transcript, s.speakerMap ?? {}, ids, targetId);
    if (!merged) return false;
    const diarizationStatus = s.diarizationStatus ? { ...s.diarizationStatus, numSpeakers: merged.numSpeakers } : undefined;
    this.set({
      session: { ...s, transcript: merged.transcript, speakerMap: merged.speakerMap, diarizationStatus, lastUpdate: this.m_now() },
      _undo: null,
    });
    return true;
  }

  /**
   * Queues a write of the transcript fields as they are now; writes run one after another.
   * Resolves when this write is done: true when stored.
   */
  persistSession(): Promise<boolean> {
    const s = this.m_state.session;
    if (!s) return Promise.resolve(false);
    const partial = {
      sessionId: s.sessionId,
      transcript: s.transcript,
      speakerMap: s.speakerMap,
      speakerEditsManual: s.speakerEditsManual,
      diarizationStatus: s.diarizationStatus,
    } as SessionRecord;
    const write = this.m_writes.then(async () => {
      try {
        await this.m_storage.saveSessionSnapshot(partial);
        logger.info(TAG, 'Session persisted', { sessionId: partial.sessionId });
        return true;
      } catch (error) {
        logger.error(TAG, 'Failed to persist session', { sessionId: partial.sessionId, error: message(error) });
        this.set({ error: message(error) || 'Failed to save session' });
        return false;
      }
    });
    this.m_writes = write.then(() => undefined);
    return write;
  }

  reset(): void {
    this.m_generation++;
    this.set({ session: null, error: null, _undo: null, isLoading: false });
  }
}

export const sessionStore = new SessionStore();

/**
 * Speaker names from the panel: stored through the copy and the write queue, so a snapshot queued
 * earlier cannot bring the old names back.
 */
export async function saveSpeakerNames(store: SessionStore, drafts: Record<string, string>): Promise<boolean> {
  const s = store.state.session;
  if (!s) return false;
  const speakerMap = { ...(s.speakerMap ?? {}), ...drafts };
  store.updateSession({ speakerMap });
  const stored = await store.persistSession();
  if (!stored) logger.error('ConversationDetail', 'Failed to update speaker names', { error: store.state.error });
  return stored;
}
