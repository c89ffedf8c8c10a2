// Input level for the meters (a frame's RMS and peak; an adaptive noise
// floor with a 27 dB window), the near-silence detector, and readable
// microphone names.

const FLOOR_MIN = -90;

/** RMS and peak of one time-domain frame (samples -1..1). */
export function frameLevels(samples: ArrayLike<number>): { rms: number; peak: number } {
  let sum = 0;
  let peak = 0;
  for (let k = 0; k < samples.length; k++) {
    const s = samples[k];
    sum += s * s;
    const a = Math.abs(s);
    if (a > peak) peak = a;
  }
  return { rms: samples.length > 0 ? Math.sqrt(sum / samples.length) : 0, peak };
}
const WINDOW_DB = 27;

export class LevelMapper {
  floorDb: number | null = null;

  /** rms of one block and the block's length in seconds → fraction 0..1. */
  map(rms: number, seconds: number): number {
    let level = Number.isFinite(rms) && rms > 0 ? 20 * Math.log10(rms) : FLOOR_MIN;
    level = Math.min(0, Math.max(FLOOR_MIN, level));
    const step = Number.isFinite(seconds) && seconds > 0 ? seconds : 0.001;
    if (level > -80) {
      if (this.floorDb === null) this.floorDb = level;
      else if (level < this.floorDb) this.floorDb += (level - this.floorDb) * (1 - Math.exp(-step / 0.25));
      else this.floorDb = Math.min(level, this.floorDb + 0.05 * step);
      this.floorDb = Math.min(0, Math.max(FLOOR_MIN, this.floorDb));
    }
    if (this.floorDb === null) return 0;
    return Math.min(1, Math.max(0, (level - this.floorDb) / WINDOW_DB));
  }

  reset(): void {
    this.floorDb = null;
  }
}

export type WarningLevel = 'silent' | 'faint' | null;

export const SILENCE_GRACE_MS = 2000;
export const SILENCE_STREAK_MS = 8000;

export class SilenceDetector {
  recordingStart: number | null = null;
  silenceStart: number | null = null;
  silentSeenInStreak = false;
  warningLevel: WarningLevel = null;

  constructor(
    private readonly m_onChange: (level: WarningLevel) => void = () => {},
    private readonly m_now: () => number = Date.now,
  ) {}

  report(rmsIn: number, signal: boolean): void {
    const rms = Number.isFinite(rmsIn) ? rmsIn : 0;
    const now = this.m_now();
    if (this.recordingStart === null) this.recordingStart = now;
    if (now - this.recordingStart < SILENCE_GRACE_MS || signal || rms >= 0.004) {
      this.silenceStart = null;
      this.silentSeenInStreak = false;
      this.set(null);
      return;
    }
    if (this.silenceStart === null) this.silenceStart = now;
    if (rms < 0.001) this.silentSeenInStreak = true;
    if (now - this.silenceStart >= SILENCE_STREAK_MS) this.set(this.silentSeenInStreak ? 'silent' : 'faint');
  }

  reset(): void {
    this.recordingStart = null;
    this.silenceStart = null;
    this.silentSeenInStreak = false;
    this.set(null);
  }

  private set(level: WarningLevel): void {
    if (level === this.warningLevel) return;
    this.warningLevel = level;
    this.m_onChange(level);
  }
}

export const SENTINEL_IDS = ['', 'default', 'communications'];
export const SENTINEL_PREFIXES = ['Standaard - ', 'Communicatie - ', 'Default - ', 'Communications - '];

export function isSentinel(deviceId: string, label = ''): boolean {
  return SENTINEL_IDS.includes(deviceId) || SENTINEL_PREFIXES.some((p) => label.startsWith(p));
}

export function stripSentinelPrefix(label: string): string {
  const prefix = SENTINEL_PREFIXES.find((p) => label.startsWith(p));
  return prefix ? label.slice(prefix.length) : label;
}

const UNKNOWN = 'Onbekende microfoon';
const GENERIC_WORDS = ['Microfoonmatrix', 'Bureaubladmicrofoon', 'Microfoon', 'Microphone'];

export function friendlyMicrophoneName(label: string): string {
  if (label === '') return UNKNOWN;
  if (label.toLowerCase() === 'default') return 'Standaard microfoon';
  let name = stripSentinelPrefix(label);
  name = name.replace(/\s*\([0-9a-f]{4}:[0-9a-f]{4}\)\s*$/i, '');
  for (const word of GENERIC_WORDS) {
    const match = new RegExp(`^${word}\\s*\\((.*)\\)$`, 'i').exec(name);
    if (match) {
      name = match[1];
      break;
    }
  }
  name = name
    .replace(/^\d+-\s*/, '')
    .replace(/\((R|TM)\)/gi, '')
    .replace(/[®™]/g, '')
    .replace(/\s+(Technologie|Technology)$/i, '')
    .replace(/\s+/g, ' ')
    .trim();
  return name === '' ? UNKNOWN : name;
}

export type MicrophoneKind = 'USB-apparaat' | 'Bluetooth-apparaat' | 'Ingebouwde microfoon';

export function microphoneKindHint(label: string): MicrophoneKind | undefined {
  if (/\([0-9a-f]{4}:[0-9a-f]{4}\)/i.test(label)) return 'USB-apparaat';
  if (/\b(bluetooth|hands-?free|hands free|a2dp|hfp|airpods)\b/i.test(label)) return 'Bluetooth-apparaat';
  if (!/\busb/i.test(label) && /(intel\s+smart\s+sound|smart\s+sound\s+technolog|realtek|conexant|cirrus)/i.test(label)) {
    return 'Ingebouwde microfoon';
  }
  return undefined;
}
