// Numbers as a Dutch reader expects them: a decimal comma, and a noun that
// agrees with its count ("1 gesprek", "2 gesprekken").

/** The value with exactly `digits` decimals and a decimal comma. */
export function decimalText(value: number, digits: number): string {
  return value.toFixed(digits).replace('.', ',');
}

/** A whole value as it is, a fraction with one decimal and a decimal comma; "?" for no number. */
export function plainNumberText(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '?';
  return Number.isInteger(value) ? String(value) : decimalText(value, 1);
}

export function countText(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

export const conversationsText = (count: number) => countText(count, 'gesprek', 'gesprekken');
export const audioFragmentsText = (count: number) => countText(count, 'audiofragment', 'audiofragmenten');
