// The page's side of processing one meeting: the pipeline commands, the
// audio hand-off and the start flows the conversation screen offers (full
// processing, minutes after review, speaker re-detection), with the local
// phase of the open meeting kept in step with the processing store.

import { errorText, invoke as coreInvoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { isAuthExpiredError } from '../auth/client';
import { handOffSessionWav } from '../audio/wav';
import { modelGateFor } from '../models/client';
import { normaliseSections } from '../conversation/minutes';
import { toReviewedSegments, displayedText } from '../conversation/transcript';
import { recordingDateLabel } from '../storage/dates';
import { applyExpectedSpeakers, changeSession, getSession, type SessionRecord, type StoredSegment } from '../storage/records';
import type { Stage } from './estimate';
import { processingStore, type PipelineMode, type ProcessingStore, type QueueType } from './store';

const TAG = 'Pipeline';

export const QUEUE_REQUEST_EVENT = 'pipeline-queue-request';
export const AUDIO_DELETED_TEXT = 'Kan geen transcript genereren: audio is verwijderd.';
export const AUDIO_LOST_TEXT = 'Kan geen transcript genereren: de audio van deze opname is verloren gegaan.';
export const NO_SEGMENTS_TEXT = 'Geen transcriptsegmenten gevonden om notulen van te genereren.';
export const MINUTES_FAILED_PREFIX = 'Notulen genereren mislukt: ';
export const REDETECT_FAILED_PREFIX = 'Opnieuw toewijzen mislukt: ';
export const CANCELLED_NOTICE = 'Verwerking geannuleerd';
export const BL6_BANNER_SUFFIX = '% van het transcript is al verwerkt tijdens de opname';

export interface QueueRequestDetail {
  sessionId: string;
  sessionName: string;
  type: QueueType;
  expectedSpeakers?: number;
  customInstructions?: string;
  summarySections?: Record<string, boolean>;
}

// Participant count as typed: 2 to 20 is a count, anything else automatic.
export function parseParticipantCount(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return n >= 2 && n <= 20 ? n : null;
}

// Every segment, hidden ones too, with the reviewed speaker names and the
// word timings: speaker re-detection works on all of it.
export function redetectionSegments(transcript: StoredSegment[], speakerMap: Record<string, string> | undefined) {
  return transcript.map((s) => {
    const mapped = typeof s.speakerId === 'number' ? speakerMap?.[String(s.speakerId)] : undefined;
    return {
      id: s.id,
      start: s.start,
      end: s.end,
      text: displayedText(s),
      speaker: mapped !== undefined ? mapped : s.speaker,
      words: s.words,
    };
  });
}

export function minutesSegments(record: SessionRecord) {
  return toReviewedSegments(Array.isArray(record.transcript) ? record.transcript : [], record.speakerMap);
}

function blockSegments(record: SessionRecord) {
  if (!Array.isArray(record.bl6Segments) || record.bl6Segments.length === 0) return null;
  return record.bl6Segments.map((s) => ({ id: s.id, start: s.start, end: s.end, text: s.text, speaker: s.speaker, words: s.words }));
}

// The meeting's own name; null when it has none.
export function storedMeetingName(record: SessionRecord | undefined): string | null {
  const name = record?.metadata?.name;
  return typeof name === 'string' && name !== '' ? name : null;
}

function meetingName(record: SessionRecord | undefined): string {
  return storedMeetingName(record) ?? 'Verwerking';
}

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface LocalProcessing {
  phase: 'idle' | 'preparing' | 'running';
  stage: Stage | null;
  priority: 'background' | 'foreground';
  cancelling: boolean;
  error: string | null;
  bl6BannerPct: number | null;
  redetect: boolean;
  startCheck: 'idle' | 'checking' | 'starting';
  notice: string | null;
}

export interface ControllerDeps {
  store?: ProcessingStore;
  invoke?: Invoke;
  handOff?: (sessionId: string) => Promise<string>;
  onBattery?: () => boolean | null;
  showModelsMissing?: () => void;
  // Shows "Weinig werkgeheugen vrij"; true to start anyway.
  confirmLowMemory?: () => Promise<boolean>;
  memoryCheckLimitMs?: number;
  // Called when the cancel notice should go away (after 5000 ms).
  startTimer?: (ms: number, fire: () => void) => void;
}

export function initialLocal(): LocalProcessing {
  return {
    phase: 'idle',
    stage: null,
    priority: 'background',
    cancelling: false,
    error: null,
    bl6BannerPct: null,
    redetect: false,
    startCheck: 'idle',
    notice: null,
  };
}

// The processing of one open meeting.
export class MeetingController {
  private local: LocalProcessing = initialLocal();
  private readonly listeners = new Set<() => void>();
  private readonly store: ProcessingStore;
  private readonly invoke: Invoke;
  private readonly deps: ControllerDeps;
  private unsubscribe: (() => void) | null = null;
  private lastStage: Stage | null | undefined = undefined;

  constructor(
    readonly sessionId: string,
    deps: ControllerDeps = {},
  ) {
    this.deps = deps;
    this.store = deps.store ?? processingStore;
    this.invoke = deps.invoke ?? ((c, a) => coreInvoke(c, a));
  }

  get state(): LocalProcessing {
    return this.local;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<LocalProcessing>): void {
    this.local = { ...this.local, ...patch };
    for (const l of [...this.listeners]) l();
  }

  // Follows the store while this meeting is shown.
  attach(): () => void {
    this.unsubscribe = this.store.subscribe(() => this.follow());
    this.follow();
    return () => this.detach();
  }

  detach(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  private follow(): void {
    const s = this.store.get();
    if (s.sessionId === this.sessionId && (s.phase === 'preparing' || s.phase === 'running') && s.stage !== this.lastStage) {
      this.lastStage = s.stage;
      this.set({ phase: s.phase, stage: s.stage });
    }
    if (s.sessionId !== this.sessionId) this.lastStage = undefined;
    if (s.progress > 0 && s.stage === 'transcribing' && s.sessionId === this.sessionId && this.local.bl6BannerPct !== null)
      this.set({ bl6BannerPct: null });
    if (s.pipelineError?.sessionId === this.sessionId) {
      const message = s.pipelineError.message;
      this.store.setPipelineError(null);
      this.set({ phase: 'idle', stage: null, cancelling: false, error: message });
    }
    if (s.pipelineCancelled?.sessionId === this.sessionId) {
      this.store.setPipelineCancelled(null);
      this.set({ phase: 'idle', stage: null, cancelling: false, error: null, notice: CANCELLED_NOTICE });
      (this.deps.startTimer ?? ((ms, fire) => void setTimeout(fire, ms)))(5000, () => {
        if (this.local.notice === CANCELLED_NOTICE) this.set({ notice: null });
      });
    }
    if (s.awaitingSpeakerReview?.sessionId === this.sessionId && this.local.phase !== 'idle') this.set({ phase: 'idle', stage: null });
  }

  // `session-updated` of this meeting: once the store no longer runs it (the
  // job completed), the screen is idle again. While it runs, the store's
  // stages keep the phase.
  sessionUpdated(): void {
    const s = this.store.get();
    if (this.local.phase !== 'idle' && (s.sessionId !== this.sessionId || s.phase === 'idle')) this.set({ phase: 'idle', stage: null, cancelling: false });
  }

  setRedetect(on: boolean): void {
    this.set({ redetect: on });
  }

  // ---- opening a meeting --------------------------------------------------------

  async open(record: SessionRecord | undefined): Promise<void> {
    if (!record) {
      await this.invoke('clear_pipeline_checkpoint', { sessionId: this.sessionId }).catch(() => {});
      return;
    }
    if (typeof record.transcriptionError === 'string') this.set({ error: record.transcriptionError });
    try {
      const checkpoint = (await this.invoke('get_pipeline_status', { sessionId: this.sessionId })) as { stage?: { stage?: string } } | null;
      const stage = checkpoint?.stage?.stage;
      if (stage === 'Interrupted' || stage === 'AwaitingSpeakerReview') this.set({ phase: 'idle' });
    } catch (error) {
      logger.warn(TAG, 'Failed to check checkpoint', { error: errorText(error) });
    }
    try {
      const active = (await this.invoke('get_active_pipeline_info', { sessionId: this.sessionId })) as
        | { stage?: Stage | null; priority?: string }
        | null;
      if (active)
        this.set({
          phase: 'running',
          stage: active.stage ?? null,
          priority: active.priority === 'foreground' ? 'foreground' : 'background',
        });
    } catch (error) {
      logger.error(TAG, 'Failed to check active pipeline', { error: errorText(error) });
    }
  }

  private storeBusy(): boolean {
    return this.store.get().phase !== 'idle';
  }

  // A start while another job runs: offer to queue it behind that job.
  private async requestQueue(
    type: QueueType,
    extra: Omit<QueueRequestDetail, 'sessionId' | 'sessionName' | 'type'> = {},
    record?: SessionRecord,
  ): Promise<void> {
    const known = record ?? (await getSession(this.sessionId).catch(() => undefined));
    const detail: QueueRequestDetail = { sessionId: this.sessionId, sessionName: meetingName(known), type, ...extra };
    window.dispatchEvent(new CustomEvent(QUEUE_REQUEST_EVENT, { detail }));
  }

  // Reads the meeting and makes it the store's job, still preparing.
  private async activate(mode: PipelineMode, stages?: Stage[]): Promise<SessionRecord> {
    const r = await getSession(this.sessionId);
    if (!r) throw new Error(`Session not found: ${this.sessionId}`);
    this.store.setActive(this.sessionId, meetingName(r), r.totalDuration ?? 0, this.deps.onBattery?.() ?? null, false, mode, stages);
    return r;
  }

  // The core took the job: it runs in the foreground.
  private started(): void {
    this.set({ phase: 'running', priority: 'foreground' });
    this.store.setRunning();
  }

  private modelsMissing(action: 'transcribe' | 'summarize'): boolean {
    if (modelGateFor(action) !== 'models') return false;
    this.deps.showModelsMissing?.();
    return true;
  }

  private handOff(): Promise<string> {
    return (this.deps.handOff ?? handOffSessionWav)(this.sessionId);
  }

  private failStart(error: unknown, prefix: string, log: string): void {
    logger.error(TAG, log, { error: errorText(error) });
    this.store.setIdle();
    if (isAuthExpiredError(error)) {
      this.set({ phase: 'idle', stage: null });
      return;
    }
    this.set({ phase: 'idle', stage: null, error: prefix + errorText(error) });
  }

  // ---- full processing --------------------------------------------------------

  async startFull(count: number | null, record?: SessionRecord): Promise<void> {
    if (this.local.phase !== 'idle') return;
    if (this.modelsMissing('transcribe')) return;
    if (this.storeBusy()) {
      await this.requestQueue('full_pipeline', count !== null ? { expectedSpeakers: count } : {}, record);
      return;
    }
    const current = record ?? (await getSession(this.sessionId).catch(() => undefined));
    if (current?.audioDeletedAt || current?.lostAudio?.all) {
      this.set({ error: current.audioDeletedAt ? AUDIO_DELETED_TEXT : AUDIO_LOST_TEXT });
      return;
    }
    this.set({ error: null });
    this.invoke('first_run_notice_check')
      .then((first) => first === true && this.store.setFirstRunNotice(true))
      .catch((error) => logger.warn(TAG, 'first_run_notice_check faalde (non-fatal)', { error: errorText(error) }));
    this.set({ phase: 'preparing' });
    try {
      const r = await this.activate('transcribe');
      try {
        await this.invoke('force_clear_pipeline', { sessionId: this.sessionId });
      } catch (error) {
        if (isAuthExpiredError(error)) throw error;
        logger.warn(TAG, 'force_clear_pipeline pre-clear failed (non-fatal)', { error: errorText(error) });
      }
      const wavPath = await this.handOff();
      this.set({ stage: 'transcribing' });
      const existing = blockSegments(r);
      if (existing && (r.bl6CompletionPct ?? 0) > 0) this.set({ bl6BannerPct: r.bl6CompletionPct ?? 0 });
      await changeSession(this.sessionId, (x) => applyExpectedSpeakers(x, count));
      await this.invoke('start_background_pipeline', {
        sessionId: this.sessionId,
        wavPath,
        priority: 'foreground',
        customInstructions: r.customInstructions ?? null,
        summarySections: r.summarySections ? normaliseSections(r) : null,
        recordingDate: recordingDateLabel(r) ?? null,
        existingSegments: existing,
        whisperOffsetMs: existing ? (r.bl6OffsetMs ?? null) : null,
        bl6CompletionPct: existing ? (r.bl6CompletionPct ?? null) : null,
        bl6ChunkBoundaries: existing ? (r.bl6ChunkBoundaries ?? null) : null,
        expectedSpeakers: count,
      });
      if (existing)
        await changeSession(this.sessionId, (x) => {
          const { bl6Segments: _a, bl6OffsetMs: _b, bl6CompletionPct: _c, bl6ChunkBoundaries: _d, ...rest } = x;
          return rest as SessionRecord;
        }).catch(() => {});
      this.started();
    } catch (error) {
      this.set({ bl6BannerPct: null });
      this.failStart(error, '', 'Failed to start pipeline');
    }
  }

  // ---- minutes ------------------------------------------------------------------

  // The free-memory check before minutes; true when the start may go on.
  async memoryCheck(sections?: Record<string, boolean> | null, instructions?: string | null): Promise<boolean> {
    if (this.local.startCheck !== 'idle') return false;
    this.set({ startCheck: 'checking' });
    let record: SessionRecord | undefined;
    try {
      record = await getSession(this.sessionId);
    } catch {
      record = undefined;
    }
    let warn = false;
    const transcript = record ? minutesSegments(record) : [];
    if (record && transcript.length > 0) {
      const limit = this.deps.memoryCheckLimitMs ?? 5000;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<boolean>((resolve) => {
        timer = setTimeout(() => resolve(false), limit);
      });
      warn = await Promise.race([
        this.invoke('check_notulen_memory', {
          transcript,
          customInstructions: instructions !== undefined ? instructions : (record.customInstructions ?? null),
          summarySections: sections !== undefined ? sections : normaliseSections(record),
          recordingDate: recordingDateLabel(record) ?? null,
        }).then(
          (answer) => answer === true,
          () => false,
        ),
        timeout,
      ]);
      clearTimeout(timer);
    }
    const go = warn ? await (this.deps.confirmLowMemory ?? (async () => true))() : true;
    this.set({ startCheck: go ? 'starting' : 'idle' });
    return go;
  }

  // Minutes with the stored options; `checked` when the dialog made the
  // memory check already.
  async startMinutes(checked = false): Promise<void> {
    try {
      if (this.modelsMissing('summarize')) return;
      if (!checked && !(await this.memoryCheck())) return;
      if (this.storeBusy()) {
        await this.requestQueue('summarization');
        return;
      }
      // A new attempt replaces the failure of an earlier one.
      this.set({ phase: 'preparing', stage: 'summarizing', error: null });
      try {
        const r = await this.activate('summarize');
        const segments = minutesSegments(r);
        if (segments.length === 0) {
          this.store.setIdle();
          this.set({ phase: 'idle', stage: null, error: NO_SEGMENTS_TEXT });
          return;
        }
        const wavPath = await this.handOff();
        await this.invoke('continue_pipeline_summarization', {
          sessionId: this.sessionId,
          wavPath,
          existingSegments: segments,
          customInstructions: r.customInstructions ?? null,
          summarySections: r.summarySections ? normaliseSections(r) : null,
          resumeStage: null,
          recordingDate: recordingDateLabel(r) ?? null,
          expectedSpeakers: null,
          priority: 'foreground',
        });
        this.started();
      } catch (error) {
        const text = errorText(error);
        this.failStart(error, /al een vergadering verwerkt/i.test(text) ? '' : MINUTES_FAILED_PREFIX, 'Failed to continue summarization');
      }
    } finally {
      this.set({ startCheck: 'idle' });
    }
  }

  // The minutes options dialog's generate button, after its memory check.
  async startMinutesWith(sections: Record<string, boolean>, instructions: string): Promise<void> {
    try {
      await changeSession(this.sessionId, (r) => ({
        ...r,
        summarySections: sections,
        summarySectionsExplicit: true,
        customInstructions: instructions,
        lastUpdate: Date.now(),
      }));
    } catch (error) {
      logger.error('ConversationDetail', 'Failed to save summary settings', { error: errorText(error) });
    }
    if (this.storeBusy()) {
      await this.requestQueue('summarization', { customInstructions: instructions, summarySections: sections });
      this.set({ startCheck: 'idle' });
      return;
    }
    await this.startMinutes(true);
  }

  // ---- speaker re-detection -------------------------------------------------------

  async startRedetect(count: number | null): Promise<void> {
    if (this.local.phase !== 'idle') return;
    if (this.modelsMissing('transcribe')) return;
    this.set({ redetect: false });
    if (this.storeBusy()) {
      await this.requestQueue('rediarize', count !== null ? { expectedSpeakers: count } : {});
      return;
    }
    this.set({ phase: 'preparing', stage: 'diarizing' });
    try {
      const r = await this.activate('transcribe', ['diarizing']);
      await changeSession(this.sessionId, (x) => ({ ...x, expectedSpeakers: count }));
      const wavPath = await this.handOff();
      await this.invoke('continue_pipeline_summarization', {
        sessionId: this.sessionId,
        wavPath,
        existingSegments: redetectionSegments(Array.isArray(r.transcript) ? r.transcript : [], r.speakerMap),
        customInstructions: r.customInstructions ?? null,
        summarySections: r.summarySections ? normaliseSections(r) : null,
        resumeStage: 'diarizing',
        recordingDate: recordingDateLabel(r) ?? null,
        expectedSpeakers: count,
        priority: 'foreground',
      });
      this.started();
    } catch (error) {
      this.failStart(error, REDETECT_FAILED_PREFIX, 'Failed to start speaker re-detection');
    }
  }

  // ---- controls -------------------------------------------------------------------

  async speedUp(): Promise<void> {
    if (this.local.phase !== 'running') return;
    try {
      await this.invoke('set_processing_priority', { sessionId: this.sessionId, priority: 'foreground' });
      this.set({ priority: 'foreground' });
    } catch (error) {
      logger.error(TAG, 'Failed to switch priority', { error: errorText(error) });
      isAuthExpiredError(error);
    }
  }

  async cancel(): Promise<void> {
    if (this.local.phase !== 'running' || this.local.cancelling) return;
    this.set({ cancelling: true });
    const command =
      this.local.stage === 'transcribing'
        ? 'cancel_transcription'
        : this.local.stage === 'diarizing'
          ? 'cancel_diarization'
          : this.local.stage === 'summarizing'
            ? 'cancel_summary'
            : 'force_clear_pipeline';
    try {
      await this.invoke(command, { sessionId: this.sessionId });
      if (command === 'force_clear_pipeline') this.set({ cancelling: false });
    } catch (error) {
      logger.error(TAG, 'Failed to cancel', { error: errorText(error) });
      this.set({ cancelling: false });
      isAuthExpiredError(error);
    }
  }
}
