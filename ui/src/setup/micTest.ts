// The set-up wizard's microphone test, without React: the meter level of a
// frame, the verdict machine fed once per animation frame, the device list
// the step offers and the texts of its failures.

import { SENTINEL_PREFIXES } from '../recording/levels';
import { isEngineFailure, MIC_OPEN_FAILED, micFailure, type MicFailure } from '../recording/capture';
import { asPhysicalMicrophone, type PhysicalMicrophone } from '../recording/microphones';

export type MicVerdict = 'too-low' | 'too-high' | 'healthy';

export interface MicTestState {
  firstFrameAt: number | null;
  prevFrameAt: number | null;
  rmsEma: number | null;
  lowSustainMs: number;
  healthyDwellMs: number;
  clipStreak: number;
  verdict: MicVerdict | null;
}

export const WARM_UP_MS = 800;
const GAP_CAP_MS = 250;
const SMOOTHING = 0.1;
const CLIP_PEAK = 0.98;
const CLIP_STREAK_LIMIT = 3;
const CLIP_STREAK_CAP = 6;
const TOO_LOUD_LEVEL = 0.5;
const LOW_LEVEL = 0.006;
const HEALTHY_LEVEL = 0.01;
export const LOW_VERDICT_MS = 3500;
export const HEALTHY_VERDICT_MS = 1500;

export function initialMicTestState(): MicTestState {
  return { firstFrameAt: null, prevFrameAt: null, rmsEma: null, lowSustainMs: 0, healthyDwellMs: 0, clipStreak: 0, verdict: null };
}

const measured = (x: number) => (Number.isFinite(x) && x >= 0 ? x : 0);

/** One analyser frame: the next state, whose `verdict` is what the step shows. */
export function micTestStep(state: MicTestState, frame: { rms: number; peak: number }, now: number): MicTestState {
  const rms = measured(frame.rms);
  const peak = measured(frame.peak);
  const firstFrameAt = state.firstFrameAt ?? now;
  // The first frames after opening carry the device's switch-on noise.
  if (now - firstFrameAt < WARM_UP_MS) return { ...initialMicTestState(), firstFrameAt, prevFrameAt: now };
  const gap = state.prevFrameAt === null ? 0 : Math.min(GAP_CAP_MS, Math.max(0, now - state.prevFrameAt));
  const rmsEma = state.rmsEma === null ? rms : SMOOTHING * rms + (1 - SMOOTHING) * state.rmsEma;
  const clipStreak = peak >= CLIP_PEAK ? Math.min(CLIP_STREAK_CAP, state.clipStreak + 1) : Math.max(0, state.clipStreak - 1);
  const tooLoud = clipStreak >= CLIP_STREAK_LIMIT || rmsEma >= TOO_LOUD_LEVEL;
  const low = rmsEma < LOW_LEVEL;
  const healthy = rmsEma >= HEALTHY_LEVEL && !tooLoud;
  const lowSustainMs = low ? state.lowSustainMs + gap : 0;
  const healthyDwellMs = healthy ? state.healthyDwellMs + gap : 0;
  let verdict = state.verdict;
  if (tooLoud) verdict = 'too-high';
  else if (healthyDwellMs >= HEALTHY_VERDICT_MS) verdict = 'healthy';
  // A clipping microphone that then goes quiet keeps its "too-high".
  else if (lowSustainMs >= LOW_VERDICT_MS && state.verdict !== 'too-high') verdict = 'too-low';
  return { firstFrameAt, prevFrameAt: now, rmsEma, lowSustainMs, healthyDwellMs, clipStreak, verdict };
}

/** The meter's fill, 0..1: -60 dBFS is empty, -6 dBFS full. */
export function micMeterLevel(rms: number): number {
  if (!Number.isFinite(rms) || rms <= 0) return 0;
  return Math.min(1, Math.max(0, (20 * Math.log10(rms) + 60) / 54));
}

export const METER_SEGMENTS = 20;

/** The colour of segment i (0..19) at a level, or null when it is dark. */
export function meterSegmentColour(i: number, level: number): string | null {
  const threshold = (i + 1) / METER_SEGMENTS;
  if (level < threshold) return null;
  if (threshold <= 0.6) return 'var(--success-600)';
  if (threshold <= 0.95) return 'var(--warning-500)';
  return 'var(--danger-600)';
}

export const SOUND_SETTINGS_INSTRUCTION = "kies onder 'Invoer' uw microfoon en pas het invoervolume aan";

export interface VerdictMessage {
  tone: 'warning' | 'success';
  lines: string[];
  soundSettingsButton: boolean;
}

export function micVerdictMessage(verdict: MicVerdict | null): VerdictMessage | null {
  switch (verdict) {
    case 'too-low':
      return {
        tone: 'warning',
        lines: [
          'Er komt bijna geen geluid van uw microfoon binnen.',
          `Verhoog het invoervolume in de geluidsinstellingen van uw systeem — ${SOUND_SETTINGS_INSTRUCTION}.`,
          'Staat het volume al hoog? Ga dan dichter bij de microfoon zitten, of gebruik indien beschikbaar een externe microfoon.',
        ],
        soundSettingsButton: true,
      };
    case 'too-high':
      return {
        tone: 'warning',
        lines: [
          `Uw microfoon vervormt door een te hoog niveau. Verlaag het invoervolume in de geluidsinstellingen van uw systeem — ${SOUND_SETTINGS_INSTRUCTION}.`,
        ],
        soundSettingsButton: true,
      };
    case 'healthy':
      return { tone: 'success', lines: ['Uw microfoonniveau is goed ingesteld.'], soundSettingsButton: false };
    default:
      return null;
  }
}

export type WizardMicrophone = PhysicalMicrophone;

interface DeviceEntry {
  kind: string;
  deviceId: string;
  label: string;
}

/** The inputs the step offers: no operating-system aliases, every one named. */
export function wizardMicrophones(devices: DeviceEntry[]): WizardMicrophone[] {
  return devices
    .filter((d) => d.kind === 'audioinput' && !SENTINEL_PREFIXES.some((p) => d.label.startsWith(p)))
    .map(asPhysicalMicrophone);
}

/** The stored choice when it is still connected, else the first device. */
export function initialSelection(list: WizardMicrophone[], preferred: string | null): string {
  if (list.length === 0) return '';
  return list.some((m) => m.deviceId === preferred) ? preferred! : list[0].deviceId;
}

/** The step's error when the device list cannot be had. */
export function permissionErrorText(error: unknown): string {
  switch (micFailure(error)) {
    case 'denied':
      return 'Microfoon toegang geweigerd. Klik op het slotje in de adresbalk en sta microfoon toe.';
    case 'missing':
      return 'Geen microfoon gevonden. Controleer of een microfoon is aangesloten.';
    case 'busy':
      return 'Microfoon wordt gebruikt door een andere applicatie.';
    default:
      return isEngineFailure(error) ? `Fout bij ophalen microfoons: ${MIC_OPEN_FAILED}.` : `Fout bij ophalen microfoons: ${messageOf(error)}`;
  }
}

/** The error block's heading: a refusal asks for access, a machine without a microphone is told so. */
export function micErrorHeading(failure: MicFailure | null, noDevice: boolean): string {
  if (noDevice) return 'Geen microfoon beschikbaar';
  if (failure === 'busy') return 'Microfoon in gebruik';
  if (failure === 'other') return 'Microfoon niet beschikbaar';
  return 'Microfoon toegang vereist';
}

// Shown with every failure and with an empty list: set-up goes on without one.
export const NO_MICROPHONE_HINT =
  'U kunt de set-up zonder microfoon afronden. Kies later een microfoon in Instellingen; audio uploaden werkt ook zonder microfoon.';

/** The message box's text when the level test cannot start. */
export function testStartErrorText(error: unknown): string {
  switch (micFailure(error)) {
    case 'denied':
      return 'Microfoon toegang geweigerd. Klik op het slotje in de adresbalk.';
    case 'missing':
      return 'Microfoon niet gevonden. Controleer de aansluiting.';
    case 'busy':
      return 'Microfoon wordt gebruikt door een andere applicatie.';
  }
  const name = (error as { name?: unknown })?.name;
  if (isEngineFailure(error)) return `Fout: ${MIC_OPEN_FAILED}.`;
  if (typeof name === 'string' && name !== '') return `Fout: ${messageOf(error)}`;
  return 'Microfoon toegang mislukt';
}

const messageOf = (error: unknown) => {
  const text = (error as { message?: unknown })?.message;
  return typeof text === 'string' ? text : String(error);
};
