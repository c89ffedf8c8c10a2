// Turns the core's pipeline events into page state and stored results: stage
// and progress go to the processing store at once; transcript, speaker labels
// and minutes are stored, and jobs are ended, in one chain of steps that run
// strictly in arrival order.

import { errorText, invoke as coreInvoke, listen as coreListen, type EventRecord, type UnlistenFn } from '../lib/bridge';
import { logger } from '../lib/logger';
import { isAuthExpiredError } from '../auth/client';
import { hasRecordingDate, recordingDateMs } from '../storage/dates';
import {
  discardStagedTranscript,
  getSession,
  saveDiarization,
  saveMinutesResult,
  saveTranscriptionResult,
  setTranscriptionStatus,
  clearTranscriptionError,
  type StoredSegment,
} from '../storage/records';
import type { Stage } from './estimate';
import { storedMeetingName } from './client';
import { findSpeakerNames, type NameAnchor } from './speakerNames';
import { DEFAULT_STAGES, processingStore, type ProcessingStore, type QueueItem } from './store';

const TAG = 'PipelineEventBridge';

export const PIPELINE_EVENTS = [
  'pipeline:stage-changed',
  'pipeline:transcription-progress',
  'pipeline:diarization-progress',
  'pipeline:summarization-progress',
  'pipeline:awaiting-speaker-review',
  'pipeline:cpu-fallback',
  'pipeline:transcription-complete',
  'pipeline:diarization-complete',
  'pipeline:summarization-complete',
  'pipeline:completed',
  'pipeline:error',
  'pipeline:cancelled',
] as const;

export const STEP_LIMIT_MS = 120_000;
export const STAGE_LABELS: Record<string, string> = {
  transcribing: 'Transcriptie',
  diarizing: 'Sprekersherkenning',
  summarizing: 'Notulen',
};
export const QUEUE_CLEARED_TEXT = 'De wachtrij is gewist omdat de verwerking is geannuleerd.';

// "failed": a transcript save began and did not finish; "staged": the new
// transcript waits in `pendingTranscript`; "anomaly": the labels were not
// committed; "minutes-failed": the minutes could not be stored.
export type SaveState = 'failed' | 'staged' | 'anomaly' | 'minutes-failed';

export interface BridgeDeps {
  store?: ProcessingStore;
  listen?: (event: string, handler: (e: EventRecord<unknown>) => void) => Promise<UnlistenFn>;
  invoke?: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  markTranscribed?: (sessionId: string) => void;
  toast?: (text: string, durationMs: number, announcement?: string) => void;
  startQueueItem?: (item: QueueItem) => void;
  // Reloads the open meeting's working copy when it holds this meeting.
  reloadSession?: (sessionId: string) => void;
  // The step time limit's timer; replaceable so tests can fire it.
  startTimer?: (ms: number, fire: () => void) => () => void;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

type Payload = Record<string, unknown>;

const MONTHS = ['januari', 'februari', 'maart', 'april', 'mei', 'juni', 'juli', 'augustus', 'september', 'oktober', 'november', 'december'];
const DAY_MONTH = new RegExp(`^\\d{1,2}\\s+(?:${MONTHS.join('|')})$`, 'i');

function completeDeadline(value: unknown, year: number): unknown {
  if (typeof value !== 'string') return value;
  const trimmed = value.trim();
  return DAY_MONTH.test(trimmed) ? `${trimmed} ${year}` : value;
}

// Deadlines of the form "12 maart" get the meeting's year.
export function completeDeadlineYears(summary: Payload, reference: number | Date): Payload {
  const time = reference instanceof Date ? reference.getTime() : reference;
  if (!Number.isFinite(time)) return summary;
  const year = new Date(time).getFullYear();
  const out: Payload = { ...summary };
  if (Array.isArray(summary.actionItems))
    out.actionItems = summary.actionItems.map((a) =>
      a && typeof a === 'object' && 'deadline' in a ? { ...a, deadline: completeDeadline((a as Payload).deadline, year) } : a,
    );
  if (Array.isArray(summary.casuistiek))
    out.casuistiek = summary.casuistiek.map((c) => {
      if (!c || typeof c !== 'object' || !Array.isArray((c as Payload).actiepunten)) return c;
      const points = ((c as Payload).actiepunten as unknown[]).map((p) =>
        p && typeof p === 'object' && !Array.isArray(p) && 'wanneer' in p ? { ...p, wanneer: completeDeadline((p as Payload).wanneer, year) } : p,
      );
      return { ...c, actiepunten: points };
    });
  return out;
}

interface Span {
  start: number;
  end: number;
  speaker: number;
}

// Gives each segment the speaker of the span that matches it (within
// 0.01 s), else of the first span that overlaps it.
export function labelSegments(transcript: StoredSegment[], spans: Span[], names: (id: number) => string): StoredSegment[] {
  if (spans.length === 0) return transcript;
  return transcript.map((seg) => {
    const span =
      spans.find((s) => Math.abs(s.start - seg.start) < 0.01 && Math.abs(s.end - seg.end) < 0.01) ??
      spans.find((s) => s.start < seg.end && s.end > seg.start);
    if (!span) {
      const { speakerId: _s, ...rest } = seg;
      return rest as StoredSegment;
    }
    return { ...seg, speakerId: span.speaker, speaker: names(span.speaker) };
  });
}

function validSpans(value: unknown): Span[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (s): s is Span =>
      !!s && typeof s === 'object' && Number.isFinite((s as Span).start) && Number.isFinite((s as Span).end) && Number.isInteger((s as Span).speaker),
  );
}

function stageOfEvent(event: string, payload: Payload): Stage | null {
  switch (event) {
    case 'pipeline:stage-changed':
      return ['transcribing', 'diarizing', 'summarizing'].includes(String(payload.stage)) ? (payload.stage as Stage) : null;
    case 'pipeline:transcription-progress':
    case 'pipeline:transcription-complete':
      return 'transcribing';
    case 'pipeline:diarization-progress':
    case 'pipeline:diarization-complete':
      return 'diarizing';
    case 'pipeline:summarization-progress':
    case 'pipeline:summarization-complete':
      return 'summarizing';
    default:
      return null;
  }
}

export class PipelineEventBridge {
  private readonly store: ProcessingStore;
  private readonly deps: Required<Omit<BridgeDeps, 'store'>>;
  private chain: Promise<void> = Promise.resolve();
  // Progress events that first adopt a run, still reading its record.
  private readonly adopting = new Set<Promise<void>>();
  private readonly saveStates = new Map<string, SaveState>();
  // Meetings whose job ended in this page: their late events adopt nothing.
  private readonly ended = new Set<string>();
  private unlisteners: UnlistenFn[] = [];
  private mounted = false;

  constructor(deps: BridgeDeps = {}) {
    this.store = deps.store ?? processingStore;
    this.deps = {
      listen: deps.listen ?? ((event, handler) => coreListen(event, handler)),
      invoke: deps.invoke ?? ((command, args) => coreInvoke(command, args)),
      markTranscribed: deps.markTranscribed ?? (() => {}),
      toast: deps.toast ?? (() => {}),
      startQueueItem: deps.startQueueItem ?? (() => {}),
      reloadSession: deps.reloadSession ?? (() => {}),
      startTimer:
        deps.startTimer ??
        ((ms, fire) => {
          const t = setTimeout(fire, ms);
          return () => clearTimeout(t);
        }),
      sleep: deps.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms))),
      now: deps.now ?? (() => Date.now()),
    };
  }

  saveState(sessionId: string): SaveState | undefined {
    return this.saveStates.get(sessionId);
  }

  // Resolves when every step appended so far has run, and every adoption
  // begun so far has been decided.
  async idle(): Promise<void> {
    await Promise.all([this.chain, ...this.adopting]);
  }

  async mount(): Promise<void> {
    this.mounted = true;
    for (const name of PIPELINE_EVENTS) {
      try {
        const off = await this.deps.listen(name, (e) => this.receive(name, e.payload));
        if (!this.mounted) off();
        else this.unlisteners.push(off);
      } catch (error) {
        logger.error(TAG, 'Failed to subscribe', { event: name, error: errorText(error) });
      }
    }
  }

  unmount(): void {
    this.mounted = false;
    for (const off of this.unlisteners) off();
    this.unlisteners = [];
  }

  // One event as delivered by the core.
  receive(event: string, payload: unknown): void {
    if (!payload || typeof payload !== 'object' || typeof (payload as Payload).session_id !== 'string') {
      logger.warn(TAG, 'Skipped an event with a malformed payload', { event });
      return;
    }
    const p = payload as Payload;
    const id = p.session_id as string;
    switch (event) {
      case 'pipeline:stage-changed':
      case 'pipeline:transcription-progress':
      case 'pipeline:diarization-progress':
      case 'pipeline:summarization-progress':
        if (this.needsAdoption(id)) {
          const adoption = this.adopt(id, stageOfEvent(event, p)).then(() => this.immediate(event, p));
          this.adopting.add(adoption);
          void adoption.finally(() => this.adopting.delete(adoption));
        } else this.immediate(event, p);
        return;
      case 'pipeline:cpu-fallback':
        this.store.setCpuFallbackNotice({ sessionId: id });
        return;
      case 'pipeline:transcription-complete':
        this.step(event, async (aborted) => {
          await this.adopt(id, 'transcribing');
          if (this.matches(id)) await this.transcriptionComplete(id, p, aborted);
        });
        return;
      case 'pipeline:diarization-complete':
        this.step(event, async (aborted) => {
          await this.adopt(id, 'diarizing');
          if (this.matches(id)) await this.diarizationComplete(id, p, aborted);
        });
        return;
      case 'pipeline:summarization-complete':
        this.step(event, async (aborted) => {
          await this.adopt(id, 'summarizing');
          if (this.matches(id)) await this.summarizationComplete(id, p, aborted);
        });
        return;
      case 'pipeline:awaiting-speaker-review':
      case 'pipeline:completed':
      case 'pipeline:error':
      case 'pipeline:cancelled':
        this.step(event, async () => {
          const leftover = await this.settle(id);
          if (!this.matches(id)) return;
          this.ended.add(id);
          await this.end(event, id, p, leftover);
        });
        return;
      default:
        logger.warn(TAG, 'Skipped an unknown event', { event });
    }
  }

  private matches(id: string): boolean {
    return this.store.get().sessionId !== null && this.store.get().sessionId === id;
  }

  private needsAdoption(id: string): boolean {
    const s = this.store.get();
    return s.phase === 'idle' && s.sessionId === null && !this.ended.has(id);
  }

  // A run the page did not start in this life (a reload while it ran): take
  // it over from the stored meeting, so its results are not dropped.
  private async adopt(id: string, stage: Stage | null): Promise<void> {
    if (!this.needsAdoption(id)) return;
    let record;
    try {
      record = await getSession(id);
    } catch (error) {
      logger.warn(TAG, 'Could not read the meeting of a running job', { sessionId: id, error: errorText(error) });
      return;
    }
    if (!record || !this.needsAdoption(id)) return;
    const mode = stage === 'summarizing' ? 'summarize' : 'transcribe';
    this.store.setActive(id, storedMeetingName(record), record.totalDuration ?? 0, null, false, mode, DEFAULT_STAGES[mode]);
    this.store.setRunning();
    if (stage) this.store.updateStage(stage);
    logger.info(TAG, 'Adopted a running job', { sessionId: id, stage });
  }

  private immediate(event: string, p: Payload): void {
    const id = p.session_id as string;
    if (!this.matches(id)) return;
    const s = this.store.get();
    const progress = Number(p.progress);
    switch (event) {
      case 'pipeline:stage-changed': {
        const stage = stageOfEvent(event, p);
        this.store.setPhase('running');
        if (stage === 'transcribing') {
          const pct = Number(p.bl6_completion_pct);
          this.store.setBl6CompletionPct(Number.isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 0);
        }
        if (stage) this.store.updateStage(stage);
        else logger.warn(TAG, 'Skipped an unknown stage', { stage: String(p.stage) });
        return;
      }
      case 'pipeline:transcription-progress': {
        if (s.stage !== 'transcribing' || !Number.isFinite(progress)) return;
        const b = s.bl6CompletionPct;
        this.store.updateProgress(b > 0 ? Math.round(b + (progress * (100 - b)) / 100) : progress);
        return;
      }
      case 'pipeline:diarization-progress':
        if (s.stage === 'diarizing' && Number.isFinite(progress)) this.store.updateProgress(progress);
        return;
      case 'pipeline:summarization-progress':
        if (s.stage === 'summarizing' && Number.isFinite(progress)) this.store.updateProgress(progress);
        return;
    }
  }

  private step(event: string, work: (aborted: () => boolean) => Promise<void>): void {
    this.chain = this.chain.then(
      () =>
        new Promise<void>((resolve) => {
          let aborted = false;
          let settled = false;
          const finish = () => {
            if (settled) return;
            settled = true;
            stop();
            resolve();
          };
          const stop = this.deps.startTimer(STEP_LIMIT_MS, () => {
            aborted = true;
            logger.error(TAG, 'Pipeline event step failed', {
              event,
              error: `pipeline event step exceeded ${STEP_LIMIT_MS} ms`,
            });
            finish();
          });
          work(() => aborted)
            .catch((error) => logger.error(TAG, 'Pipeline event step failed', { event, error: errorText(error) }))
            .finally(finish);
        }),
    );
  }

  private sessionUpdated(id: string): void {
    window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId: id } }));
  }

  // ---- results ----------------------------------------------------------------

  private async transcriptionComplete(id: string, p: Payload, aborted: () => boolean): Promise<void> {
    if (!Array.isArray(p.segments)) {
      logger.warn(TAG, 'Skipped a transcript that is not a list', { sessionId: id });
      return;
    }
    this.saveStates.set(id, 'failed');
    const segments = (p.segments as StoredSegment[]).map((s) => ({ ...s, startSec: s.start, endSec: s.end }));
    let staged: boolean;
    try {
      ({ staged } = await saveTranscriptionResult(id, segments));
    } catch (error) {
      logger.error(TAG, 'Failed to save transcription results', { sessionId: id, error: errorText(error) });
      return;
    }
    if (aborted() || this.saveStates.get(id) !== 'failed') {
      if (staged) await discardStagedTranscript(id).catch(() => {});
      return;
    }
    if (staged) this.saveStates.set(id, 'staged');
    else this.saveStates.delete(id);
    try {
      await setTranscriptionStatus(id, false);
    } catch (error) {
      logger.warn(TAG, 'Failed to clear the transcribing mark', { sessionId: id, error: errorText(error) });
    }
    this.deps.markTranscribed(id);
    this.sessionUpdated(id);
    this.deps.reloadSession(id);
  }

  private async diarizationComplete(id: string, p: Payload, aborted: () => boolean): Promise<void> {
    const timeline = (p.timeline && typeof p.timeline === 'object' ? p.timeline : {}) as Payload;
    const numSpeakers = Number.isInteger(p.num_speakers) ? (p.num_speakers as number) : 0;
    const state = this.saveStates.get(id);
    const staged = state === 'staged';
    let reason: string | null = state !== undefined && !staged ? 'transcription-not-saved' : null;
    try {
      let transcript: StoredSegment[] | undefined;
      if (reason === null) {
        let record = await getSession(id);
        for (let attempt = 1; attempt <= 5 && !staged && !(record && (record.transcript?.length ?? 0) > 0); attempt++) {
          await this.deps.sleep(500 * attempt);
          if (aborted()) return;
          record = await getSession(id);
        }
        if (staged) {
          if (!record || !Array.isArray(record.pendingTranscript) || record.pendingTranscript.length === 0)
            reason = 'parked-transcript-missing';
          else transcript = record.pendingTranscript;
        } else if (record && record.pendingTranscript !== undefined) reason = 'parked-transcript-unknown-run';
        else if (!record || !Array.isArray(record.transcript) || record.transcript.length === 0) return;
        else transcript = record.transcript;
      }
      if (reason !== null || !transcript) {
        // A transcript that was never saved stays the reported cause.
        if (reason !== 'transcription-not-saved') this.saveStates.set(id, 'anomaly');
        logger.warn(TAG, 'Diarization result not committed', { sessionId: id, reason });
        if (!aborted()) await discardStagedTranscript(id);
        return;
      }
      const speakerMap: Record<string, string> = {};
      for (let i = 0; i < numSpeakers; i++) speakerMap[String(i)] = `Spreker ${i + 1}`;
      logger.info('Diarization', 'Starting alignment (Transcript-Guided)', { sessionId: id });
      const labelled = labelSegments(transcript, validSpans(timeline.speakers), (n) => `Spreker ${n + 1}`);
      const anchors = timeline.wordTimingsUsed === true ? (Array.isArray(timeline.nameAnchors) ? (timeline.nameAnchors as NameAnchor[]) : []) : undefined;
      for (const [speaker, name] of findSpeakerNames(labelled, anchors)) {
        const current = speakerMap[String(speaker)];
        if (current === undefined || current.startsWith('Spreker ')) speakerMap[String(speaker)] = name;
      }
      if (aborted()) return;
      await saveDiarization(id, { transcript: labelled, speakerMap, numSpeakers }, { commitStaged: staged });
      if (staged) this.saveStates.delete(id);
      this.sessionUpdated(id);
      this.deps.reloadSession(id);
    } catch (error) {
      logger.error(TAG, 'Failed to save diarization results', { sessionId: id, error: errorText(error) });
    }
  }

  private async summarizationComplete(id: string, p: Payload, aborted: () => boolean): Promise<void> {
    if (!p.summary || typeof p.summary !== 'object') {
      logger.warn(TAG, 'Skipped minutes that are not a record', { sessionId: id });
      return;
    }
    this.saveStates.set(id, 'minutes-failed');
    try {
      const record = await getSession(id);
      const reference = record && hasRecordingDate(record) ? recordingDateMs(record) : this.deps.now();
      const summary = completeDeadlineYears(p.summary as Payload, reference);
      if (aborted()) return;
      const items = Array.isArray(summary.actionItems) ? (summary.actionItems as Payload[]) : [];
      const themes = Array.isArray(summary.themas) ? (summary.themas as Payload[]) : [];
      const generated = Number(summary.generatedAt);
      await saveMinutesResult(
        id,
        {
          summary: typeof summary.summary === 'string' ? summary.summary : '',
          decisions: Array.isArray(summary.decisions) ? (summary.decisions as string[]) : [],
          action_items: items.map((a) => ({
            item: a?.item as string,
            owner: (a?.owner as string) ?? null,
            due: (a?.deadline as string) ?? null,
          })) as never,
          topics: themes.map((t) => ({ theme: t?.titel, description: t?.inhoud })),
          generated_at: Number.isFinite(generated) && generated > 0 ? generated : Math.floor(this.deps.now() / 1000),
        },
        summary,
      );
      if (this.saveStates.get(id) === 'minutes-failed') this.saveStates.delete(id);
      this.sessionUpdated(id);
      this.deps.reloadSession(id);
    } catch (error) {
      logger.error(TAG, 'Failed to save summarization results', { sessionId: id, error: errorText(error) });
    }
  }

  // ---- ends -------------------------------------------------------------------

  private async settle(id: string): Promise<SaveState | undefined> {
    const previous = this.saveStates.get(id);
    if (previous === undefined) return undefined;
    this.saveStates.delete(id);
    try {
      await discardStagedTranscript(id);
    } catch (error) {
      logger.warn(TAG, 'Failed to discard parked transcript', { sessionId: id, error: errorText(error) });
    }
    return previous;
  }

  private async end(event: string, id: string, p: Payload, leftover: SaveState | undefined): Promise<void> {
    const store = this.store;
    switch (event) {
      case 'pipeline:awaiting-speaker-review':
      case 'pipeline:completed': {
        if (leftover !== undefined) {
          const stage = leftover === 'failed' ? 'transcribing' : leftover === 'minutes-failed' ? 'summarizing' : 'diarizing';
          return this.failJob(id, `${STAGE_LABELS[stage]} mislukt: het resultaat kon niet worden opgeslagen.`);
        }
        if (event === 'pipeline:completed')
          this.deps.invoke('write_pipeline_log', { sessionId: id }).catch((error) =>
            logger.warn(TAG, 'Pipeline log write failed', { error: errorText(error) }),
          );
        if (event === 'pipeline:completed')
          await clearTranscriptionError(id).catch((error) =>
            logger.warn(TAG, 'Failed to clear the earlier failure', { sessionId: id, error: errorText(error) }),
          );
        store.recordCompletion();
        const next = store.dequeue();
        store.setIdle();
        if (event === 'pipeline:awaiting-speaker-review') store.setAwaitingSpeakerReview({ sessionId: id });
        else this.sessionUpdated(id);
        if (next) this.deps.startQueueItem(next);
        return;
      }
      case 'pipeline:error': {
        const stage = String(p.stage ?? 'unknown');
        const error = errorText(p.error ?? '');
        logger.error('Pipeline', `${stage} failed`, { error });
        this.deps.invoke('write_error_log', { sessionId: id, pipelineStep: stage, errorMessage: error }).catch((e) =>
          logger.warn(TAG, 'Error log write failed', { error: errorText(e) }),
        );
        isAuthExpiredError(error);
        return this.failJob(id, `${STAGE_LABELS[stage] ?? stage} mislukt: ${error}`);
      }
      case 'pipeline:cancelled': {
        if (store.get().queue.length > 0) {
          store.clearQueue();
          this.deps.toast(QUEUE_CLEARED_TEXT, 5000, QUEUE_CLEARED_TEXT);
        }
        store.setIdle();
        store.setPipelineCancelled({ sessionId: id });
        this.sessionUpdated(id);
        return;
      }
    }
  }

  private async failJob(id: string, message: string): Promise<void> {
    const store = this.store;
    await setTranscriptionStatus(id, false, message).catch(() => {});
    const name = store.get().sessionName ?? id;
    const next = store.dequeue();
    store.setIdle();
    store.setPipelineError({ sessionId: id, message });
    this.sessionUpdated(id);
    if (next) {
      this.deps.toast(`"${name}" is mislukt. Volgende vergadering wordt gestart.`, 5000);
      this.deps.startQueueItem(next);
    }
  }
}
