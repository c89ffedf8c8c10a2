import { describe, expect, it } from 'vitest';

import { barCount, barHeights, formatPlayerTime, nextRate, playStart, rateLabel, seekForKey } from '../../src/audio/player';

describe('player', () => {
  it.each([
    ['PageDown', 12, 0],
    ['PageUp', 12, 42],
    ['ArrowRight', 58, 60],
    ['ArrowUp', 10, 15],
    ['ArrowLeft', 3, 0],
    ['ArrowDown', 10, 5],
    ['Home', 30, 0],
    ['End', 30, 60],
    ['a', 30, null],
  ])('%s at %i s seeks to %s (duration 60 s)', (key, at, to) => {
    expect(seekForKey(key, at, 60)).toBe(to);
  });

  it('rates cycle and read with one or two decimals', () => {
    const seen = [1];
    for (let i = 0; i < 5; i++) seen.push(nextRate(seen[seen.length - 1]));
    expect(seen.map(rateLabel)).toEqual(['1,0×', '1,25×', '1,50×', '2,0×', '0,75×', '1,0×']);
  });

  it.each([
    [0, '00:00'],
    [59.9, '00:59'],
    [3599, '59:59'],
    [3600, '01:00:00'],
    [Number.NaN, '00:00'],
  ])('%s s reads %s', (s, text) => {
    expect(formatPlayerTime(s)).toBe(text);
  });

  it('bars: at least 10, heights 8-28 px, the same shape for the same meeting', () => {
    expect([barCount(0), barCount(48), barCount(498)]).toEqual([10, 10, 100]);
    const a = barHeights('meeting-a', 100);
    expect(barHeights('meeting-a', 100)).toEqual(a);
    expect(barHeights('meeting-b', 100)).not.toEqual(a);
    expect(a.every((h) => h >= 8 && h <= 28)).toBe(true);
    expect(barHeights('', 5)).toEqual(barHeights('default', 5));
  });

  it('play on the transcript starts at the visible block when the position lies outside it', () => {
    expect(playStart(120, 3600, [600, 660])).toBe(600);
    expect(playStart(630, 3600, [600, 660])).toBeNull();
    expect(playStart(120, 0, [600, 660])).toBeNull();
    expect(playStart(120, 3600, null)).toBeNull();
  });
});
