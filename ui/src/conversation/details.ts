// Side-panel values of the conversation screen: participants' circles, retention, file size.
import { speakerColour } from './transcript';
import { decimalText } from '../ui/numbers';

const DAY_MS = 86_400_000;

/** Initials: first letters of the first and last word; a one-word name gives its first two characters. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '';
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join('').toUpperCase();
  return (Array.from(words[0])[0] + Array.from(words[words.length - 1])[0]).toUpperCase();
}

export interface Circle {
  initials: string;
  name: string;
  colour: string;
}

/** Up to five circles in speaker colours, and the count of the rest. */
export function participantCircles(speakerMap: Record<string, string> | undefined): { label: string; circles: Circle[]; more: string | null } {
  const ids = Object.keys(speakerMap ?? {})
    .map(Number)
    .sort((a, b) => a - b);
  const circles = ids.slice(0, 5).map((id) => {
    const name = speakerMap![String(id)] ?? '';
    return { initials: initials(name), name, colour: speakerColour(id) };
  });
  return { label: `Deelnemers: ${ids.length}`, circles, more: ids.length > 5 ? `+${ids.length - 5}` : null };
}

export interface RetentionInput {
  audioStored: boolean;
  importedWithoutAudio: boolean;
  /** Nothing of the recording's audio was stored. */
  audioLost?: boolean;
  /** The meeting's `startTime` (the clean-up counts from it too); null without a recording date. */
  recordedAt: number | null;
  retentionDays: string | null;
  now: number;
}

/** The "Retentie" line; null when it is not shown. Counts from the recording's start, like the clean-up. */
export function retentionLine(input: RetentionInput): string | null {
  if (input.audioLost) return 'Audio verloren';
  if (!input.audioStored) return input.importedWithoutAudio ? 'Geen audio-opname' : 'Audio verwijderd';
  if (input.recordedAt === null) return null;
  const days = Number(input.retentionDays);
  if (input.retentionDays === null || input.retentionDays.trim() === '' || !Number.isFinite(days) || days <= 0) return 'Geen limiet';
  const left = Math.ceil((input.recordedAt + days * DAY_MS - input.now) / DAY_MS);
  if (left <= 0) return 'Verlopen';
  return left === 1 ? `Verloopt over ${left} dag` : `Verloopt over ${left} dagen`;
}

/** Size of the WAV the chunks make: 16-bit samples plus a 44-byte header. */
export function wavSizeLabel(samples: number): string {
  const bytes = samples * 2 + 44;
  let text: string;
  if (bytes < 1024) text = `${bytes} B`;
  else if (bytes < 1024 * 1024) text = `${decimalText(bytes / 1024, 1)} KB`;
  else text = `${decimalText(bytes / (1024 * 1024), 1)} MB`;
  return `${text} (WAV)`;
}
