// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';

import { constraintsFor, startErrorText } from '../../src/recording/capture';
import { formatElapsed, takeRecordingTip } from '../../src/recording/RecordingScreen';

describe('recording screen helpers', () => {
  it.each([
    [0, '00:00:00'],
    [61, '00:01:01'],
    [3600 + 59 * 60 + 5, '01:59:05'],
  ])('%i s → %s', (s, text) => expect(formatElapsed(s)).toBe(text));

  it('the tip shows during the first three recordings only', () => {
    localStorage.clear();
    expect([1, 2, 3, 4].map(() => takeRecordingTip())).toEqual([true, true, true, false]);
    expect(localStorage.getItem('recordingTipCount')).toBe('3');
  });

  it.each([
    [{ name: 'NotAllowedError' }, 'Microfoon toegang geweigerd. Sta microfoon toegang toe in uw browserinstellingen.'],
    [{ name: 'NotFoundError' }, 'Geen microfoon gevonden. Controleer of uw microfoon correct is aangesloten.'],
    [new DOMException('Invalid constraint', 'OverconstrainedError'), 'Geen microfoon gevonden. Controleer of uw microfoon correct is aangesloten.'],
    [new DOMException('Could not start audio source', 'NotReadableError'), 'Microfoon wordt gebruikt door een andere applicatie.'],
    [new DOMException('Something odd', 'InvalidStateError'), 'Opname starten mislukt: de microfoon kon niet worden geopend.'],
    [new Error('opslag vol'), 'Opname starten mislukt: opslag vol'],
    ['?', 'Opname starten mislukt: Onbekende fout'],
  ])('start failure %j', (error, text) => expect(startErrorText(error)).toBe(text));

  it.each([
    [undefined, undefined],
    ['default', undefined],
    ['abc', { exact: 'abc' }],
  ])('device %j → %j, speech processing off', (id, exact) => {
    const c = constraintsFor(id);
    expect(c.deviceId).toEqual(exact);
    expect([c.echoCancellation, c.noiseSuppression, c.autoGainControl]).toEqual([false, false, false]);
  });
});
