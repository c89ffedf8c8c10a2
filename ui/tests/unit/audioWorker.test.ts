import { describe, expect, it } from 'vitest';

import { AudioWorkerCore, resample, toInt16, type WorkerInbound, type WorkerOutbound } from '../../src/recording/workerCore';

type ChunkMsg = Extract<WorkerOutbound, { type: 'chunk' }>;
type CompleteMsg = Extract<WorkerOutbound, { type: 'complete' }>;

function worker(init: Partial<Extract<WorkerInbound, { type: 'init' }>> = {}) {
  const out: WorkerOutbound[] = [];
  const warnings: Array<[string, unknown]> = [];
  const core = new AudioWorkerCore((m) => out.push(m), (m, d) => warnings.push([m, d]), () => 1700000000000);
  core.handle({ type: 'init', sessionId: 'session-1', config: { overlapDuration: 0 }, ...init });
  const chunks = () => out.filter((m): m is ChunkMsg => m.type === 'chunk').map((m) => m.data);
  const complete = () => out.find((m): m is CompleteMsg => m.type === 'complete')?.data;
  const feed = (samples: Float32Array, sampleRate: number, timestamp = 1000) =>
    core.handle({ type: 'process', data: { audioData: samples, sampleRate, timestamp } });
  return { core, out, warnings, chunks, complete, feed };
}

const ramp = (n: number) => Float32Array.from({ length: n }, (_, k) => ((k % 200) - 100) / 200);

describe('resampling and conversion', () => {
  it.each([
    [48000, 4096, 1365],
    [44100, 4096, 1486],
    [16000, 4096, 4096],
  ])('%i Hz, %i samples → %i', (rate, n, expected) => {
    expect(resample(ramp(n), rate, 16000).length).toBe(expected);
  });

  it('at 48 kHz takes every third sample; at 44.1 kHz interpolates linearly', () => {
    const input = ramp(4096);
    const third = resample(input, 48000, 16000);
    expect([third[0], third[10], third[1364]]).toEqual([input[0], input[30], input[4092]]);
    const interpolated = resample(input, 44100, 16000);
    const p = 7 * 2.75625;
    const i = Math.floor(p);
    expect(interpolated[7]).toBeCloseTo(input[i] * (1 - (p - i)) + input[i + 1] * (p - i), 6);
  });

  it.each([
    [-1, -32768],
    [1, 32767],
    [0.5, 16383],
    [-0.5, -16384],
    [3, 32767],
    [-7, -32768],
    [0.00002, 0],
  ])('%f → %i', (value, expected) => {
    expect(toInt16(Float32Array.of(value))[0]).toBe(expected);
  });
});

describe('chunking', () => {
  it('cuts 25 s chunks from 48 kHz blocks: the 294th block completes one and leaves 1310 samples', () => {
    const w = worker();
    for (let b = 0; b < 293; b++) w.feed(new Float32Array(4096), 48000, 5000 + b);
    expect(w.chunks()).toHaveLength(0);
    w.feed(new Float32Array(4096), 48000, 9999);
    expect(w.chunks().map((c) => [c.chunkId, c.int16Data.length, c.startTime, c.endTime])).toEqual([
      ['session-1-chunk-0', 400000, 5000, 30000],
    ]);
    w.core.handle({ type: 'stop' });
    expect(w.chunks()[1].int16Data.length).toBe(1310);
    expect(w.chunks()[1].startTime).toBe(30000);
  });

  it('stop after 160000 samples posts one chunk of 10000 ms, then complete; an empty stop posts only complete', () => {
    const w = worker();
    w.feed(new Float32Array(160000), 16000, 42);
    w.core.handle({ type: 'stop' });
    expect(w.chunks().map((c) => [c.startTime, c.endTime])).toEqual([[42, 10042]]);
    expect(w.complete()?.totalChunks).toBe(1);
    const empty = worker();
    empty.core.handle({ type: 'stop' });
    expect(empty.chunks()).toHaveLength(0);
    expect(empty.complete()).toEqual({ totalChunks: 0, vadStats: { speechFrames: 0, silenceFrames: 0, speechPercentage: 0 } });
  });

  it('with the default overlap of 2.5 s consecutive chunks share 40000 samples, 22500 ms apart', () => {
    const w = worker({ config: { overlapDuration: 2.5 } });
    w.feed(ramp(800000), 16000, 0);
    const [a, b] = w.chunks();
    expect(b.startTime - a.startTime).toBe(22500);
    expect(Array.from(b.int16Data.subarray(0, 40000))).toEqual(Array.from(a.int16Data.subarray(360000)));
  });

  it('a 60 s recording gives chunks 0…2 of 400000, 400000, 160000 samples', () => {
    const w = worker();
    for (let t = 0; t < 60; t++) w.feed(new Float32Array(48000), 48000, 1000 + t * 1000);
    w.core.handle({ type: 'stop' });
    expect(w.chunks().map((c) => [c.chunkId, c.int16Data.length])).toEqual([
      ['session-1-chunk-0', 400000],
      ['session-1-chunk-1', 400000],
      ['session-1-chunk-2', 160000],
    ]);
  });
});

describe('chunk numbering across re-initialisation', () => {
  it.each([
    ['init with the next free number continues', { nextChunk: 3 }, 'session-1-chunk-3'],
    ['init without a number starts at 0', {}, 'session-1-chunk-0'],
    ['a broken number counts as absent', { nextChunk: -2 }, 'session-1-chunk-0'],
  ])('%s', (_name, init, expected) => {
    const w = worker(init);
    w.feed(new Float32Array(16000), 16000);
    w.core.handle({ type: 'stop' });
    expect(w.chunks()[0].chunkId).toBe(expected);
  });

  it('blocks after a flushing stop without a new init never reuse an id', () => {
    const w = worker();
    w.feed(new Float32Array(16000), 16000);
    w.core.handle({ type: 'stop' });
    w.feed(new Float32Array(16000), 16000);
    w.core.handle({ type: 'stop' });
    expect(w.chunks().map((c) => c.chunkId)).toEqual(['session-1-chunk-0', 'session-1-chunk-1']);
    expect(w.core.nextChunk).toBe(2);
  });

  it.each([
    // A device switch: the held samples flow into the next chunk, the counter never drops.
    ['switch without flush', false, 0, [['session-1-chunk-0', 400000], ['session-1-chunk-1', 16000]]],
    ['rebuild after a flushing stop, the page not told yet', true, 0, [['session-1-chunk-0', 16000], ['session-1-chunk-1', 400000]]],
    ['a larger number of the page wins', true, 5, [['session-1-chunk-0', 16000], ['session-1-chunk-5', 400000]]],
  ])('continueSession: %s', (_name, flush, nextChunk, expected) => {
    const w = worker();
    w.feed(new Float32Array(16000), 16000);
    if (flush) w.core.handle({ type: 'stop' });
    w.core.handle({ type: 'init', sessionId: 'session-1', nextChunk, continueSession: true });
    w.feed(new Float32Array(400000), 16000);
    w.core.handle({ type: 'stop' });
    expect(w.chunks().map((c) => [c.chunkId, c.int16Data.length])).toEqual(expected);
  });

  it('continueSession for another session starts it afresh', () => {
    const w = worker();
    w.feed(new Float32Array(16000), 16000);
    w.core.handle({ type: 'init', sessionId: 'session-2', continueSession: true });
    w.core.handle({ type: 'stop' });
    expect(w.chunks()).toEqual([]);
  });

  it('a missing session id becomes session- and the time; unknown types are warned about', () => {
    const w = worker({ sessionId: undefined });
    expect(w.out[0]).toEqual({ type: 'ready', sessionId: 'session-1700000000000' });
    w.core.handle({ type: 'bogus' });
    expect(w.warnings).toEqual([['Unknown message type', { type: 'bogus' }]]);
  });
});

describe('voice activity', () => {
  // Frames of 400 samples at a constant value; RMS of a constant is its magnitude.
  const frames = (values: number[]) => {
    const out = new Float32Array(values.length * 400);
    values.forEach((v, f) => out.fill(v, f * 400, (f + 1) * 400));
    return out;
  };

  it.each([
    ['a frame at exactly the threshold is not speech', [0.5], 0.5, 0, 1],
    ['a frame just above it is', [0.5], 0.49, 1, 0],
    ['a speech frame then 30 silent ones: 21 speech, 10 silence', [0.2, ...Array(30).fill(0)], 0.01, 21, 10],
  ])('%s', (_name, values, threshold, speech, silence) => {
    // 0.5 → int16 16383; its RMS is 16383/32768, so the threshold is set to that exact value.
    const w = worker({ config: { overlapDuration: 0, vadThreshold: threshold === 0.5 ? 16383 / 32768 : threshold } });
    w.feed(frames(values), 16000);
    w.core.handle({ type: 'stop' });
    const stats = w.complete()!.vadStats;
    expect([stats.speechFrames, stats.silenceFrames]).toEqual([speech, silence]);
  });

  it('a tail shorter than a frame is not classified', () => {
    const w = worker();
    w.feed(frames([0.2]).subarray(0, 399), 16000);
    w.core.handle({ type: 'stop' });
    expect(w.complete()!.vadStats.speechFrames + w.complete()!.vadStats.silenceFrames).toBe(0);
  });

  it('the hangover carries from one chunk into the next', () => {
    const w = worker({ config: { overlapDuration: 0, chunkDuration: 0.1 } }); // 1600 samples = 4 frames
    w.feed(frames([0, 0, 0, 0.5, 0, 0, 0, 0]), 16000);
    const [a, b] = w.chunks();
    expect(a.vadStats.speechFrames).toBe(1);
    expect(b.vadStats).toEqual({ speechFrames: 4, silenceFrames: 0, speechPercentage: 100 });
  });
});
