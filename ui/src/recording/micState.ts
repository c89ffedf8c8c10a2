// What the recording screen shows about its microphone: the state of a lost
// device, the banner stack in its fixed order, and the screen-reader
// announcement of the stack's first banner.

import { friendlyMicrophoneName, type WarningLevel } from './levels';
import type { OriginalMicrophone } from './microphones';

export type MicState =
  | { kind: 'normal' }
  | { kind: 'waiting_for_original'; laptopFallbackAvailable: boolean; originalHasReturned: boolean }
  | { kind: 'switched_to_fallback' }
  | { kind: 'just_switched_back' };

export const NORMAL: MicState = { kind: 'normal' };

export const NO_MICROPHONE_TEXT = 'Geen microfoon beschikbaar. Sluit een microfoon aan en start een nieuwe opname.';
export const FALLBACK_BUTTON = 'Doorgaan met laptopmicrofoon';
export const FALLBACK_QUESTION =
  'De ingebouwde laptopmicrofoon kan een lagere geluidskwaliteit leveren dan uw externe microfoon. Dit kan invloed hebben op de nauwkeurigheid van het transcript. Weet u zeker dat u wilt doorgaan?';
export const FALLBACK_TITLE = 'Doorgaan met laptopmicrofoon?';
export const SILENT_TEXT = 'Er wordt geen geluid opgenomen. Controleer of de juiste microfoon is aangesloten en niet gedempt is.';
export const FAINT_TEXT =
  'Het opgenomen geluid is erg zacht. Ga dichter bij de microfoon zitten of verhoog het microfoonvolume in de geluidsinstellingen.';
export const RECORDING_TIP =
  'Tip: laat iedereen aan het begin zijn of haar naam noemen, bijvoorbeeld ‘Ik ben Eva’. Dit helpt bij de sprekersherkenning.';

/** "microfoon <name>", or "externe microfoon" when the device has no label. */
export function microphoneName(original: OriginalMicrophone | null): string {
  const label = original?.label ?? '';
  return label === '' ? 'externe microfoon' : `microfoon ${friendlyMicrophoneName(label)}`;
}

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export type BannerKey = 'mic-status' | 'near-silence-silent' | 'near-silence-faint' | 'recording-tip';
export type BannerTone = 'success' | 'warning' | 'alarm' | 'info';
export type BannerAction = 'resume' | 'fallback' | 'sound-settings' | 'close-tip';

export interface Banner {
  key: BannerKey;
  tone: BannerTone;
  text: string;
  actions: BannerAction[];
}

export interface BannerInputs {
  mic: MicState;
  original: OriginalMicrophone | null;
  warning: WarningLevel;
  paused: boolean;
  tip: boolean;
}

function micBanner(mic: MicState, original: OriginalMicrophone | null): Banner | null {
  const name = microphoneName(original);
  if (mic.kind === 'just_switched_back')
    return { key: 'mic-status', tone: 'success', text: `Uw ${name} is weer verbonden en wordt nu gebruikt voor het vervolg van de opname.`, actions: [] };
  if (mic.kind !== 'waiting_for_original') return null;
  const fallback: BannerAction[] = mic.laptopFallbackAvailable ? ['fallback'] : [];
  if (mic.originalHasReturned)
    return {
      key: 'mic-status',
      tone: 'success',
      text: `${capitalised(name)} weer verbonden. Klik op Hervatten om door te gaan.`,
      actions: ['resume', ...fallback],
    };
  return {
    key: 'mic-status',
    tone: 'warning',
    text: mic.laptopFallbackAvailable
      ? `Uw ${name} is losgekoppeld. Sluit deze opnieuw aan om verder te gaan, of ga door met de laptopmicrofoon.`
      : `Uw ${name} is losgekoppeld. Sluit deze opnieuw aan om verder te gaan.`,
    actions: fallback,
  };
}

/** The banners at the top of the recording screen, in their fixed order. */
export function bannerStack({ mic, original, warning, paused, tip }: BannerInputs): Banner[] {
  const stack: Banner[] = [];
  const status = micBanner(mic, original);
  if (status) stack.push(status);
  const heard = mic.kind !== 'waiting_for_original' && !paused;
  if (heard && warning === 'silent') stack.push({ key: 'near-silence-silent', tone: 'alarm', text: SILENT_TEXT, actions: [] });
  if (heard && warning === 'faint') stack.push({ key: 'near-silence-faint', tone: 'warning', text: FAINT_TEXT, actions: ['sound-settings'] });
  if (tip) stack.push({ key: 'recording-tip', tone: 'info', text: RECORDING_TIP, actions: ['close-tip'] });
  return stack;
}

export interface Announcement {
  key: 'mic-reconnected' | 'mic-disconnected' | 'near-silence';
  politeness: 'polite' | 'assertive';
  text: string;
}

/** What a screen reader hears for the first banner of the stack; the caller speaks only on a new key. */
export function announcementFor(first: Banner | undefined, mic: MicState): Announcement | null {
  if (!first) return null;
  if (first.key === 'mic-status')
    return mic.kind === 'just_switched_back'
      ? { key: 'mic-reconnected', politeness: 'polite', text: 'Microfoon weer verbonden. U kunt de opname hervatten.' }
      : { key: 'mic-disconnected', politeness: 'assertive', text: 'Microfoon losgekoppeld. De opname is gepauzeerd.' };
  if (first.key === 'near-silence-silent' || first.key === 'near-silence-faint')
    return {
      key: 'near-silence',
      politeness: 'polite',
      text: 'Er wordt weinig of geen geluid opgenomen. Controleer of de juiste microfoon is geselecteerd.',
    };
  return null;
}

/** Whether an ended track counts as a lost microphone (not during a user pause in the normal state). */
export function trackEndCounts(capturing: boolean, mic: MicState): boolean {
  return capturing || mic.kind !== 'normal';
}

export const DISCONNECT_COOLDOWN_MS = 2000;
export const COOLDOWN_PROBE_MS = 2100;
export const SWITCH_BACK_NOTICE_MS = 5000;

/** What a device change does: nothing, a probe after the cool-down, or a probe now. */
export function deviceChangeStep(
  mic: MicState,
  hasOriginal: boolean,
  disconnectAt: number | null,
  now: number,
): 'nothing' | 'probe-later' | 'probe' {
  if (!hasOriginal || mic.kind === 'normal' || mic.kind === 'just_switched_back') return 'nothing';
  if (disconnectAt !== null && now - disconnectAt < DISCONNECT_COOLDOWN_MS) return 'probe-later';
  return 'probe';
}

/** The waiting state with the probe's flags, or the same object when nothing differs. */
export function withProbe(mic: MicState, probe: { originalPresent: boolean; fallbackPresent: boolean }): MicState {
  if (mic.kind !== 'waiting_for_original') return mic;
  if (mic.laptopFallbackAvailable === probe.fallbackPresent && mic.originalHasReturned === probe.originalPresent) return mic;
  return { kind: 'waiting_for_original', laptopFallbackAvailable: probe.fallbackPresent, originalHasReturned: probe.originalPresent };
}

/** The twelve segments of the input meter, each filled 0..1, and whether the meter shows colour. */
export function meterSegments(level: number): { fills: number[]; active: boolean } {
  const l = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  const fills = Array.from({ length: 12 }, (_, i) => Math.min(1, Math.max(0, l * 12 - i)));
  return { fills, active: l >= 0.04 };
}

/** The item a menu key moves to (cyclic arrows, Home, End), or null for other keys. */
export function menuKeyTarget(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  if (key === 'ArrowDown') return (index + 1) % count;
  if (key === 'ArrowUp') return (index - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}
