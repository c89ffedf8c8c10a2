// The page-wide record of the one processing job the core runs, its queue and
// the notices it raised. The conversation screen fills it at a start, the
// event bridge drives and ends the job, the frame ticks its clock.

import { useSyncExternalStore } from 'react';

import { Estimator, estimateAtStart, learnFromJob, powerModeOf, type PowerMode, type Stage } from './estimate';

export type Phase = 'idle' | 'preparing' | 'running';
export type PipelineMode = 'transcribe' | 'summarize';
export type QueueType = 'full_pipeline' | 'summarization' | 'rediarize';

export interface QueueItem {
  id: string;
  name: string;
  type: QueueType;
  options: {
    customInstructions?: string;
    summarySections?: Record<string, boolean>;
    recordingDate?: string;
    expectedSpeakers?: number;
  };
}

export interface ProcessingState {
  phase: Phase;
  sessionId: string | null;
  sessionName: string | null;
  stage: Stage | null;
  progress: number;
  bl6CompletionPct: number;
  elapsedSeconds: number;
  currentStageElapsedSeconds: number;
  audioDurationMs: number;
  isFirstEstimate: boolean;
  isQueuedStart: boolean;
  pipelineMode: PipelineMode;
  stages: Stage[];
  completedStageDurations: Partial<Record<Stage, number>>;
  remainingSeconds: number | null;
  powerModeAtStart: PowerMode | null;
  powerModeChanged: boolean;
  queue: QueueItem[];
  pipelineError: { sessionId: string; message: string } | null;
  pipelineCancelled: { sessionId: string } | null;
  awaitingSpeakerReview: { sessionId: string } | null;
  cpuFallbackNotice: { sessionId: string } | null;
  firstRunNotice: boolean;
}

export const DEFAULT_STAGES: Record<PipelineMode, Stage[]> = {
  transcribe: ['transcribing', 'diarizing'],
  summarize: ['summarizing'],
};

function initial(): ProcessingState {
  return {
    phase: 'idle',
    sessionId: null,
    sessionName: null,
    stage: null,
    progress: 0,
    bl6CompletionPct: 0,
    elapsedSeconds: 0,
    currentStageElapsedSeconds: 0,
    audioDurationMs: 0,
    isFirstEstimate: false,
    isQueuedStart: false,
    pipelineMode: 'transcribe',
    stages: [],
    completedStageDurations: {},
    remainingSeconds: null,
    powerModeAtStart: null,
    powerModeChanged: false,
    queue: [],
    pipelineError: null,
    pipelineCancelled: null,
    awaitingSpeakerReview: null,
    cpuFallbackNotice: null,
    firstRunNotice: false,
  };
}

export class ProcessingStore {
  private state: ProcessingState = initial();
  private estimator: Estimator | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  get(): ProcessingState {
    return this.state;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<ProcessingState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  setActive(
    sessionId: string,
    name: string | null,
    audioDurationMs: number,
    onBattery: boolean | null | undefined,
    queued = false,
    mode: PipelineMode = 'transcribe',
    stages?: Stage[],
  ): void {
    const list = stages ?? DEFAULT_STAGES[mode];
    const power = powerModeOf(onBattery);
    const duration = Number.isFinite(audioDurationMs) && audioDurationMs > 0 ? audioDurationMs : 0;
    const estimate = estimateAtStart(list, duration, power);
    this.estimator = new Estimator(list, estimate.expected, estimate.remainingSeconds);
    this.set({
      phase: 'preparing',
      sessionId,
      sessionName: name,
      stage: null,
      progress: 0,
      elapsedSeconds: 0,
      currentStageElapsedSeconds: 0,
      audioDurationMs: duration,
      isFirstEstimate: estimate.isFirstEstimate,
      isQueuedStart: queued,
      pipelineMode: mode,
      stages: list,
      completedStageDurations: {},
      remainingSeconds: estimate.remainingSeconds,
      powerModeAtStart: power,
      powerModeChanged: false,
      pipelineError: null,
      pipelineCancelled: null,
      awaitingSpeakerReview: null,
    });
  }

  setRunning(): void {
    this.set({ phase: 'running' });
  }

  setPhase(phase: Phase): void {
    this.set({ phase });
  }

  setBl6CompletionPct(pct: number): void {
    this.set({ bl6CompletionPct: pct });
  }

  updateStage(stage: Stage): void {
    const s = this.state;
    if (!s.stages.includes(stage)) return;
    const completed = { ...s.completedStageDurations };
    if (s.stage && s.stage !== stage) completed[s.stage] = s.currentStageElapsedSeconds;
    this.estimator?.enterStage(stage);
    this.set({
      stage,
      progress: 0,
      currentStageElapsedSeconds: 0,
      completedStageDurations: completed,
      remainingSeconds: this.estimator?.remaining ?? null,
    });
  }

  updateProgress(percentage: number): void {
    const progress = Math.max(this.state.progress, percentage);
    const remaining = this.estimator ? this.estimator.feed(progress, this.now()) : this.state.remainingSeconds;
    this.set({ progress, remainingSeconds: remaining });
  }

  tickElapsed(): void {
    this.estimator?.tick();
    this.set({
      elapsedSeconds: this.state.elapsedSeconds + 1,
      currentStageElapsedSeconds: this.state.currentStageElapsedSeconds + 1,
      remainingSeconds: this.estimator ? this.estimator.remaining : this.state.remainingSeconds,
    });
  }

  notifyPowerChange(onBattery: boolean): void {
    const start = this.state.powerModeAtStart;
    if (start !== null && start !== powerModeOf(onBattery) && !this.state.powerModeChanged)
      this.set({ powerModeChanged: true });
  }

  recordCompletion(): void {
    const s = this.state;
    const durations: Partial<Record<Stage, number>> = { ...s.completedStageDurations };
    if (s.stage) durations[s.stage] = s.currentStageElapsedSeconds;
    // With part of the transcript made during recording, transcription
    // covered only the rest of the audio: its time says nothing per second of
    // the whole recording.
    if (s.bl6CompletionPct > 0) delete durations.transcribing;
    learnFromJob(durations, s.stages, s.audioDurationMs, s.powerModeAtStart, s.powerModeChanged);
  }

  setIdle(): void {
    const s = this.state;
    this.estimator = null;
    this.set({ ...initial(), queue: s.queue, cpuFallbackNotice: s.cpuFallbackNotice, firstRunNotice: s.firstRunNotice });
  }

  setPipelineError(value: ProcessingState['pipelineError']): void {
    this.set({ pipelineError: value });
  }
  setPipelineCancelled(value: ProcessingState['pipelineCancelled']): void {
    this.set({ pipelineCancelled: value });
  }
  setAwaitingSpeakerReview(value: ProcessingState['awaitingSpeakerReview']): void {
    this.set({ awaitingSpeakerReview: value });
  }
  setCpuFallbackNotice(value: ProcessingState['cpuFallbackNotice']): void {
    this.set({ cpuFallbackNotice: value });
  }
  setFirstRunNotice(value: boolean): void {
    this.set({ firstRunNotice: value });
  }

  // ---- queue ----------------------------------------------------------------

  enqueue(item: QueueItem): void {
    if (this.isQueued(item.id)) return;
    this.set({ queue: [...this.state.queue, item] });
  }

  dequeue(): QueueItem | undefined {
    const [first, ...rest] = this.state.queue;
    if (first) this.set({ queue: rest });
    return first;
  }

  removeFromQueue(id: string): void {
    if (this.isQueued(id)) this.set({ queue: this.state.queue.filter((q) => q.id !== id) });
  }

  clearQueue(): void {
    this.set({ queue: [] });
  }

  isQueued(id: string): boolean {
    return this.state.queue.some((q) => q.id === id);
  }

  getQueuePosition(id: string): number {
    return this.state.queue.findIndex((q) => q.id === id) + 1;
  }

  // Back to the state of a fresh page (tests, sign-out).
  reset(): void {
    this.estimator = null;
    this.set(initial());
  }
}

export const processingStore = new ProcessingStore();

export function useProcessing<T>(select: (s: ProcessingState) => T, store: ProcessingStore = processingStore): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
