// Values every document export shares: titles, date line, attendees, speaker turns, file names,
// and the character clean-ups the XML and PDF writers need.
import type { SessionRecord, StoredSegment } from '../storage/records';
import { formatDutchLongDate, recordingDateKey, recordingDateMs } from '../storage/dates';
import { displayedText, formatBlockTime, isHidden } from './transcript';

export type DocumentKind = 'notulen' | 'transcript';
export type DocumentFormat = 'docx' | 'odt' | 'pdf';

export const MINUTES_FOOTER = 'Dit document is opgesteld met AI-ondersteuning (Scribolant) en handmatig gecontroleerd.';
export const TRANSCRIPT_FOOTER = 'Transcript gegenereerd door Scribolant';
export const NOT_AGREED = 'niet afgesproken';

type Dated = Pick<SessionRecord, 'recordedOn' | 'startTime'>;

/** The date line: the recording day in long Dutch form with weekday. */
export function documentDateLine(record: Dated): string {
  return formatDutchLongDate(recordingDateMs(record));
}

function nameOf(record: Pick<SessionRecord, 'metadata'>): string {
  const name = record.metadata?.name;
  return typeof name === 'string' ? name : '';
}

export function minutesTitle(record: Pick<SessionRecord, 'metadata'>): string {
  return nameOf(record) || 'Vergaderverslag';
}

export function transcriptTitle(record: Pick<SessionRecord, 'metadata'>): string {
  return nameOf(record) || 'Transcript';
}

export function minutesAttendees(minutes: Record<string, unknown>): string {
  const meta = minutes.metadata as { aanwezigen?: unknown } | undefined;
  const list = Array.isArray(meta?.aanwezigen) ? meta!.aanwezigen : [];
  return list.filter((n): n is string => typeof n === 'string' && n !== '').join(', ');
}

/** Distinct non-empty names of the speaker map, in key order. */
export function transcriptAttendees(speakerMap: Record<string, string> | undefined): string {
  const keys = Object.keys(speakerMap ?? {}).sort((a, b) => Number(a) - Number(b));
  const names: string[] = [];
  for (const k of keys) {
    const n = speakerMap![k];
    if (typeof n === 'string' && n !== '' && !names.includes(n)) names.push(n);
  }
  return names.join(', ');
}

/** Time stamp of a turn: m:ss, or h:mm:ss from one hour on (the rows' own form). */
export const turnTimeStamp = formatBlockTime;

export interface Turn {
  /** Null for the text before the first labelled turn (or the whole text without speakers). */
  timeStamp: string | null;
  label: string | null;
  texts: string[];
}

export interface TurnOptions {
  /** PDF counts a speaker id or map entries as "has speakers" too. */
  speakersFromIds?: boolean;
}

/** Groups the visible segments into speaker turns. */
export function speakerTurns(
  transcript: StoredSegment[],
  speakerMap: Record<string, string> | undefined,
  options: TurnOptions = {},
): { hasSpeakers: boolean; turns: Turn[] } {
  let hasSpeakers = transcript.some((s) => typeof s.speaker === 'string' && s.speaker !== '');
  if (options.speakersFromIds) {
    hasSpeakers =
      hasSpeakers ||
      transcript.some((s) => typeof s.speakerId === 'number') ||
      Object.keys(speakerMap ?? {}).length > 0;
  }
  const labelOf = (s: StoredSegment): string | null => {
    if (!hasSpeakers) return null;
    const mapped = typeof s.speakerId === 'number' ? speakerMap?.[String(s.speakerId)] : undefined;
    if (typeof mapped === 'string' && mapped !== '') return mapped;
    if (typeof s.speaker === 'string' && s.speaker !== '') return s.speaker;
    return null;
  };
  const turns: Turn[] = [];
  let previous: string | null | undefined = undefined;
  for (const seg of transcript) {
    if (isHidden(seg)) continue;
    const label = labelOf(seg);
    const text = displayedText(seg);
    const starts = previous === undefined ? label !== null : label !== previous;
    if (starts) turns.push({ timeStamp: turnTimeStamp(seg.start), label, texts: [text] });
    else if (turns.length === 0) turns.push({ timeStamp: null, label: null, texts: [text] });
    else turns[turns.length - 1].texts.push(text);
    previous = label;
  }
  return { hasSpeakers, turns };
}

const DEFAULT_FILE_TITLE: Record<DocumentKind, Record<DocumentFormat, string>> = {
  notulen: { docx: 'Vergaderverslag', odt: 'Vergaderverslag', pdf: 'Vergaderverslag' },
  transcript: { docx: 'Transcript', odt: 'Transcript', pdf: 'Vergaderverslag' },
};

/** "<title>[_transcript]_<YYYY-MM-DD>.<ext>" with the title reduced to safe characters. */
export function documentFileName(record: Pick<SessionRecord, 'metadata'> & Dated, kind: DocumentKind, format: DocumentFormat): string {
  const title = nameOf(record) || DEFAULT_FILE_TITLE[kind][format];
  const safe = title
    .replace(/[^A-Za-z0-9\u00C0-\u00FF\s-]/g, '')
    .replace(/\s+/g, '_')
    .slice(0, 50);
  const middle = kind === 'transcript' ? '_transcript' : '';
  return `${safe}${middle}_${recordingDateKey(record)}.${format}`;
}

export const SAVE_FILTERS: Record<DocumentFormat, { filterName: string; filterExtensions: string[] }> = {
  docx: { filterName: 'Word-document', filterExtensions: ['docx'] },
  odt: { filterName: 'OpenDocument-tekst', filterExtensions: ['odt'] },
  pdf: { filterName: 'PDF-document', filterExtensions: ['pdf'] },
};

/** Drops characters XML 1.0 forbids (a vertical tab pasted from a word processor would make the file unreadable). */
export function dropXmlForbidden(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '');
}

const XML_ENTITIES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' };

export function xmlEscape(text: string): string {
  return dropXmlForbidden(text).replace(/[&<>"']/g, (c) => XML_ENTITIES[c]);
}

/** A text field of a minutes entry, empty when missing. */
export const textField = (o: Record<string, unknown>, k: string): string => (typeof o[k] === 'string' ? (o[k] as string) : '');

export const textList = (v: unknown): string[] =>
  Array.isArray(v) ? v.map((x) => (typeof x === 'string' ? x : String(x ?? ''))) : [];

export const objectList = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.map((x) => (x && typeof x === 'object' ? (x as Record<string, unknown>) : {})) : [];
