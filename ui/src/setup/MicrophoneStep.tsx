// The wizard's microphone step: the device list (asked afresh each time the
// step shows), the choice, and a level test with a meter and a verdict.
// Leaving the step in any way stops a running test.

import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText, message } from '../lib/bridge';
import { logger } from '../lib/logger';
import { CAPTURE_CONSTRAINTS, micFailure, stopStream, type MicFailure } from '../recording/capture';
import { SoundSettingsButton } from '../recording/SoundSettingsButton';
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
  micErrorHeading,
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
  // Why the engine opened no microphone; "missing" (as against a refusal) leaves nothing to wait for.
  const [failure, setFailure] = useState<MicFailure | null>(null);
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

  // Read by the device-change listener, which lives as long as the step.
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const grantedRef = useRef(false);

  useEffect(() => {
    mounted.current = true;
    let live = true;
    // Raised by every listing, so only the newest one's answer is shown.
    let listing = 0;
    const media = navigator.mediaDevices;

    const list = async (first: boolean) => {
      const mine = ++listing;
      const current = () => live && mine === listing;
      if (first) {
        setError(null);
        setLoading(true);
        onUnavailable(false);
      }
      try {
        // Names are only given once a stream has been opened; after that a
        // listing is enough.
        if (!grantedRef.current) {
          const probe = await media.getUserMedia({ audio: true, video: false });
          stopStream(probe);
          if (!current()) return;
          grantedRef.current = true;
          setGranted(true);
        }
        const found = wizardMicrophones(await media.enumerateDevices());
        if (!current()) return;
        setDevices(found);
        setFailure(null);
        if (found.length > 0) {
          setError(null);
          onUnavailable(false);
          // A change of devices keeps a choice that is still connected.
          if (first || !found.some((d) => d.deviceId === selectedRef.current)) {
            if (test.current) stopTest();
            onSelect(initialSelection(found, readKey(PREFERRED_MIC_KEY)));
          }
        } else {
          if (test.current) stopTest();
          if (selectedRef.current !== '') onSelect('');
          setError('Geen microfoons gevonden op dit apparaat.');
          onUnavailable(true);
        }
      } catch (failed) {
        logger.error(TAG, 'Microphone permission error', { error: errorText(failed) });
        if (!current()) return;
        grantedRef.current = false;
        setGranted(false);
        setFailure(micFailure(failed));
        setError(permissionErrorText(failed));
        onUnavailable(true);
      } finally {
        // The newest listing ends the loading, also when a device change
        // overtook the first one (the engine reports one as it opens the probe).
        if (current()) setLoading(false);
      }
    };

    void list(true);
    // A microphone plugged in or pulled while the step is open shows at once.
    const changed = () => void list(false);
    media.addEventListener?.('devicechange', changed);
    return () => {
      live = false;
      mounted.current = false;
      media.removeEventListener?.('devicechange', changed);
      stopTest();
    };
    // The list is asked each time the step shows, and again on every device change.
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
  const noDevice = failure === 'missing' || (granted && !loading && devices.length === 0);
  const placeholder = !granted ? (noDevice ? 'Geen microfoons gevonden' : 'Wacht op toestemming...') : loading ? 'Apparaten laden...' : devices.length === 0 ? 'Geen microfoons gevonden' : null;
  const shown = micVerdictMessage(verdict);

  return (
    <div className="form-stack">
      {error && (
        <div role="alert" className="card" style={{ background: 'var(--danger-50)', color: 'var(--danger-900)' }}>
          <strong>{micErrorHeading(failure, noDevice)}</strong>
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
        {/* Above the verdict, so the verdict appearing never moves it from under the pointer. */}
        <button
          type="button"
          className="button button-secondary"
          style={{ marginTop: 'var(--space-4)' }}
          disabled={selected === ''}
          onClick={() => (testing ? stopTest() : void startTest())}
        >
          {testing ? 'Stop test' : 'Test microfoon'}
        </button>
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
                <SoundSettingsButton />
              </div>
            )}
            {shown.lines.slice(1).map((line) => (
              <p key={line}>{line}</p>
            ))}
          </div>
        )}
      </section>
    </div>
  );
}

class Cancelled extends Error {}
