// Remaining-time estimates of a processing job. Each stage needs a number of
// seconds of work per second of audio (its factor); finished jobs teach the
// factors per stage, power source and meeting length, kept in browser storage.

import { readKey, writeKey } from '../ui/localStore';

export type Stage = 'transcribing' | 'diarizing' | 'summarizing';
export type PowerMode = 'ac' | 'battery';
export type LengthClass = 'short' | 'medium' | 'long';

export const RTF_KEY = 'pipelineRtf_v6';
export const BUILT_IN_FACTORS: Record<Stage, number> = { transcribing: 1.8, diarizing: 0.02, summarizing: 1.5 };

interface Entry {
  rtf: number;
  sampleCount: number;
}
type Learned = Record<string, Record<string, Record<string, Entry>>>;

export function powerModeOf(onBattery: boolean | null | undefined): PowerMode | null {
  if (onBattery === true) return 'battery';
  if (onBattery === false) return 'ac';
  return null;
}

export function lengthClass(audioSeconds: number): LengthClass {
  if (audioSeconds < 30 * 60) return 'short';
  if (audioSeconds <= 75 * 60) return 'medium';
  return 'long';
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function readLearned(): Learned {
  const text = readKey(RTF_KEY);
  if (text === null) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) ? (parsed as Learned) : {};
  } catch {
    return {};
  }
}

function writeLearned(learned: Learned): void {
  try {
    writeKey(RTF_KEY, JSON.stringify(learned));
  } catch {
    // A full or closed storage only costs the next estimate its accuracy.
  }
}

const LOOKUP_ORDER: Record<LengthClass, LengthClass[]> = {
  short: ['short', 'medium', 'long'],
  medium: ['medium', 'short', 'long'],
  long: ['long', 'medium', 'short'],
};

export function learnedFactor(learned: Learned, stage: string, mode: PowerMode, audioSeconds: number): number | null {
  const byMode = learned[stage]?.[mode];
  if (!isObject(byMode)) return null;
  for (const cls of LOOKUP_ORDER[lengthClass(audioSeconds)]) {
    const entry = byMode[cls];
    if (isObject(entry) && Number(entry.rtf) > 0 && Number(entry.sampleCount) > 0) return Number(entry.rtf);
  }
  return null;
}

export interface StartEstimate {
  expected: number[];
  remainingSeconds: number | null;
  isFirstEstimate: boolean;
}

export function estimateAtStart(stages: Stage[], audioMs: number, mode: PowerMode | null, learned = readLearned()): StartEstimate {
  const audioSeconds = audioMs / 1000;
  let allLearned = audioMs > 0 && mode !== null;
  const expected = stages.map((stage) => {
    const factor = mode ? learnedFactor(learned, stage, mode, audioSeconds) : null;
    if (factor === null) allLearned = false;
    return (factor ?? BUILT_IN_FACTORS[stage] ?? 0) * audioSeconds;
  });
  if (!allLearned) return { expected, remainingSeconds: null, isFirstEstimate: true };
  const sum = expected.reduce((a, b) => a + b, 0);
  return { expected, remainingSeconds: Math.max(1, Math.round(sum)), isFirstEstimate: false };
}

// Learns from a finished job: `durations` are seconds per stage.
export function learnFromJob(
  durations: Partial<Record<string, number>>,
  stages: string[],
  audioMs: number,
  mode: PowerMode | null,
  modeChanged: boolean,
): void {
  if (audioMs <= 0 || mode === null || modeChanged) return;
  const audioSeconds = audioMs / 1000;
  if (audioSeconds < 60) return;
  const learned = readLearned();
  const cls = lengthClass(audioSeconds);
  let changed = false;
  for (const stage of stages) {
    const seconds = durations[stage] ?? 0;
    if (!(seconds > 0)) continue;
    const factor = seconds / audioSeconds;
    if (factor > 60) continue;
    const byStage = isObject(learned[stage]) ? learned[stage] : (learned[stage] = {});
    const byMode = isObject(byStage[mode]) ? byStage[mode] : (byStage[mode] = {});
    const old = byMode[cls];
    byMode[cls] =
      isObject(old) && Number(old.sampleCount) > 0
        ? { rtf: 0.3 * factor + 0.7 * Number(old.rtf), sampleCount: Number(old.sampleCount) + 1 }
        : { rtf: factor, sampleCount: 1 };
    changed = true;
  }
  if (changed) writeLearned(learned);
}

const HISTORY_MS = 60_000;
const HISTORY_MAX = 12;

// The live estimate of one job.
export class Estimator {
  private index = -1;
  private history: { timeMs: number; progress: number }[] = [];
  remaining: number | null;
  stageSeconds = 0;

  constructor(
    private readonly stages: Stage[],
    private readonly expected: number[],
    remaining: number | null,
  ) {
    this.remaining = remaining;
  }

  enterStage(stage: Stage): void {
    this.index = this.stages.indexOf(stage);
    this.history = [];
    this.stageSeconds = 0;
  }

  tick(): void {
    this.stageSeconds += 1;
    if (this.remaining !== null) this.remaining = Math.max(0, this.remaining - 1);
  }

  feed(progress: number, timeMs: number): number | null {
    const p = Math.min(100, Math.max(0, progress));
    this.history.push({ timeMs, progress: p });
    this.history = this.history.filter((s) => timeMs - s.timeMs <= HISTORY_MS).slice(-HISTORY_MAX);
    if (this.stageSeconds < 10 || p < 5) return this.remaining;
    let velocity: number | null = null;
    if (this.history.length >= 2) {
      const first = this.history[0];
      const last = this.history[this.history.length - 1];
      const span = (last.timeMs - first.timeMs) / 1000;
      if (span >= 3 && last.progress > first.progress) velocity = (last.progress - first.progress) / span;
    }
    const expectedHere = this.expected[this.index] ?? 0;
    let f = velocity !== null && velocity > 0 ? (100 - p) / velocity : expectedHere * (1 - p / 100);
    for (let i = this.index + 1; i < this.expected.length; i++) f += this.expected[i];
    f = Math.max(0, Math.round(f));
    this.remaining = this.remaining === null ? f : Math.max(0, Math.round(0.7 * f + 0.3 * this.remaining));
    return this.remaining;
  }
}

export function overallPercent(mode: string, stage: string | null, progress: number): number {
  if (mode === 'transcribe') {
    if (stage === 'transcribing') return progress / 2;
    if (stage === 'diarizing') return 50 + progress / 2;
    return 0;
  }
  if (mode === 'summarize' && stage === 'summarizing') return progress;
  return 0;
}

export function remainingText(r: number, overall: number): string {
  if (r <= 0 && overall >= 90) return 'Bijna klaar...';
  if (r <= 0 || r < 60) return '< 1 min';
  const m = Math.round(r / 60);
  if (m < 60) return `~${m} min`;
  const hours = Math.floor(m / 60);
  const minutes = m % 60;
  return minutes === 0 ? `~${hours} uur` : `~${hours} uur ${minutes} min`;
}
