// The player's schedule over a scripted Web Audio context: which stored
// chunk sounds from where and when, after a start, a seek, a rate change, a
// pause and the end; and speech at another rate at its own pitch.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { PlaybackManager, pieceAt, playbackTimeline, type PlaybackContext, type PlaybackSource } from '../../src/audio/player';
import { stretchSpeech } from '../../src/audio/stretch';
import type { ChunkRecord } from '../../src/storage/records';

const RATE = 1000; // samples a second: 25 s chunks of 25,000 samples keep the test small
const CHUNK_S = 25;
// A start sounds this long after the play.
const LEAD = 0.01;

interface Started {
  node: FakeSource;
  when: number;
}

class FakeSource {
  buffer: { length: number; sampleRate: number; duration: number; getChannelData(): Float32Array } | null = null;
  onended: (() => void) | null = null;
  stopped = false;
  constructor(private readonly started: Started[]) {}
  connect() {}
  start(when: number) {
    this.started.push({ node: this, when });
  }
  stop() {
    this.stopped = true;
  }
  // The chunk this buffer came from (each chunk's samples carry its number) and its length in samples.
  get content() {
    const data = this.buffer!.getChannelData();
    return { chunk: Math.round(data[0] * 32768) - 1, samples: data.length };
  }
}

class FakeContext {
  currentTime = 0;
  sampleRate = 48000;
  state: AudioContextState = 'suspended';
  destination = {};
  started: Started[] = [];
  createBuffer(_channels: number, length: number, sampleRate: number) {
    const data = new Float32Array(length);
    return { length, sampleRate, duration: length / sampleRate, getChannelData: () => data };
  }
  createBufferSource() {
    return new FakeSource(this.started);
  }
  createGain() {
    return { gain: { value: 1 }, connect() {} };
  }
  // As an engine's: the state changes a moment after the call.
  async resume() {
    await null;
    this.state = 'running';
  }
  async suspend() {
    await null;
    this.state = 'suspended';
  }
  async close() {
    this.state = 'closed';
  }
  // What still sounds: started, not stopped.
  get live() {
    return this.started.filter((s) => !s.node.stopped);
  }
}

function chunkRecord(c: number): ChunkRecord {
  return {
    chunkId: `m-chunk-${c}`,
    sessionId: 'm',
    startTime: c * CHUNK_S * 1000,
    endTime: (c + 1) * CHUNK_S * 1000,
    duration: CHUNK_S * 1000,
    sampleRate: RATE,
    samples: CHUNK_S * RATE,
  };
}

// A meeting of `count` chunks, each sample of chunk c worth c + 1; `missing` have no audio record.
function meeting(count: number, { missing = [] as number[], unreadable = [] as number[] } = {}) {
  const reads: string[] = [];
  const source: PlaybackSource = {
    chunks: async () => Array.from({ length: count }, (_, c) => chunkRecord(c)),
    stored: async (ids) => new Set(ids.filter((id) => !missing.includes(Number(id.split('-chunk-')[1])))),
    read: async (chunkId) => {
      reads.push(chunkId);
      const c = Number(chunkId.split('-chunk-')[1]);
      if (unreadable.includes(c)) throw new Error('decryption failed');
      return { chunkId, int16Data: new Int16Array(CHUNK_S * RATE).fill(c + 1), sampleRate: RATE, startTime: 0, endTime: 0 };
    },
  };
  const context = new FakeContext();
  const manager = new PlaybackManager(source, () => context as unknown as PlaybackContext);
  return { manager, context, reads };
}

// Lets the schedule's timer and reads run as `seconds` pass on the context.
async function pass(context: FakeContext, seconds: number) {
  for (let step = Math.round(seconds / 0.25); step > 0; step--) {
    context.currentTime += 0.25;
    await vi.advanceTimersByTimeAsync(250);
  }
}

describe('time line', () => {
  it.each([
    { missing: [], starts: [0, 25, 50, 75], duration: 100 },
    { missing: [1], starts: [0, 25, 50], duration: 75 },
    { missing: [0, 3], starts: [0, 25], duration: 50 },
  ])('chunks without audio ($missing) leave the time line', ({ missing, starts, duration }) => {
    const chunks = [0, 1, 2, 3].map(chunkRecord);
    const stored = new Set(chunks.map((c) => c.chunkId).filter((id) => !missing.includes(Number(id.split('-chunk-')[1]))));
    const pieces = playbackTimeline(chunks, stored);
    expect(pieces.map((p) => p.start)).toEqual(starts);
    expect(pieces.at(-1)!.start + pieces.at(-1)!.seconds).toBe(duration);
  });

  it.each([
    [0, 0],
    [24.99, 0],
    [25, 1],
    [99, 3],
    [100, 3],
  ])('%s s lies in piece %i', (seconds, index) => {
    const pieces = playbackTimeline([0, 1, 2, 3].map(chunkRecord), new Set([0, 1, 2, 3].map((c) => `m-chunk-${c}`)));
    expect(pieceAt(pieces, seconds)).toBe(index);
  });
});

describe('playback manager', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('knows the duration from the chunk records and reads only the first chunk before play', async () => {
    const { manager, reads } = meeting(144 * 4);
    const durations: number[] = [];
    manager.onDurationChange((d) => durations.push(d));
    await manager.loadAudio('m');
    expect(durations).toEqual([4 * 3600]);
    expect(manager.getDuration()).toBe(4 * 3600);
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toEqual(['m-chunk-0']);
  });

  it.each([
    { name: 'no chunks', count: 0, missing: [], text: 'No audio chunks found for session' },
    { name: 'no audio record', count: 2, missing: [0, 1], text: 'No PCM data could be loaded' },
  ])('a meeting with $name fails to load', async ({ count, missing, text }) => {
    const { manager } = meeting(count, { missing });
    await expect(manager.loadAudio('m')).rejects.toThrow(text);
  });

  it('plays from the start with one chunk read, then schedules the next back to back as its time nears', async () => {
    const { manager, context, reads } = meeting(4);
    await manager.loadAudio('m');
    await manager.play();
    expect(manager.isPlaying()).toBe(true);
    expect(reads).toEqual(['m-chunk-0']);
    expect(context.started.map((s) => s.node.content)).toEqual([{ chunk: 0, samples: 25_000 }]);
    const first = context.started[0].when;

    await pass(context, 6);
    expect(context.started.map((s) => s.node.content.chunk)).toEqual([0, 1]);
    expect(context.started[1].when).toBeCloseTo(first + 25, 9);
    expect(manager.getCurrentTime()).toBeCloseTo(6 - LEAD, 6);
    expect(first).toBe(LEAD);
  });

  it('a seek while playing stops what sounds and plays the chunk it lands in from there', async () => {
    const { manager, context } = meeting(4);
    const times: number[] = [];
    manager.onTimeUpdate((t) => times.push(t));
    await manager.loadAudio('m');
    await manager.play();
    await pass(context, 2);
    manager.seek(60);
    expect(manager.getCurrentTime()).toBe(60);
    await vi.advanceTimersByTimeAsync(0);
    const [landed, after] = context.live;
    expect([landed.node.content, after.node.content]).toEqual([
      { chunk: 2, samples: 15_000 },
      { chunk: 3, samples: 25_000 },
    ]);
    expect(after.when).toBeCloseTo(landed.when + 15, 9);
    await pass(context, 3);
    expect(manager.getCurrentTime()).toBeCloseTo(63 - LEAD, 6);
    expect(times.at(-1)).toBeGreaterThan(62);
  });

  it('a seek while paused only moves the position; play starts there', async () => {
    const { manager, context } = meeting(4);
    await manager.loadAudio('m');
    manager.seek(80);
    expect(context.started).toEqual([]);
    await manager.play();
    expect(context.live.map((s) => s.node.content)).toEqual([{ chunk: 3, samples: 20_000 }]);
  });

  it.each([
    { rate: 2, samples: 12_500 },
    { rate: 1.5, samples: 16_667 },
    { rate: 0.75, samples: 33_333 },
  ])('at rate $rate a chunk lasts 25 s / rate and the position moves $rate s a second', async ({ rate, samples }) => {
    const { manager, context } = meeting(2);
    await manager.loadAudio('m');
    manager.setPlaybackRate(rate);
    await manager.play();
    expect(context.live[0].node.content).toEqual({ chunk: 0, samples });
    await pass(context, 4);
    expect(manager.getCurrentTime()).toBeCloseTo((4 - LEAD) * rate, 6);
  });

  it('a rate change while playing goes on from the same position', async () => {
    const { manager, context } = meeting(2);
    await manager.loadAudio('m');
    await manager.play();
    await pass(context, 10);
    manager.setPlaybackRate(2);
    await vi.advanceTimersByTimeAsync(0);
    // 10 s less the start's lead are played; the rest of chunk 0 at twice the speed.
    expect(context.live[0].node.content).toEqual({ chunk: 0, samples: Math.round((25_000 - (10 - LEAD) * RATE) / 2) });
    expect(manager.getCurrentTime()).toBeCloseTo(10 - LEAD, 6);
  });

  it('pause keeps the position and silences the schedule; play goes on from there', async () => {
    const { manager, context } = meeting(2);
    await manager.loadAudio('m');
    await manager.play();
    await pass(context, 5);
    manager.pause();
    expect(manager.isPlaying()).toBe(false);
    expect(context.live).toEqual([]);
    const at = manager.getCurrentTime();
    expect(at).toBeCloseTo(5 - LEAD, 6);
    await pass(context, 3);
    expect(manager.getCurrentTime()).toBe(at);
    await manager.play();
    expect(context.live[0].node.content).toEqual({ chunk: 0, samples: 25_000 - Math.round((5 - LEAD) * RATE) });
    // Play at once after a pause: the output runs again, whatever the pause's suspend did.
    manager.pause();
    await manager.play();
    await vi.advanceTimersByTimeAsync(0);
    expect(context.state).toBe('running');
    expect(context.live[0].node.content).toEqual({ chunk: 0, samples: 25_000 - Math.round((5 - LEAD) * RATE) });
  });

  it('the end: the position shows the duration, ended is told, and play starts over', async () => {
    const { manager, context } = meeting(2);
    let ended = 0;
    manager.onEnded(() => ended++);
    await manager.loadAudio('m');
    manager.seek(45);
    await manager.play();
    await pass(context, 6);
    expect(ended).toBe(1);
    expect(manager.isPlaying()).toBe(false);
    expect(manager.getCurrentTime()).toBe(50);
    await manager.play();
    expect(context.live[0].node.content).toEqual({ chunk: 0, samples: 25_000 });
  });

  it('a chunk that cannot be read at its turn is silence of its length: the next one starts on time', async () => {
    const { manager, context } = meeting(3, { unreadable: [1] });
    await manager.loadAudio('m');
    await manager.play();
    await pass(context, 31);
    const [first, third] = context.started;
    expect([first.node.content.chunk, third.node.content.chunk]).toEqual([0, 2]);
    expect(third.when).toBeCloseTo(first.when + 50, 9);
    expect(manager.isPlaying()).toBe(true);
  });

  it('mute sets the output to silence without stopping', async () => {
    const { manager, context } = meeting(1);
    await manager.loadAudio('m');
    manager.setMuted(true);
    await manager.play();
    expect(manager.isPlaying()).toBe(true);
    expect(context.live).toHaveLength(1);
  });
});

describe('speech at another rate', () => {
  const SR = 16000;
  const tone = (hz: number, seconds: number) => Float32Array.from({ length: seconds * SR }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * i) / SR));
  // Frequency by rising zero crossings over the middle half.
  const frequency = (x: Float32Array) => {
    const from = Math.floor(x.length / 4);
    const to = Math.floor((3 * x.length) / 4);
    let crossings = 0;
    for (let i = from + 1; i < to; i++) if (x[i - 1] < 0 && x[i] >= 0) crossings++;
    return crossings / ((to - from) / SR);
  };
  const rms = (x: Float32Array) => Math.sqrt(x.reduce((s, v) => s + v * v, 0) / x.length);

  it.each([0.75, 1.25, 1.5, 2])('at %s the length is len / rate, the pitch and the level stay', (rate) => {
    const input = tone(220, 3);
    const out = stretchSpeech(input, SR, rate);
    expect(out.length).toBe(Math.round(input.length / rate));
    expect(frequency(out)).toBeGreaterThan(220 * 0.97);
    expect(frequency(out)).toBeLessThan(220 * 1.03);
    expect(rms(out)).toBeGreaterThan(rms(input) * 0.9);
    expect(rms(out)).toBeLessThan(rms(input) * 1.1);
  });

  it('at rate 1 the samples are the same', () => {
    const input = tone(300, 1);
    expect(stretchSpeech(input, SR, 1)).toBe(input);
  });
});
