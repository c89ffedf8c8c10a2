// The wizard's microphone step: the device list (asked afresh each time the
// step shows), the choice, and a level test with a meter and a verdict.
// Leaving the step in any way stops a running test.

import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText, message } from '../lib/bridge';
import { logger } from '../lib/logger';
import { CAPTURE_CONSTRAINTS, micFailure, openWindowsSoundSettings, SOUND_SETTINGS_BUTTON, stopStream } from '../recording/capture';
import { frameLevels } from '../recording/levels';
import { PREFERRED_MIC_KEY } from '../recording/microphones';
import { readKey } from '../ui/localStore';
import {
  initialMicTestState,
  initialSelection,
  METER_SEGMENTS,
  meterSegmentColour,
  micMeterLevel,
  micTestStep,
  micVerdictMessage,
  NO_MICROPHONE_HINT,
  permissionErrorText,
  testStartErrorText,
  wizardMicrophones,
  type MicTestState,
  type MicVerdict,
  type WizardMicrophone,
} from './micTest';
import { Icon } from '../ui/icons';
import { Select } from '../ui/controls';

const TAG = 'SetupWizard';

interface RunningTest {
  frame: number;
  stream: MediaStream | null;
  context: AudioContext | null;
  state: MicTestState;
}

function release(running: RunningTest): void {
  stopStream(running.stream);
  running.context?.close().catch(() => {});
}

export interface MicrophoneStepProps {
  selected: string;
  onSelect: (deviceId: string) => void;
  // Told true once the step knows this machine offers no microphone it can
  // open (none listed, or the engine refused), false while it asks again.
  onUnavailable?: (unavailable: boolean) => void;
}

export function MicrophoneStep({ selected, onSelect, onUnavailable = () => {} }: MicrophoneStepProps) {
  const [devices, setDevices] = useState<WizardMicrophone[]>([]);
  const [granted, setGranted] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The engine found no device to open (as against a refusal): there is nothing to wait for.
  const [noDevice, setNoDevice] = useState(false);
  const [testing, setTesting] = useState(false);
  const [level, setLevel] = useState(0);
  const [verdict, setVerdict] = useState<MicVerdict | null>(null);
  const test = useRef<RunningTest | null>(null);
  // Raised by every start and stop, so a start that resolves late knows it was cancelled.
  const generation = useRef(0);
  const mounted = useRef(true);

  const stopTest = useCallback(() => {
    generation.current++;
    const running = test.current;
    test.current = null;
    if (running) {
      cancelAnimationFrame(running.frame);
      release(running);
    }
    if (!mounted.current) return;
    setTesting(false);
    setLevel(0);
    setVerdict(null);
  }, []);

  useEffect(() => {
    mounted.current = true;
    let live = true;
    const media = navigator.mediaDevices;
    setError(null);
    setLoading(true);
    onUnavailable(false);
    void (async () => {
      try {
        const probe = await media.getUserMedia({ audio: true, video: false });
        stopStream(probe);
        if (!live) return;
        setGranted(true);
        const list = wizardMicrophones(await media.enumerateDevices());
        if (!live) return;
        setDevices(list);
        if (list.length > 0) onSelect(initialSelection(list, readKey(PREFERRED_MIC_KEY)));
        else {
          setError('Geen microfoons gevonden op dit apparaat.');
          onUnavailable(true);
        }
      } catch (failure) {
        logger.error(TAG, 'Microphone permission error', { error: errorText(failure) });
        if (!live) return;
        setGranted(false);
        setNoDevice(micFailure(failure) === 'missing');
        setError(permissionErrorText(failure));
        onUnavailable(true);
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
      mounted.current = false;
      stopTest();
    };
    // The list is asked once each time the step shows.
  }, []);

  const startTest = async () => {
    const mine = ++generation.current;
    const running: RunningTest = { frame: 0, stream: null, context: null, state: initialMicTestState() };
    try {
      running.stream = await navigator.mediaDevices.getUserMedia({ audio: { ...CAPTURE_CONSTRAINTS, deviceId: { exact: selected } } });
      if (mine !== generation.current) throw new Cancelled();
      running.context = new AudioContext();
      if (running.context.state === 'suspended') await running.context.resume();
      if (mine !== generation.current) throw new Cancelled();
      const analyser = running.context.createAnalyser();
      analyser.fftSize = 256;
      analyser.smoothingTimeConstant = 0.8;
      running.context.createMediaStreamSource(running.stream).connect(analyser);
      // The window's engine only runs nodes that lead to the output: a loose
      // analyser there reads silence. Through a muted gain it hears the
      // microphone, and nothing is played.
      const muted = running.context.createGain();
      muted.gain.value = 0;
      analyser.connect(muted).connect(running.context.destination);
      const samples = new Float32Array(analyser.fftSize);
      const tick = () => {
        if (test.current !== running) return;
        analyser.getFloatTimeDomainData(samples);
        const frame = frameLevels(samples);
        running.state = micTestStep(running.state, frame, performance.now());
        setLevel(micMeterLevel(frame.rms));
        setVerdict(running.state.verdict);
        running.frame = requestAnimationFrame(tick);
      };
      test.current = running;
      setTesting(true);
      running.frame = requestAnimationFrame(tick);
    } catch (failure) {
      release(running);
      if (failure instanceof Cancelled) return;
      logger.error(TAG, 'Audio test: failed to start monitoring', { error: errorText(failure) });
      await message(testStartErrorText(failure), { title: 'Microfoon fout', kind: 'error' }).catch(() => {});
    }
  };

  const choose = (deviceId: string) => {
    if (testing) stopTest();
    onSelect(deviceId);
  };

  const selectable = granted && !loading && devices.length > 0;
  const placeholder = !granted ? (noDevice ? 'Geen microfoons gevonden' : 'Wacht op toestemming...') : loading ? 'Apparaten laden...' : devices.length === 0 ? 'Geen microfoons gevonden' : null;
  const shown = micVerdictMessage(verdict);

  return (
    <div className="form-stack">
      {error && (
        <div role="alert" className="card" style={{ background: 'var(--danger-50)', color: 'var(--danger-900)' }}>
          <strong>Microfoon toegang vereist</strong>
          <p>{error}</p>
          <p data-testid="no-microphone-hint">{NO_MICROPHONE_HINT}</p>
        </div>
      )}
      {loading && (
        <div role="status" className="card">
          <strong>Apparaten laden...</strong>
          <p>Bezig met ophalen van beschikbare microfoons.</p>
        </div>
      )}
      {granted && !loading && devices.length === 0 && !error && (
        <div className="card" style={{ background: 'var(--warning-50)', color: 'var(--warning-900)' }}>
          <strong>Geen microfoons gevonden</strong>
          <p>Controleer of een microfoon is aangesloten en herlaad de pagina.</p>
          <p data-testid="no-microphone-hint">{NO_MICROPHONE_HINT}</p>
        </div>
      )}
      <label htmlFor="setup-microphone">Selecteer microfoon</label>
      <Select
        id="setup-microphone"
        value={selectable ? selected : ''}
        disabled={!selectable}
        placeholder={placeholder ?? ''}
        onChange={choose}
        options={selectable ? devices.map((d) => ({ value: d.deviceId, label: d.label })) : []}
      />
      <section aria-labelledby="setup-level-test" className="card">
        <h3 id="setup-level-test">Audio niveau test</h3>
        <p>{testing ? 'Spreek in de microfoon...' : 'Klik "Test microfoon" om te beginnen'}</p>
        <div
          role="meter"
          aria-label="Microfoonniveau"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(level * 100)}
          data-testid="mic-meter"
          style={{ display: 'flex', gap: 3, height: 16, marginTop: 'var(--space-2)' }}
        >
          {Array.from({ length: METER_SEGMENTS }, (_, i) => (
            <span key={i} style={{ flex: 1, borderRadius: 2, background: meterSegmentColour(i, level) ?? 'var(--neutral-200)' }} />
          ))}
        </div>
        {testing && shown && (
          <div
            data-verdict={verdict ?? ''}
            role="status"
            style={{
              marginTop: 12,
              padding: 12,
              borderRadius: 'var(--radius-md)',
              background: shown.tone === 'success' ? 'var(--success-50)' : 'var(--warning-50)',
              color: shown.tone === 'success' ? 'var(--success-900)' : 'var(--warning-900)',
            }}
          >
            {shown.tone === 'success' && <Icon name="check" size={16} style={{ marginRight: 'var(--space-1)' }} />}
            <span>{shown.lines[0]}</span>
            {shown.soundSettingsButton && (
              <div>
                <button type="button" className="button button-secondary" onClick={openWindowsSoundSettings}>
                  {SOUND_SETTINGS_BUTTON}
                </button>
              </div>
            )}
            {shown.lines.slice(1).map((line) => (
              <p key={line}>{line}</p>
            ))}
          </div>
        )}
        <button
          type="button"
          className="button button-secondary"
          style={{ marginTop: 'var(--space-4)' }}
          disabled={selected === ''}
          onClick={() => (testing ? stopTest() : void startTest())}
        >
          {testing ? 'Stop test' : 'Test microfoon'}
        </button>
      </section>
    </div>
  );
}

class Cancelled extends Error {}
