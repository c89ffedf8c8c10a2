import { describe, expect, it } from 'vitest';

import { conversationsText, decimalText, plainNumberText } from '../../src/ui/numbers';

describe('Dutch numbers', () => {
  it.each([
    [3.14159, 1, '3,1'],
    [2.95, 2, '2,95'],
    [12, 1, '12,0'],
    [0.05, 0, '0'],
  ])('%d with %d decimals reads %s', (value, digits, text) => {
    expect(decimalText(value, digits)).toBe(text);
  });

  it.each([
    [16, '16'],
    [15.5, '15,5'],
    [7.25, '7,3'],
    [null, '?'],
    [undefined, '?'],
    [Number.NaN, '?'],
    ['16', '?'],
  ])('%o as a plain number reads %s', (value, text) => {
    expect(plainNumberText(value)).toBe(text);
  });

  it.each([
    [0, '0 gesprekken'],
    [1, '1 gesprek'],
    [2, '2 gesprekken'],
  ])('%d meetings read "%s"', (count, text) => {
    expect(conversationsText(count)).toBe(text);
  });
});
