// Playback of a meeting's recording, and the pure parts of the player: the
// waveform's bars, its keys, the rate and the clock.
//
// The stored 25-second chunks are played as they are, each read and
// decrypted when it is next, and scheduled back to back on a Web Audio
// context. The window's media engine, handed the whole meeting as one WAV
// blob, first reads all of it (115 MB an hour) before it plays, and at times
// never starts; a chunk is ready in milliseconds whatever the meeting's
// length, and a seek only needs the chunk it lands in.

import { errorText } from '../lib/bridge';
import { errorKind, logger } from '../lib/logger';
import { decimalText } from '../ui/numbers';
import type { PlainAudio } from '../storage/crypto';
import { getAudioChunk, getSessionChunks, storedAudioChunkIds, type ChunkRecord } from '../storage/records';
import { stretchSpeech } from './stretch';
import { DEFAULT_SAMPLE_RATE, logGaps, lostSeconds } from './wav';

export const RATES = [0.75, 1, 1.25, 1.5, 2] as const;

export function nextRate(rate: number): number {
  const i = RATES.indexOf(rate as (typeof RATES)[number]);
  return RATES[(i + 1) % RATES.length];
}

/** "1,25×": a decimal comma and the times sign, as the page writes numbers. */
export function rateLabel(rate: number): string {
  return `${decimalText(rate, Number.isInteger(rate) ? 1 : 2)}×`;
}

export function formatPlayerTime(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function barCount(stripWidth: number): number {
  return Math.max(10, Math.floor((stripWidth + 2) / 5));
}

// Bar heights (8-28 px) that depend only on the meeting id.
export function barHeights(sessionId: string | null | undefined, count: number): number[] {
  const id = sessionId || 'default';
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0;
  const heights: number[] = [];
  for (let i = 0; i < count; i++) {
    // Exact 32-bit arithmetic: the product stays the same on every engine.
    h = (Math.imul(h, 1103515245) + 12345) & 0x7fffffff;
    heights.push(8 + ((h % 1000) / 1000) * 20);
  }
  return heights;
}

// Seconds after a key on the strip, or null for other keys.
export function seekForKey(key: string, position: number, duration: number): number | null {
  const clamp = (t: number) => Math.min(duration, Math.max(0, t));
  switch (key) {
    case 'ArrowRight':
    case 'ArrowUp':
      return clamp(position + 5);
    case 'ArrowLeft':
    case 'ArrowDown':
      return clamp(position - 5);
    case 'PageUp':
      return clamp(position + 30);
    case 'PageDown':
      return clamp(position - 30);
    case 'Home':
      return 0;
    case 'End':
      return clamp(duration);
    default:
      return null;
  }
}

// Where a play press starts on the transcript tab: the start of the visible
// range when the position lies outside it.
export function playStart(position: number, duration: number, range: [number, number] | null): number | null {
  if (!range || !(duration > 0)) return null;
  const [start, end] = range;
  return position < start || position > end ? start : null;
}

const TAG = 'AudioPlaybackManager';
// How often the position is reported and the schedule topped up, as an
// audio element reports its time.
const TICK_MS = 250;
// A chunk is read and scheduled once the schedule ends less than this far
// ahead: long enough for a read under load and for throttled timers.
const AHEAD_S = 20;
// The first chunk of a start is scheduled this far ahead of the output's
// time: a start in the past would sound at once but late against the clock.
const LEAD_S = 0.01;

// One stored chunk on the meeting's time line, in seconds.
export interface PlaybackPiece {
  chunkId: string;
  start: number;
  seconds: number;
}

// The meeting's time line: its chunks in order, each as long as its
// samples, without those whose audio record is missing (the WAV handed to
// processing leaves them out too, so the transcript's times agree).
export function playbackTimeline(chunks: ChunkRecord[], stored: Set<string>): PlaybackPiece[] {
  const pieces: PlaybackPiece[] = [];
  let start = 0;
  for (const chunk of chunks) {
    if (!stored.has(chunk.chunkId)) continue;
    const seconds = Math.max(0, chunk.samples) / (chunk.sampleRate || DEFAULT_SAMPLE_RATE);
    pieces.push({ chunkId: chunk.chunkId, start, seconds });
    start += seconds;
  }
  return pieces;
}

// The index of the piece that sounds at `seconds` (the last one at the end).
export function pieceAt(pieces: PlaybackPiece[], seconds: number): number {
  let low = 0;
  let high = pieces.length - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (pieces[mid].start <= seconds) low = mid;
    else high = mid - 1;
  }
  return low;
}

// Where the manager's audio comes from: the meeting's stored chunks.
export interface PlaybackSource {
  chunks(sessionId: string): Promise<ChunkRecord[]>;
  stored(chunkIds: string[]): Promise<Set<string>>;
  read(chunkId: string): Promise<PlainAudio | undefined>;
}

const STORED_AUDIO: PlaybackSource = { chunks: getSessionChunks, stored: storedAudioChunkIds, read: getAudioChunk };

// The part of a Web Audio context the manager uses.
export type PlaybackContext = Pick<
  AudioContext,
  'currentTime' | 'sampleRate' | 'state' | 'destination' | 'createBuffer' | 'createBufferSource' | 'createGain' | 'resume' | 'suspend' | 'close'
>;

interface PieceAudio {
  samples: Float32Array;
  sampleRate: number;
}

// A chunk's 16-bit samples as the floats a buffer holds.
function floatsOf(audio: PlainAudio): PieceAudio {
  const samples = new Float32Array(audio.int16Data.length);
  for (let i = 0; i < samples.length; i++) samples[i] = audio.int16Data[i] / 32768;
  return { samples, sampleRate: audio.sampleRate || DEFAULT_SAMPLE_RATE };
}

// `samples` at `to` samples a second, by straight lines between neighbours:
// only for a context that refuses a buffer at the recording's own rate.
function resampleLinear(samples: Float32Array, from: number, to: number): Float32Array {
  const out = new Float32Array(Math.round((samples.length * to) / from));
  const step = from / to;
  for (let i = 0; i < out.length; i++) {
    const at = i * step;
    const k = Math.floor(at);
    const next = k + 1 < samples.length ? samples[k + 1] : samples[k];
    out[i] = samples[k] + (next - samples[k]) * (at - k);
  }
  return out;
}

export class PlaybackManager {
  private pieces: PlaybackPiece[] = [];
  private duration = 0;
  // The position while not playing.
  private position = 0;
  private playing = false;
  private ended = false;
  private rate = 1;
  private muted = false;
  private context: PlaybackContext | null = null;
  // Cleaned up: a load still under way makes no output.
  private disposed = false;
  private gain: GainNode | null = null;
  // While playing, `anchorPosition` sounds at context time `anchorTime`.
  private anchorTime = Infinity;
  private anchorPosition = 0;
  // The next piece to schedule and the context time at which it starts.
  private next = 0;
  private nextWhen = 0;
  private readonly sources = new Set<AudioBufferSourceNode>();
  // Every stop starts a new run; what a read of an older run brings is dropped.
  private run = 0;
  private filling = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly reads = new Map<number, Promise<PieceAudio | null>>();
  private readonly timeListeners: ((seconds: number) => void)[] = [];
  private readonly durationListeners: ((seconds: number) => void)[] = [];
  private readonly endedListeners: (() => void)[] = [];

  constructor(
    private readonly source: PlaybackSource = STORED_AUDIO,
    private readonly createContext: () => PlaybackContext = () => new AudioContext(),
  ) {}

  async loadAudio(sessionId: string): Promise<void> {
    this.halt();
    this.reads.clear();
    this.pieces = [];
    this.duration = 0;
    this.position = 0;
    this.ended = false;
    try {
      const chunks = await this.source.chunks(sessionId);
      if (chunks.length === 0) throw new Error('No audio chunks found for session');
      logGaps('AudioPlayback', chunks);
      const stored = await this.source.stored(chunks.map((c) => c.chunkId));
      const missing = chunks.filter((c) => !stored.has(c.chunkId));
      for (const chunk of missing) logger.warn('AudioPlayback', 'Missing chunk', { chunkId: chunk.chunkId, lostSeconds: lostSeconds(chunk) });
      if (missing.length > 0) logger.warn('AudioPlayback', 'Chunks missing from IndexedDB, audio will have gaps', { missing: missing.length });
      const pieces = playbackTimeline(chunks, stored);
      const last = pieces[pieces.length - 1];
      if (!last || last.start + last.seconds <= 0) throw new Error('No PCM data could be loaded');
      this.pieces = pieces;
      this.duration = last.start + last.seconds;
      // The first chunk and the output are at hand before the first click.
      void this.read(0);
      this.prepareOutput();
    } catch (error) {
      logger.error(TAG, 'Failed to load audio', { error: errorText(error), reason: errorKind(error) });
      throw error;
    }
    for (const listener of this.durationListeners) listener(this.duration);
  }

  async play(): Promise<void> {
    if (this.playing || this.pieces.length === 0) return;
    if (this.ended || this.position >= this.duration - 0.05) this.position = 0;
    this.ended = false;
    try {
      // Made and resumed before the first wait, inside the click that asked
      // for it: an engine lets a context sound only after a user's gesture.
      // Resumed even when it reads as running: a suspend asked for at the
      // last pause may not have taken effect yet.
      const context = this.ensureContext();
      const resumed = context.resume();
      this.playing = true;
      const run = ++this.run;
      this.anchorPosition = this.position;
      this.anchorTime = Infinity;
      // The chunk is read while the output starts.
      void this.read(pieceAt(this.pieces, this.position));
      await resumed;
      await this.startAt(this.position, run);
      if (run === this.run) this.startTimer();
    } catch (error) {
      this.playing = false;
      this.halt();
      logger.warn(TAG, 'Play failed', { error: errorText(error), reason: errorKind(error) });
    }
  }

  pause(): void {
    if (!this.playing) return;
    this.position = this.getCurrentTime();
    this.playing = false;
    this.halt();
    // A paused player holds no running output stream.
    void this.context?.suspend().catch(() => {});
  }

  seek(seconds: number): void {
    const to = Math.min(this.duration, Math.max(0, seconds));
    this.ended = false;
    if (!this.playing) {
      this.position = to;
      void this.read(pieceAt(this.pieces, to));
      return;
    }
    this.restartAt(to);
  }

  getCurrentTime(): number {
    if (!this.playing) return this.position;
    const elapsed = Math.max(0, (this.context?.currentTime ?? 0) - this.anchorTime);
    return Math.min(this.duration, this.anchorPosition + elapsed * this.rate);
  }

  getDuration(): number {
    return this.duration;
  }

  isPlaying(): boolean {
    return this.playing;
  }

  setMuted(muted: boolean): void {
    this.muted = muted;
    if (this.gain) this.gain.gain.value = muted ? 0 : 1;
  }

  setPlaybackRate(rate: number): void {
    if (rate === this.rate) return;
    const at = this.getCurrentTime();
    this.rate = rate;
    if (this.playing) this.restartAt(at);
  }

  onTimeUpdate(callback: (seconds: number) => void): void {
    this.timeListeners.push(callback);
  }

  onDurationChange(callback: (seconds: number) => void): void {
    this.durationListeners.push(callback);
  }

  onEnded(callback: () => void): void {
    this.endedListeners.push(callback);
  }

  cleanup(): void {
    this.disposed = true;
    this.playing = false;
    this.halt();
    this.reads.clear();
    this.timeListeners.length = 0;
    this.durationListeners.length = 0;
    this.endedListeners.length = 0;
    void this.context?.close().catch(() => {});
    this.context = null;
    this.gain = null;
  }

  // Makes the output ahead of the first play, so that the click only starts
  // it: making a context costs the window's engine a second or more. It is
  // held suspended until then, as a paused player holds no running output
  // stream (and a context made without a user's gesture may start so
  // anyway); the click's resume is cheap. One that cannot be made now is
  // made at the click.
  private prepareOutput(): void {
    if (this.context || this.disposed) return;
    try {
      void this.ensureContext().suspend().catch(() => {});
    } catch (error) {
      logger.debug(TAG, 'Output not prepared ahead of play', { error: errorText(error) });
    }
  }

  private ensureContext(): PlaybackContext {
    if (!this.context) {
      const context = this.createContext();
      const gain = context.createGain();
      gain.gain.value = this.muted ? 0 : 1;
      gain.connect(context.destination);
      this.context = context;
      this.gain = gain;
    }
    return this.context;
  }

  // Stops what sounds and what is scheduled; reads under way are dropped.
  private halt(): void {
    this.run++;
    this.filling = false;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    for (const node of this.sources) {
      node.onended = null;
      try {
        node.stop();
      } catch {
        // never started
      }
    }
    this.sources.clear();
  }

  private restartAt(seconds: number): void {
    this.halt();
    const run = this.run;
    this.anchorPosition = seconds;
    this.anchorTime = Infinity;
    this.startAt(seconds, run).then(
      () => run === this.run && this.startTimer(),
      (error: unknown) => {
        if (run !== this.run) return;
        this.playing = false;
        this.position = seconds;
        logger.warn(TAG, 'Play failed', { error: errorText(error), reason: errorKind(error) });
      },
    );
  }

  // Schedules the piece `seconds` falls in from that point, and after it
  // what the schedule needs.
  private async startAt(seconds: number, run: number): Promise<void> {
    const index = pieceAt(this.pieces, seconds);
    const audio = await this.read(index);
    if (run !== this.run || !this.context) return;
    const when = this.context.currentTime + LEAD_S;
    this.anchorTime = when;
    this.anchorPosition = seconds;
    this.next = index;
    this.nextWhen = when;
    this.schedule(index, audio, seconds - this.pieces[index].start);
    void this.fill(run);
  }

  // Reads and schedules pieces until the schedule reaches AHEAD_S ahead.
  private async fill(run: number): Promise<void> {
    if (this.filling) return;
    this.filling = true;
    try {
      while (run === this.run && this.context && this.next < this.pieces.length && this.nextWhen - this.context.currentTime < AHEAD_S) {
        const index = this.next;
        const audio = await this.read(index);
        if (run !== this.run || this.next !== index) return;
        this.schedule(index, audio, 0);
      }
    } finally {
      if (run === this.run) this.filling = false;
    }
  }

  // Piece `index` from `offset` seconds into it, at the current rate, to
  // start when the schedule ends. A piece that cannot be read is silence
  // of its length, so that the time line stays where it is.
  private schedule(index: number, audio: PieceAudio | null, offset: number): void {
    const context = this.context!;
    const piece = this.pieces[index];
    this.next = index + 1;
    if (!audio) {
      this.nextWhen += Math.max(0, piece.seconds - offset) / this.rate;
      return;
    }
    const from = Math.min(audio.samples.length, Math.max(0, Math.round(offset * audio.sampleRate)));
    const part = stretchSpeech(audio.samples.subarray(from), audio.sampleRate, this.rate);
    if (part.length === 0) return;
    const buffer = this.bufferOf(context, part, audio.sampleRate);
    const node = context.createBufferSource();
    node.buffer = buffer;
    node.connect(this.gain!);
    node.onended = () => this.sources.delete(node);
    node.start(this.nextWhen);
    this.sources.add(node);
    this.nextWhen += buffer.duration;
  }

  private bufferOf(context: PlaybackContext, samples: Float32Array, sampleRate: number): AudioBuffer {
    let rate = sampleRate;
    let data = samples;
    let buffer: AudioBuffer;
    try {
      buffer = context.createBuffer(1, data.length, rate);
    } catch {
      rate = context.sampleRate;
      data = resampleLinear(samples, sampleRate, rate);
      buffer = context.createBuffer(1, data.length, rate);
    }
    buffer.getChannelData(0).set(data);
    return buffer;
  }

  // The piece's samples, read once; the pieces around it stay at hand for
  // the next one and for a seek back.
  private read(index: number): Promise<PieceAudio | null> {
    for (const key of this.reads.keys()) if (key < index - 1 || key > index + 2) this.reads.delete(key);
    let read = this.reads.get(index);
    if (!read) {
      const { chunkId } = this.pieces[index];
      read = this.source.read(chunkId).then(
        (audio) => {
          if (audio) return floatsOf(audio);
          logger.warn('AudioPlayback', 'Missing chunk', { chunkId, lostSeconds: this.pieces[index]?.seconds.toFixed(1) });
          return null;
        },
        (error: unknown) => {
          logger.warn('AudioPlayback', 'Chunk could not be read for playback', { chunkId, error: errorText(error), reason: errorKind(error) });
          return null;
        },
      );
      this.reads.set(index, read);
    }
    return read;
  }

  private startTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = setInterval(() => this.tick(), TICK_MS);
  }

  private tick(): void {
    if (!this.playing || !this.context) return;
    const run = this.run;
    if (this.next >= this.pieces.length && this.context.currentTime >= this.nextWhen) {
      this.playing = false;
      this.ended = true;
      this.position = this.duration;
      this.halt();
      for (const listener of this.timeListeners) listener(this.duration);
      for (const listener of this.endedListeners) listener();
      void this.context.suspend().catch(() => {});
      return;
    }
    const now = this.getCurrentTime();
    for (const listener of this.timeListeners) listener(now);
    void this.fill(run);
  }
}
