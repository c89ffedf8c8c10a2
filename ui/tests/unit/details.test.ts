import { describe, expect, it } from 'vitest';

import { initials, participantCircles, retentionLine, wavSizeLabel } from '../../src/conversation/details';

describe('conversation details', () => {
  it('seven speakers give five circles and "+2"', () => {
    const map = Object.fromEntries(['An de Vries', 'bo', 'Cor', 'Dirk Jan Smit', 'Els', 'Fien', 'Gijs'].map((n, i) => [String(i), n]));
    const p = participantCircles(map);
    expect(p.label).toBe('Deelnemers: 7');
    expect(p.circles.map((c) => c.initials)).toEqual(['AV', 'BO', 'CO', 'DS', 'EL']);
    expect(p.circles[0].colour).toBe('#34B1AA');
    expect(p.more).toBe('+2');
    expect(participantCircles({ '0': 'x' }).more).toBeNull();
    expect(initials('  ')).toBe('');
  });

  const DAY = 86_400_000;
  const base = { audioStored: true, importedWithoutAudio: false, recordedAt: 0, now: 29.5 * DAY };
  it.each([
    [{ retentionDays: '30' }, 'Verloopt over 1 dag'],
    [{ retentionDays: '40' }, 'Verloopt over 11 dagen'],
    [{ retentionDays: '29' }, 'Verlopen'],
    [{ retentionDays: null }, 'Geen limiet'],
    [{ retentionDays: '0' }, 'Geen limiet'],
    [{ retentionDays: 'abc' }, 'Geen limiet'],
    [{ retentionDays: '-5' }, 'Geen limiet'],
    [{ retentionDays: '30', audioStored: false }, 'Audio verwijderd'],
    [{ retentionDays: '30', audioStored: false, importedWithoutAudio: true }, 'Geen audio-opname'],
    [{ retentionDays: '30', audioStored: false, audioLost: true }, 'Audio verloren'],
    [{ retentionDays: '30', recordedAt: null }, null],
  ])('retention %j', (over, expected) => {
    expect(retentionLine({ ...base, ...over })).toBe(expected);
  });

  it.each([
    [490, '1,0 KB (WAV)'],
    [100, '244 B (WAV)'],
    [16000 * 60, '1,8 MB (WAV)'],
  ])('wav size of %i samples', (samples, expected) => {
    expect(wavSizeLabel(samples)).toBe(expected);
  });
});
