// Playback of a meeting's recording over one hidden audio element, and the
// pure parts of the player: the waveform's bars, its keys, the rate and the
// clock.

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { buildSessionWav } from './wav';

export const RATES = [0.75, 1, 1.25, 1.5, 2] as const;

export function nextRate(rate: number): number {
  const i = RATES.indexOf(rate as (typeof RATES)[number]);
  return RATES[(i + 1) % RATES.length];
}

export function rateLabel(rate: number): string {
  return (Number.isInteger(rate) ? rate.toFixed(1) : rate.toFixed(2)) + 'x';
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

export class PlaybackManager {
  private readonly audio: HTMLAudioElement;
  private url: string | null = null;
  private readonly detach: (() => void)[] = [];

  constructor(
    private readonly build: (sessionId: string) => Promise<Blob> = buildSessionWav,
    audio?: HTMLAudioElement,
  ) {
    this.audio = audio ?? new Audio();
    this.audio.preload = 'auto';
  }

  async loadAudio(sessionId: string): Promise<void> {
    this.revoke();
    try {
      const blob = await this.build(sessionId);
      this.url = URL.createObjectURL(blob);
      this.audio.src = this.url;
      this.audio.load();
    } catch (error) {
      logger.error('AudioPlaybackManager', 'Failed to load audio', { error: errorText(error) });
      throw error;
    }
  }

  async play(): Promise<void> {
    const d = this.getDuration();
    if (this.audio.ended || (d > 0 && this.audio.currentTime >= d - 0.05)) this.audio.currentTime = 0;
    try {
      await this.audio.play();
    } catch (error) {
      logger.warn('AudioPlaybackManager', 'Play failed', { error: errorText(error) });
    }
  }

  pause(): void {
    this.audio.pause();
  }

  seek(seconds: number): void {
    this.audio.currentTime = seconds;
  }

  getCurrentTime(): number {
    return this.audio.currentTime;
  }

  getDuration(): number {
    const d = this.audio.duration;
    return Number.isFinite(d) ? d : 0;
  }

  isPlaying(): boolean {
    return !this.audio.paused && !this.audio.ended;
  }

  setMuted(muted: boolean): void {
    this.audio.muted = muted;
  }

  setPlaybackRate(rate: number): void {
    this.audio.playbackRate = rate;
  }

  private on(type: string, listener: () => void): void {
    this.audio.addEventListener(type, listener);
    this.detach.push(() => this.audio.removeEventListener(type, listener));
  }

  onTimeUpdate(callback: (seconds: number) => void): void {
    this.on('timeupdate', () => callback(this.audio.currentTime));
  }

  onDurationChange(callback: (seconds: number) => void): void {
    const report = () => Number.isFinite(this.audio.duration) && callback(this.audio.duration);
    this.on('loadedmetadata', report);
    this.on('durationchange', report);
  }

  onEnded(callback: () => void): void {
    this.on('ended', callback);
  }

  private revoke(): void {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
  }

  cleanup(): void {
    this.audio.pause();
    this.audio.removeAttribute('src');
    for (const off of this.detach.splice(0)) off();
    this.revoke();
  }
}
