// Recording dates: local calendar dates as "YYYY-MM-DD" keys, and the Dutch
// labels the lists and exports show.

export const DUTCH_MONTHS = [
  'januari', 'februari', 'maart', 'april', 'mei', 'juni',
  'juli', 'augustus', 'september', 'oktober', 'november', 'december',
];
export const DUTCH_WEEKDAYS = ['zondag', 'maandag', 'dinsdag', 'woensdag', 'donderdag', 'vrijdag', 'zaterdag'];

const pad = (n: number, width: number) => String(n).padStart(width, '0');

export function toDateKey(time: number | Date): string {
  const d = new Date(time);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}`;
}

export function todayDateKey(): string {
  return toDateKey(Date.now());
}

function dateOfKey(key: string): Date {
  return new Date(Number(key.slice(0, 4)), Number(key.slice(5, 7)) - 1, Number(key.slice(8, 10)), 12, 0, 0, 0);
}

export function isValidDateKey(text: unknown): text is string {
  if (typeof text !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return false;
  const d = dateOfKey(text);
  return (
    d.getFullYear() === Number(text.slice(0, 4)) &&
    d.getMonth() + 1 === Number(text.slice(5, 7)) &&
    d.getDate() === Number(text.slice(8, 10))
  );
}

export function isFutureDateKey(key: string): boolean {
  return key > todayDateKey();
}

export function isAcceptableRecordingDate(key: unknown): boolean {
  return isValidDateKey(key) && key >= '1990-01-01' && !isFutureDateKey(key);
}

export function defaultRecordingDate(timestamp: unknown): string {
  if (typeof timestamp !== 'number' || !Number.isFinite(timestamp) || timestamp <= 0) return todayDateKey();
  const key = toDateKey(timestamp);
  return isAcceptableRecordingDate(key) ? key : todayDateKey();
}

interface DatedRecord {
  recordedOn?: unknown;
  startTime?: unknown;
}

export function recordingDateKey(record: DatedRecord): string {
  if (isValidDateKey(record.recordedOn)) return record.recordedOn;
  return toDateKey(Number(record.startTime));
}

export function recordingDateMs(record: DatedRecord): number {
  return dateOfKey(recordingDateKey(record)).getTime();
}

export function hasRecordingDate(record: DatedRecord | null | undefined): boolean {
  if (!record) return false;
  if (isValidDateKey(record.recordedOn)) return true;
  return typeof record.startTime === 'number' && Number.isFinite(record.startTime) && record.startTime !== 0;
}

export function formatDutchLongDate(time: number): string {
  const d = new Date(time);
  return `${DUTCH_WEEKDAYS[d.getDay()]} ${d.getDate()} ${DUTCH_MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

export function recordingDateLabel(record: DatedRecord | null | undefined): string | undefined {
  if (!record || !hasRecordingDate(record)) return undefined;
  return formatDutchLongDate(recordingDateMs(record));
}

// "<day> <month> <year>" without a leading zero on the day.
export function dutchDate(d: Date): string {
  return `${d.getDate()} ${DUTCH_MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}
