// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';

import { learnedFactor, readLearned, remainingText, overallPercent, RTF_KEY } from '../../src/processing/estimate';
import { ProcessingStore } from '../../src/processing/store';

const MIN = 60_000;

function clockedStore() {
  const clock = { t: 0 };
  return { store: new ProcessingStore(() => clock.t), clock };
}

// Runs a full job: `seconds` per stage, one progress sample per second.
function runJob(store: ProcessingStore, clock: { t: number }, audioMs: number, seconds: Record<string, number>, onBattery = false) {
  store.setActive('m', 'Overleg', audioMs, onBattery);
  store.setRunning();
  for (const stage of ['transcribing', 'diarizing'] as const) {
    store.updateStage(stage);
    for (let i = 0; i < seconds[stage]; i++) {
      store.tickElapsed();
      clock.t += 1000;
    }
  }
  store.recordCompletion();
  store.setIdle();
}

beforeEach(() => localStorage.clear());

describe('estimates', () => {
  it('a first job has no estimate at the start; a live one comes after 10 s in a stage and 5 %', () => {
    const { store, clock } = clockedStore();
    store.setActive('m', 'Overleg', 40 * MIN, false);
    expect(store.get()).toMatchObject({ phase: 'preparing', remainingSeconds: null, isFirstEstimate: true });
    store.setRunning();
    store.updateStage('transcribing');
    for (let i = 0; i < 9; i++) {
      store.tickElapsed();
      clock.t += 1000;
      store.updateProgress(i * 0.4);
    }
    expect(store.get().remainingSeconds).toBeNull();
    store.tickElapsed();
    clock.t += 1000;
    store.updateProgress(4);
    expect(store.get().remainingSeconds).toBeNull();
    clock.t += 1000;
    store.tickElapsed();
    store.updateProgress(10);
    // 10 points in 10 s: 90 s left of transcription + 0.02 × 2400 s of speaker recognition.
    expect(store.get().remainingSeconds).toBe(90 + 48);
  });

  it('learns 0.5 and 0.025 from a 40-minute job, starts the next at 1260 s, then averages 0.65 over two samples', () => {
    const { store, clock } = clockedStore();
    runJob(store, clock, 40 * MIN, { transcribing: 1200, diarizing: 60 });
    const learned = readLearned();
    expect(learned.transcribing.ac.medium).toEqual({ rtf: 0.5, sampleCount: 1 });
    expect(learned.diarizing.ac.medium).toEqual({ rtf: 0.025, sampleCount: 1 });
    store.setActive('n', 'Volgende', 40 * MIN, false);
    expect(store.get()).toMatchObject({ remainingSeconds: 1260, isFirstEstimate: false });
    store.setIdle();
    runJob(store, clock, 40 * MIN, { transcribing: 2400, diarizing: 60 });
    expect(readLearned().transcribing.ac.medium.rtf).toBeCloseTo(0.65);
    expect(readLearned().transcribing.ac.medium.sampleCount).toBe(2);
  });

  it.each([
    ['a changed power source', (s: ProcessingStore) => s.notifyPowerChange(true)],
    ['a block transcript made during recording', (s: ProcessingStore) => s.setBl6CompletionPct(40)],
  ])('teaches no transcription factor after %s', (_name, disturb) => {
    const { store, clock } = clockedStore();
    store.setActive('m', 'Overleg', 40 * MIN, false);
    disturb(store);
    store.updateStage('transcribing');
    for (let i = 0; i < 100; i++) store.tickElapsed();
    clock.t += 100_000;
    store.recordCompletion();
    expect(readLearned().transcribing).toBeUndefined();
  });

  it('skips audio under 60 s and factors above 60; unreadable storage counts as empty', () => {
    const { store } = clockedStore();
    store.setActive('m', 'kort', 59_000, false);
    store.updateStage('transcribing');
    for (let i = 0; i < 30; i++) store.tickElapsed();
    store.recordCompletion();
    expect(localStorage.getItem(RTF_KEY)).toBeNull();
    store.setActive('m', 'traag', 60_000, false);
    store.updateStage('transcribing');
    for (let i = 0; i < 3601; i++) store.tickElapsed();
    store.recordCompletion();
    expect(localStorage.getItem(RTF_KEY)).toBeNull();
    for (const bad of ['{', '[1]', '"x"']) {
      localStorage.setItem(RTF_KEY, bad);
      expect(readLearned()).toEqual({});
    }
  });

  it.each([
    ['only medium', { medium: { rtf: 0.7, sampleCount: 1 } }, 20, 0.7],
    ['only long', { long: { rtf: 0.9, sampleCount: 2 } }, 20, 0.9],
    ['short first for a short meeting', { short: { rtf: 0.4, sampleCount: 1 }, medium: { rtf: 0.7, sampleCount: 1 } }, 20, 0.4],
    ['medium before short for a long meeting', { short: { rtf: 0.4, sampleCount: 1 }, medium: { rtf: 0.7, sampleCount: 1 } }, 90, 0.7],
    ['entries without samples do not count', { short: { rtf: 0.4, sampleCount: 0 } }, 20, null],
  ])('lookup: %s', (_name, classes, minutes, expected) => {
    expect(learnedFactor({ transcribing: { ac: classes } }, 'transcribing', 'ac', minutes * 60)).toBe(expected);
  });

  it.each([
    [59, 10, '< 1 min'],
    [0, 95, 'Bijna klaar...'],
    [0, 50, '< 1 min'],
    [3600, 0, '~1 uur'],
    [4500, 0, '~1 uur 15 min'],
    [600, 0, '~10 min'],
  ])('%i s at %i %% reads %s', (r, q, text) => {
    expect(remainingText(r, q)).toBe(text);
  });

  it('overall percentage by mode and stage', () => {
    expect(overallPercent('transcribe', 'transcribing', 40)).toBe(20);
    expect(overallPercent('transcribe', 'diarizing', 40)).toBe(70);
    expect(overallPercent('summarize', 'summarizing', 40)).toBe(40);
    expect(overallPercent('summarize', null, 40)).toBe(0);
  });
});

describe('store', () => {
  it('progress never moves back within a stage; a stage outside the job is ignored; idle keeps queue and notices', () => {
    const { store } = clockedStore();
    store.setActive('m', 'Overleg', 0, null, false, 'summarize');
    store.updateStage('transcribing');
    expect(store.get().stage).toBeNull();
    store.updateStage('summarizing');
    store.updateProgress(40);
    store.updateProgress(30);
    expect(store.get().progress).toBe(40);
    store.enqueue({ id: 'q', name: 'Q', type: 'full_pipeline', options: {} });
    store.setCpuFallbackNotice({ sessionId: 'm' });
    store.setFirstRunNotice(true);
    store.setIdle();
    expect(store.get()).toMatchObject({ phase: 'idle', sessionId: null, progress: 0, firstRunNotice: true, cpuFallbackNotice: { sessionId: 'm' } });
    expect(store.get().queue).toHaveLength(1);
  });

  it('queue: one item per meeting, positions, dequeue in order', () => {
    const { store } = clockedStore();
    for (const id of ['a', 'b', 'a', 'c']) store.enqueue({ id, name: id, type: 'full_pipeline', options: {} });
    expect(store.get().queue.map((q) => q.id)).toEqual(['a', 'b', 'c']);
    expect([store.getQueuePosition('b'), store.getQueuePosition('x')]).toEqual([2, 0]);
    store.removeFromQueue('b');
    expect(store.dequeue()?.id).toBe('a');
    expect(store.isQueued('c')).toBe(true);
  });
});
