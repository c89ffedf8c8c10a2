import { describe, expect, it } from 'vitest';

import { openSoundSettings, SOUND_SETTINGS_BUTTON, SOUND_SETTINGS_UNAVAILABLE } from '../../src/recording/capture';
import { frameLevels } from '../../src/recording/levels';
import {
  initialMicTestState,
  initialSelection,
  meterSegmentColour,
  micMeterLevel,
  micTestStep,
  micVerdictMessage,
  permissionErrorText,
  testStartErrorText,
  wizardMicrophones,
  type MicVerdict,
} from '../../src/setup/micTest';

const dB = (d: number) => 10 ** (d / 20);

describe('meter', () => {
  it.each([
    [0, 0],
    [-0.1, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [dB(-70), 0],
    [dB(-60), 0],
    [dB(-33), 0.5],
    [dB(-6), 1],
    [1, 1],
    [4, 1],
  ])('micMeterLevel(%s) = %s', (rms, level) => {
    expect(micMeterLevel(rms)).toBeCloseTo(level, 9);
  });

  it('lights segments by (i + 1)/20 in success, warning and danger colours', () => {
    const lit = (level: number) => Array.from({ length: 20 }, (_, i) => meterSegmentColour(i, level));
    expect(lit(0).every((c) => c === null)).toBe(true);
    const full = lit(1);
    expect(full.slice(0, 12).every((c) => c === 'var(--success-600)')).toBe(true);
    expect(full.slice(12, 19).every((c) => c === 'var(--warning-500)')).toBe(true);
    expect(full[19]).toBe('var(--danger-600)');
    expect(lit(0.5).filter((c) => c !== null)).toHaveLength(10);
    expect(lit(0.049).filter((c) => c !== null)).toHaveLength(0);
  });

  it('frameLevels gives RMS and the largest absolute sample', () => {
    expect(frameLevels([0.5, -0.5, 0.5, -1])).toEqual({ rms: Math.sqrt((0.25 * 3 + 1) / 4), peak: 1 });
    expect(frameLevels([])).toEqual({ rms: 0, peak: 0 });
  });
});

// Feeds frames every `step` ms from t = 0 and returns the verdict after each.
function run(phases: { until: number; rms: number; peak: number }[], step = 20) {
  let state = initialMicTestState();
  const seen: { t: number; verdict: MicVerdict | null }[] = [];
  let t = 0;
  for (const phase of phases)
    for (; t < phase.until; t += step) {
      state = micTestStep(state, phase, t);
      seen.push({ t, verdict: state.verdict });
    }
  return { state, at: (when: number) => [...seen].reverse().find((s) => s.t <= when)!.verdict, seen };
}

const tone = { rms: 0.07, peak: 0.1 };
const silence = { rms: 0.001, peak: 0.002 };
const square = { rms: 0.02, peak: 1 };

describe('verdict', () => {
  it('a normal level gives "healthy" 1.5 s after the 800 ms warm-up, not before', () => {
    const r = run([{ until: 4000, ...tone }]);
    expect(r.at(790)).toBeNull();
    expect(r.at(2260)).toBeNull();
    expect(r.at(2300)).toBe('healthy');
    expect(r.at(3980)).toBe('healthy');
  });

  it('nothing counts during the warm-up: a clip in it is forgotten', () => {
    const r = run([
      { until: 780, ...square },
      { until: 3000, ...tone },
    ]);
    expect(r.seen.filter((s) => s.t < 2200).every((s) => s.verdict === null)).toBe(true);
    expect(r.at(2980)).toBe('healthy');
  });

  it('clipping gives "too-high" after three frames even at a low average, and a quiet spell keeps it', () => {
    const r = run([
      { until: 800, ...silence },
      { until: 1000, ...square },
      { until: 12000, ...silence },
    ]);
    expect(r.at(820)).toBeNull();
    expect(r.at(840)).toBe('too-high');
    expect(r.at(11980)).toBe('too-high');
    expect(r.state.lowSustainMs).toBeGreaterThan(3500);
  });

  it('two clipping frames in a row are not enough; the streak decays by one per clean frame', () => {
    const r = run([
      { until: 840, ...silence },
      { until: 880, ...square },
      { until: 920, ...silence },
      { until: 960, ...square },
      { until: 980, ...silence },
    ]);
    expect(r.seen.every((s) => s.verdict === null)).toBe(true);
    const three = run([
      { until: 840, ...silence },
      { until: 880, ...square },
      { until: 900, ...silence },
      { until: 940, ...square },
    ]);
    expect(three.at(900)).toBeNull();
    expect(three.at(920)).toBe('too-high');
  });

  it('a loud average (0.5 or more) is "too-high" without clipping', () => {
    expect(run([{ until: 1000, rms: 0.7, peak: 0.9 }]).at(980)).toBe('too-high');
  });

  it('sustained quiet gives "too-low" after 3.5 s; a level between low and healthy keeps what was shown', () => {
    const quiet = run([{ until: 6000, ...silence }]);
    expect(quiet.at(4260)).toBeNull();
    expect(quiet.at(4280)).toBe('too-low');
    const between = run([
      { until: 3000, ...tone },
      { until: 9000, rms: 0.008, peak: 0.02 },
    ]);
    expect(between.at(8980)).toBe('healthy');
  });

  it('non-finite or negative readings count as silence', () => {
    expect(run([{ until: 6000, rms: Number.NaN, peak: -1 }]).at(5980)).toBe('too-low');
  });

  it('a long pause between frames adds at most 250 ms', () => {
    let s = initialMicTestState();
    for (const t of [0, 780, 800]) s = micTestStep(s, tone, t);
    s = micTestStep(s, tone, 5000);
    expect(s.healthyDwellMs).toBe(20 + 250);
    expect(s.verdict).toBeNull();
  });
});

describe('messages and devices', () => {
  it('verdict blocks', () => {
    expect(micVerdictMessage(null)).toBeNull();
    expect(micVerdictMessage('healthy')).toEqual({ tone: 'success', lines: ['Uw microfoonniveau is goed ingesteld.'], soundSettingsButton: false });
    expect(micVerdictMessage('too-low')!.lines).toEqual([
      'Er komt bijna geen geluid van uw microfoon binnen.',
      "Verhoog het invoervolume in de geluidsinstellingen van uw systeem — kies onder 'Invoer' uw microfoon en pas het invoervolume aan.",
      'Staat het volume al hoog? Ga dan dichter bij de microfoon zitten, of gebruik indien beschikbaar een externe microfoon.',
    ]);
    expect(micVerdictMessage('too-high')).toEqual({
      tone: 'warning',
      lines: [
        "Uw microfoon vervormt door een te hoog niveau. Verlaag het invoervolume in de geluidsinstellingen van uw systeem — kies onder 'Invoer' uw microfoon en pas het invoervolume aan.",
      ],
      soundSettingsButton: true,
    });
  });

  it('drops aliases by label, names unlabelled inputs, keeps a connected choice', () => {
    const list = wizardMicrophones([
      { kind: 'audioinput', deviceId: 'default', label: 'Standaard - Headset (USB)' },
      { kind: 'audioinput', deviceId: 'communications', label: 'Communications - Headset' },
      { kind: 'audioinput', deviceId: 'abc123def456', label: '' },
      { kind: 'audioinput', deviceId: 'usb-1', label: 'Headset (USB)' },
      { kind: 'audiooutput', deviceId: 'spk', label: 'Luidsprekers' },
      { kind: 'videoinput', deviceId: 'cam', label: 'Camera' },
    ]);
    expect(list).toEqual([
      { deviceId: 'abc123def456', label: 'Microfoon abc123de' },
      { deviceId: 'usb-1', label: 'Headset (USB)' },
    ]);
    expect(initialSelection(list, 'usb-1')).toBe('usb-1');
    expect(initialSelection(list, 'gone')).toBe('abc123def456');
    expect(initialSelection(list, null)).toBe('abc123def456');
    expect(initialSelection([], 'usb-1')).toBe('');
  });

  const named = (name: string, message = 'kapot') => Object.assign(new Error(message), { name });
  it.each([
    [named('NotAllowedError'), 'Microfoon toegang geweigerd. Klik op het slotje in de adresbalk en sta microfoon toe.', 'Microfoon toegang geweigerd. Klik op het slotje in de adresbalk.'],
    [named('NotFoundError'), 'Geen microfoon gevonden. Controleer of een microfoon is aangesloten.', 'Microfoon niet gevonden. Controleer de aansluiting.'],
    [named('NotReadableError', 'bezet'), 'Microfoon wordt gebruikt door een andere applicatie.', 'Microfoon wordt gebruikt door een andere applicatie.'],
    // A machine without a capture device: the engine's English is never shown.
    [new DOMException('Invalid constraint', 'OverconstrainedError'), 'Geen microfoon gevonden. Controleer of een microfoon is aangesloten.', 'Microfoon niet gevonden. Controleer de aansluiting.'],
    [new DOMException('Requested device not found', 'NotFoundError'), 'Geen microfoon gevonden. Controleer of een microfoon is aangesloten.', 'Microfoon niet gevonden. Controleer de aansluiting.'],
    [new DOMException('The operation was aborted', 'InvalidStateError'), 'Fout bij ophalen microfoons: de microfoon kon niet worden geopend.', 'Fout: de microfoon kon niet worden geopend.'],
    [new TypeError("Cannot read properties of undefined (reading 'getUserMedia')"), 'Fout bij ophalen microfoons: de microfoon kon niet worden geopend.', 'Fout: de microfoon kon niet worden geopend.'],
    [named('PaginaFout', 'eigen tekst'), 'Fout bij ophalen microfoons: eigen tekst', 'Fout: eigen tekst'],
    ['iets', 'Fout bij ophalen microfoons: iets', 'Microfoon toegang mislukt'],
  ])('%s: list error and test-start error', (error, listText, startText) => {
    expect(permissionErrorText(error)).toBe(listText);
    expect(testStartErrorText(error)).toBe(startText);
  });
});

describe('the sound settings button', () => {
  it.each([
    ['a panel opened: nothing to show', async () => {}, null],
    ['no panel on this machine: the Dutch reason, never the core\'s English', async () => {
      throw new Error('No sound settings program could be started (gnome-control-center or pavucontrol)');
    }, SOUND_SETTINGS_UNAVAILABLE],
  ])('%s', async (_name, open, shown) => {
    const asked: string[] = [];
    const text = await openSoundSettings(async (url) => {
      asked.push(url);
      await open();
    });
    expect(text).toBe(shown);
    expect(asked).toEqual(['ms-settings:sound']);
  });

  it('names no operating system in any of its texts', () => {
    const texts = [SOUND_SETTINGS_BUTTON, SOUND_SETTINGS_UNAVAILABLE, ...(['too-low', 'too-high'] as const).flatMap((v) => micVerdictMessage(v)!.lines)];
    for (const text of texts) expect(text).not.toMatch(/Windows/);
  });
});
