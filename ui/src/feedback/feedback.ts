// The feedback form's rules, apart from its rendering.

export type FeedbackCategory = 'GENERAL' | 'PROBLEM' | 'IDEA';

export const CATEGORIES: { value: FeedbackCategory; label: string }[] = [
  { value: 'GENERAL', label: 'Algemene opmerking' },
  { value: 'PROBLEM', label: 'Er gaat iets mis' },
  { value: 'IDEA', label: 'Ik mis iets / idee voor verbetering' },
];

export const MAX_MESSAGE = 5000;

// The page's own, stricter test than the core's: something, "@",
// something, ".", something, none of it white space or "@".
const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isValidAddress(address: string): boolean {
  return ADDRESS.test(address);
}

// "5.000 / 5.000": the length with Dutch digit grouping.
export function counterText(length: number): string {
  return `${length.toLocaleString('nl-NL')} / 5.000`;
}

export function pendingLine(count: number): string {
  return `Er ${count === 1 ? 'staat' : 'staan'} nog ${count} eerdere feedback${count === 1 ? '' : 's'} in de wachtrij.`;
}

export type SubmitView =
  | { kind: 'done'; text: string | null } // the form is replaced; the dialog closes after 2 s
  | { kind: 'error'; text: string }; // sending ends, the form stays with this alert

export const SUBMIT_FAILED = 'Er is iets misgegaan. Probeer het opnieuw.';

export function submitView(status: unknown): SubmitView {
  switch (status) {
    case 'sent':
      return { kind: 'done', text: 'Feedback verzonden' };
    case 'queued_offline':
      return { kind: 'done', text: 'Feedback wordt verzonden zodra er verbinding is' };
    case 'queued':
      return { kind: 'done', text: 'Feedback opgeslagen — wordt later automatisch opnieuw geprobeerd' };
    case 'queue_full':
      return { kind: 'error', text: 'De feedbackwachtrij is vol. Probeer het later opnieuw.' };
    case 'failed':
      return { kind: 'error', text: 'Feedback kon niet worden verzonden. Controleer uw invoer en probeer het opnieuw.' };
    default:
      return { kind: 'done', text: null };
  }
}
