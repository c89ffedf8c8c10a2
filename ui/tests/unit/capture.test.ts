import { describe, expect, it } from 'vitest';

import {
  LevelMapper,
  SilenceDetector,
  friendlyMicrophoneName,
  microphoneKindHint,
  type WarningLevel,
} from '../../src/recording/levels';

describe('level mapper', () => {
  it.each([
    ['first level sets the floor: fraction 0', [[0.1, 0.085]], [0]],
    ['27 dB above the floor is full scale', [[0.01, 0.085], [0.01 * 10 ** (27 / 20), 0.085]], [0, 1]],
    ['13.5 dB above is half', [[0.01, 0.085], [0.01 * 10 ** (13.5 / 20), 0]], [0, 0.5]],
    ['below -80 dB never sets a floor', [[0.00001, 0.085]], [0]],
    ['non-finite and zero rms count as -90 dB', [[Number.NaN, 0.085], [0, 0.085]], [0, 0]],
  ])('%s', (_name, steps, expected) => {
    const mapper = new LevelMapper();
    const got = (steps as number[][]).map(([rms, s]) => mapper.map(rms, s));
    got.forEach((v, k) => expect(v).toBeCloseTo(expected[k], 2));
  });

  it('the floor falls towards a quieter level and rises 0.05 dB per second', () => {
    const mapper = new LevelMapper();
    mapper.map(0.1, 0.085); // -20 dB
    mapper.map(0.01, 0.25); // -40 dB: 1 − e⁻¹ of the way
    expect(mapper.floorDb).toBeCloseTo(-20 - 20 * (1 - Math.exp(-1)), 4);
    const before = mapper.floorDb!;
    mapper.map(0.5, 10);
    expect(mapper.floorDb).toBeCloseTo(before + 0.5, 4);
    mapper.reset();
    expect(mapper.floorDb).toBeNull();
  });
});

describe('silence detector', () => {
  function run(reports: Array<[number, number, boolean?]>) {
    let now = 0;
    const changes: WarningLevel[] = [];
    const detector = new SilenceDetector((l) => changes.push(l), () => now);
    for (const [at, rms, signal] of reports) {
      now = at;
      detector.report(rms, signal ?? false);
    }
    return { detector, changes };
  }
  const every = (from: number, to: number, rms: number) =>
    Array.from({ length: Math.floor((to - from) / 85) + 1 }, (_, k) => [from + k * 85, rms] as [number, number]);

  it.each([
    ['digital silence is "silent" 10 s after the first callback', every(0, 10200, 0), ['silent']],
    ['a faint input is "faint"', every(0, 10200, 0.002), ['faint']],
    ['9.9 s of silence gives nothing yet', every(0, 9900, 0), []],
    ['one loud callback restarts the streak', [...every(0, 6000, 0), [6050, 0.004], ...every(6100, 13000, 0)], []],
    ['a signal flag restarts it too', [...every(0, 6000, 0), [6050, 0, true], ...every(6100, 13000, 0)], []],
    ['non-finite rms counts as 0', every(0, 10200, Number.NaN), ['silent']],
  ] as Array<[string, Array<[number, number, boolean?]>, WarningLevel[]]>)('%s', (_name, reports, expected) => {
    expect(run(reports).changes).toEqual(expected);
  });

  it('a loud report clears the warning; reset starts the grace again', () => {
    const { detector, changes } = run([...every(0, 10200, 0), [10300, 0.5]]);
    expect(changes).toEqual(['silent', null]);
    detector.reset();
    expect(detector.recordingStart).toBeNull();
  });
});

describe('microphone names', () => {
  it.each([
    ['Microfoon (USB Audio Device) (0d8c:0014)', 'USB Audio Device', 'USB-apparaat'],
    [
      'Standaard - Microfoonmatrix (Intel® Smart Sound Technologie voor digitale microfoons)',
      'Intel Smart Sound Technologie voor digitale microfoons',
      'Ingebouwde microfoon',
    ],
    ['', 'Onbekende microfoon', undefined],
    ['DEFAULT', 'Standaard microfoon', undefined],
    ['2- Realtek(R) Audio', 'Realtek Audio', 'Ingebouwde microfoon'],
    ['Headset (Jabra Hands-Free)', 'Headset (Jabra Hands-Free)', 'Bluetooth-apparaat'],
    ['AirPods Pro', 'AirPods Pro', 'Bluetooth-apparaat'],
    ['Microphone ()', 'Onbekende microfoon', undefined],
    ['USB Realtek mic', 'USB Realtek mic', undefined],
    ['Conexant   SmartAudio  Technology', 'Conexant SmartAudio', 'Ingebouwde microfoon'],
  ])('%j → %j, %j', (label, name, hint) => {
    expect(friendlyMicrophoneName(label)).toBe(name);
    expect(microphoneKindHint(label)).toBe(hint);
  });
});
