// The set-up wizard's steps without React: which steps a machine gets, what
// the common footer shows on each, where "Vorige" stops, and the values the
// export and retention steps keep.

import type { SummarizationConfig } from '../conversation/minutes';

// Present once the wizard has been finished: start-up then skips it.
export const SETUP_COMPLETED_KEY = 'setupCompleted';

export type StepKey = 'welcome' | 'vault' | 'systemcheck' | 'expectations' | 'model' | 'microphone' | 'export' | 'data';

/** The account step only when no account exists (or that cannot be told). */
export function buildStepList(hasRegisteredUser: boolean): StepKey[] {
  return [
    'welcome',
    ...(hasRegisteredUser ? [] : (['vault'] as StepKey[])),
    'systemcheck',
    'expectations',
    'model',
    'microphone',
    'export',
    'data',
  ];
}

// Steps that carry their own buttons and have no footer or title.
const ONE_WAY: StepKey[] = ['welcome', 'vault', 'model'];

export function isOneWay(step: StepKey): boolean {
  return ONE_WAY.includes(step);
}

/** The first step that is not one-way: "Vorige" goes no further back. */
export function backStop(steps: StepKey[]): number {
  const at = steps.findIndex((s) => !isOneWay(s));
  return at < 0 ? steps.length : at;
}

export function canGoBack(steps: StepKey[], current: number): boolean {
  return current > backStop(steps);
}

/** The progress header shows from the back stop onwards. */
export function showsHeader(steps: StepKey[], current: number): boolean {
  return current >= backStop(steps);
}

export function stepCountText(steps: StepKey[], current: number): string {
  return `Stap ${current + 1} van ${steps.length}`;
}

export const STEP_TEXTS: Partial<Record<StepKey, { title: string; subtitle?: string }>> = {
  systemcheck: { title: 'Systeemcheck', subtitle: 'Scribolant controleert uw systeem om de optimale configuratie te bepalen' },
  expectations: { title: 'Wat kunt u verwachten?' },
  microphone: { title: 'Audio-instellingen', subtitle: 'Selecteer uw microfoon en test de audio-invoer' },
  export: { title: 'Export-instellingen', subtitle: 'Kies de standaardmap voor geëxporteerde documenten' },
  data: { title: 'Databeheer', subtitle: 'Stel bewaartermijnen in voor AVG-compliance' },
};

export interface StepValues {
  micDeviceId: string;
  // The machine has no microphone the step could open: set-up goes on without one.
  micUnavailable?: boolean;
  exportPath: string;
  retentionDays: number;
}

export function forwardAllowed(step: StepKey, values: StepValues): boolean {
  switch (step) {
    case 'microphone':
      return values.micDeviceId !== '' || values.micUnavailable === true;
    case 'export':
      return values.exportPath !== '';
    case 'data':
      return values.retentionDays >= 0;
    case 'systemcheck':
    case 'expectations':
      return true;
    default:
      return false;
  }
}

export function forwardLabel(step: StepKey): string {
  return step === 'data' ? 'Afronden' : 'Volgende';
}

export const DEFAULT_RETENTION_DAYS = 365;
export const RETENTION_PRESETS = [30, 90, 180, 365];
const MIN_DAYS = 1;
const MAX_DAYS = 365;

/** A stored `dataRetentionDays` replaces the default; anything unreadable does not. */
export function initialRetentionDays(stored: string | null): number {
  if (stored === null || stored.trim() === '') return DEFAULT_RETENTION_DAYS;
  const n = Number(stored);
  return Number.isInteger(n) && n >= 0 ? n : DEFAULT_RETENTION_DAYS;
}

/**
 * The retention after the number field was edited to `text`. A cleared or
 * unreadable field changes nothing (it is not "unlimited"); a number is kept
 * within the field's 1..365.
 */
export function retentionFromField(text: string, current: number): number {
  if (text.trim() === '') return current;
  const n = Number(text);
  if (!Number.isFinite(n)) return current;
  return Math.min(MAX_DAYS, Math.max(MIN_DAYS, Math.round(n)));
}

/** The minutes settings the model step saves for the chosen language model. */
export function summarizationConfigFor(engineType: string, modelPath: string): Required<SummarizationConfig> {
  return { engineType, modelPaths: [modelPath], maxContextLength: 32768, temperature: 0.7, topP: 0.8, topK: 20 };
}
