// The audio worker's state machine, free of the worker global so that it can
// be driven directly in tests. It turns float sample blocks into 16 kHz,
// 16-bit mono chunks with a simple RMS voice-activity count per chunk.

export interface WorkerConfig {
  targetSampleRate: number;
  chunkDuration: number; // seconds
  overlapDuration: number; // seconds two consecutive chunks share
  vadThreshold: number; // RMS on samples scaled to -1..1
  vadHangover: number; // seconds after a speech frame that still count as speech
}

export const DEFAULT_WORKER_CONFIG: WorkerConfig = {
  targetSampleRate: 16000,
  chunkDuration: 25,
  overlapDuration: 2.5,
  vadThreshold: 0.01,
  vadHangover: 0.5,
};

export const VAD_FRAME = 400;

export interface VadStats {
  speechFrames: number;
  silenceFrames: number;
  speechPercentage: number;
}

export interface WorkerChunk {
  chunkId: string;
  int16Data: Int16Array;
  sampleRate: number;
  startTime: number;
  endTime: number;
  vadStats: VadStats;
}

export type WorkerInbound =
  // `nextChunk` is the first chunk number this init may use: a session whose
  // capture graph is rebuilt continues its numbering, so no stored chunk id
  // is ever written twice. `continueSession` (a rebuild on another device
  // within the same session) keeps the samples held so far, so they flow
  // into the next chunk, and never lowers the counter.
  | { type: 'init'; sessionId?: string; config?: Partial<WorkerConfig>; nextChunk?: number; continueSession?: boolean }
  | { type: 'process'; data: { audioData: Float32Array; sampleRate: number; timestamp: number } }
  | { type: 'stop' }
  | { type: string; [key: string]: unknown };

export type WorkerOutbound =
  | { type: 'ready'; sessionId: string }
  | { type: 'chunk'; data: WorkerChunk }
  | { type: 'complete'; data: { totalChunks: number; vadStats: VadStats } };

export type Post = (message: WorkerOutbound) => void;
export type Warn = (message: string, details: unknown) => void;

/** Linear interpolation without a low-pass filter; no state between blocks. */
export function resample(input: Float32Array, inputRate: number, targetRate: number): Float32Array {
  if (inputRate === targetRate) return input;
  const ratio = inputRate / targetRate;
  const length = Math.floor(input.length / ratio);
  const out = new Float32Array(length);
  const last = input.length - 1;
  for (let h = 0; h < length; h++) {
    const p = h * ratio;
    const i = Math.floor(p);
    const j = Math.min(i + 1, last);
    const u = p - i;
    out[h] = input[i] * (1 - u) + input[j] * u;
  }
  return out;
}

/** Clamped to [-1, 1], scaled asymmetrically, the fraction cut towards zero. */
export function toInt16(samples: Float32Array): Int16Array {
  const out = new Int16Array(samples.length);
  for (let k = 0; k < samples.length; k++) {
    const s = Math.max(-1, Math.min(1, samples[k]));
    out[k] = Math.trunc(s < 0 ? s * 32768 : s * 32767);
  }
  return out;
}

function stats(speech: number, silence: number): VadStats {
  const all = speech + silence;
  return { speechFrames: speech, silenceFrames: silence, speechPercentage: all === 0 ? 0 : (speech / all) * 100 };
}

export class AudioWorkerCore {
  private m_config: WorkerConfig = { ...DEFAULT_WORKER_CONFIG };
  private m_sessionId = '';
  private m_buffer = new Int16Array(0);
  private m_bufferStart = 0;
  private m_counter = 0;
  private m_posted = 0;
  private m_speech = 0;
  private m_silence = 0;
  private m_hangoverLength = 0;
  private m_hangover = 0;

  constructor(
    private readonly m_post: Post,
    private readonly m_warn: Warn = () => {},
    private readonly m_now: () => number = Date.now,
  ) {}

  get config(): WorkerConfig {
    return this.m_config;
  }

  handle(message: WorkerInbound): void {
    switch (message.type) {
      case 'init':
        this.init(message as Extract<WorkerInbound, { type: 'init' }>);
        break;
      case 'process':
        this.process((message as Extract<WorkerInbound, { type: 'process' }>).data);
        break;
      case 'stop':
        this.stop();
        break;
      default:
        this.m_warn('Unknown message type', { type: message.type });
    }
  }

  private init(message: Extract<WorkerInbound, { type: 'init' }>): void {
    this.m_config = { ...this.m_config, ...(message.config ?? {}) };
    const sessionId = message.sessionId ?? `session-${this.m_now()}`;
    const given = Number(message.nextChunk);
    const next = Number.isInteger(given) && given >= 0 ? given : 0;
    if (message.continueSession && sessionId === this.m_sessionId) {
      this.m_counter = Math.max(this.m_counter, next);
    } else {
      this.m_sessionId = sessionId;
      this.clear(next);
    }
    this.m_post({ type: 'ready', sessionId: this.m_sessionId });
  }

  private clear(counter: number): void {
    this.m_buffer = new Int16Array(0);
    this.m_bufferStart = 0;
    this.m_counter = counter;
    this.m_posted = 0;
    this.m_speech = 0;
    this.m_silence = 0;
    this.m_hangover = 0;
  }

  private process(data: { audioData: Float32Array; sampleRate: number; timestamp: number }): void {
    const { targetSampleRate, chunkDuration, overlapDuration, vadHangover } = this.m_config;
    const converted = toInt16(resample(data.audioData, data.sampleRate, targetSampleRate));
    if (this.m_buffer.length === 0) this.m_bufferStart = data.timestamp;
    const grown = new Int16Array(this.m_buffer.length + converted.length);
    grown.set(this.m_buffer, 0);
    grown.set(converted, this.m_buffer.length);
    this.m_buffer = grown;
    this.m_hangoverLength = Math.floor((vadHangover * targetSampleRate) / VAD_FRAME);

    const chunkSamples = Math.round(chunkDuration * targetSampleRate);
    const advance = Math.round((chunkDuration - overlapDuration) * targetSampleRate);
    while (this.m_buffer.length >= chunkSamples && chunkSamples > 0) {
      const chunk = this.m_buffer.slice(0, chunkSamples);
      const startTime = this.m_bufferStart;
      this.postChunk(chunk, startTime, startTime + chunkDuration * 1000);
      this.m_buffer = this.m_buffer.slice(Math.max(advance, 1));
      this.m_bufferStart += (Math.max(advance, 1) / targetSampleRate) * 1000;
    }
  }

  private postChunk(samples: Int16Array, startTime: number, endTime: number): void {
    const vad = this.classify(samples);
    this.m_speech += vad.speechFrames;
    this.m_silence += vad.silenceFrames;
    const chunkId = `${this.m_sessionId}-chunk-${this.m_counter}`;
    this.m_counter++;
    this.m_posted++;
    this.m_post({
      type: 'chunk',
      data: { chunkId, int16Data: samples, sampleRate: this.m_config.targetSampleRate, startTime, endTime, vadStats: vad },
    });
  }

  private classify(samples: Int16Array): VadStats {
    const frames = Math.floor(samples.length / VAD_FRAME);
    let speech = 0;
    let silence = 0;
    for (let f = 0; f < frames; f++) {
      let sum = 0;
      for (let k = f * VAD_FRAME; k < (f + 1) * VAD_FRAME; k++) {
        const v = samples[k] / 32768;
        sum += v * v;
      }
      const rms = Math.sqrt(sum / VAD_FRAME);
      if (rms > this.m_config.vadThreshold) {
        speech++;
        this.m_hangover = this.m_hangoverLength;
      } else if (this.m_hangover > 0) {
        speech++;
        this.m_hangover--;
      } else {
        silence++;
      }
    }
    return stats(speech, silence);
  }

  private stop(): void {
    if (this.m_buffer.length > 0) {
      const start = this.m_bufferStart;
      this.postChunk(this.m_buffer, start, start + (this.m_buffer.length / this.m_config.targetSampleRate) * 1000);
    }
    this.m_post({ type: 'complete', data: { totalChunks: this.m_posted, vadStats: stats(this.m_speech, this.m_silence) } });
    // The counter stays: a later "process" without "init" (after a flush at a
    // disconnection) must not reuse the ids already posted.
    const counter = this.m_counter;
    this.clear(counter);
  }

  /** The number the next chunk would carry (the page passes it to the next "init"). */
  get nextChunk(): number {
    return this.m_counter;
  }
}
