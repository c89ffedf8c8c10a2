// The first-run set-up wizard: a full-window screen that opens in the
// hardware gate and then leads a new installation through its steps. Values
// stay in memory until the step that owns them is left with "Volgende";
// "Afronden" writes the rest and `setupCompleted`.

import { useCallback, useEffect, useState, type ReactNode } from 'react';

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { hasRegisteredUser } from '../auth/client';
import { VaultPasswordStep } from '../auth/VaultPasswordStep';
import { CONFIG_CACHE_KEY } from '../conversation/minutes';
import { ModelSelection } from '../models/ModelSelection';
import { PREFERRED_MIC_KEY, SELECTED_MIC_KEY } from '../recording/microphones';
import { EXPORT_DEFAULT_PATH_KEY, readExportDefaultPath } from '../settings/exportFolder';
import { RETENTION_KEY } from '../storage/retention';
import { readKey, removeKey, writeKey } from '../ui/localStore';
import { UPDATE_CHECK_KEY } from '../update/updateCheck';
import { loadExpectations, type Expectations } from './expectations';
import { ExpectationsView } from './ExpectationsView';
import { HardwareCheckGate, Spinner } from './HardwareGate';
import { SystemInfoPanel } from './SystemInfoPanel';
import { MicrophoneStep } from './MicrophoneStep';
import {
  buildStepList,
  canGoBack,
  forwardAllowed,
  forwardLabel,
  initialRetentionDays,
  isOneWay,
  RETENTION_PRESETS,
  retentionFromField,
  SETUP_COMPLETED_KEY,
  showsHeader,
  STEP_TEXTS,
  stepCountText,
  summarizationConfigFor,
  type StepKey,
} from './wizardSteps';
import { Icon, type IconName } from '../ui/icons';
import { Checkbox } from '../ui/controls';
import { Logo } from '../ui/Logo';

const TAG = 'SetupWizard';
// The maker's site named in the update-check caption.
export const MAKER_SITE = 'scribolant.nl';

export function SetupWizard({ onComplete, closeWindow = () => window.close() }: { onComplete: () => void; closeWindow?: () => void }) {
  const [gatePassed, setGatePassed] = useState(false);
  const [steps, setSteps] = useState<StepKey[] | null>(null);
  const [current, setCurrent] = useState(0);
  const [welcomeSlide, setWelcomeSlide] = useState(0);
  const [email, setEmail] = useState('');
  const [micDeviceId, setMicDeviceId] = useState('');
  const [micUnavailable, setMicUnavailable] = useState(false);
  const [exportPath, setExportPath] = useState('');
  const [retentionDays, setRetentionDays] = useState(() => initialRetentionDays(readKey(RETENTION_KEY)));
  const [updateCheck, setUpdateCheck] = useState(true);

  useEffect(() => {
    let live = true;
    void hasRegisteredUser().then((registered) => live && setSteps(buildStepList(registered)));
    const stored = readExportDefaultPath();
    if (stored !== null) setExportPath(stored);
    else
      invoke<string>('get_default_export_path')
        .then((path) => live && setExportPath(typeof path === 'string' ? path : ''))
        .catch((error) => logger.error(TAG, 'Failed to get default export path', { error: errorText(error) }));
    return () => {
      live = false;
    };
  }, []);

  const proceed = useCallback(() => setGatePassed(true), []);

  if (!gatePassed) return <HardwareCheckGate onProceed={proceed} onClose={closeWindow} />;
  if (steps === null)
    return (
      <WizardFrame>
        <div role="status" aria-busy="true" style={{ display: 'grid', placeItems: 'center', padding: 32 }}>
          <Spinner />
        </div>
      </WizardFrame>
    );

  const step = steps[current];
  const next = () => setCurrent((c) => Math.min(steps.length - 1, c + 1));
  const back = () => canGoBack(steps, current) && setCurrent((c) => c - 1);

  const modelChosen = async (engineType: string) => {
    try {
      const path = await invoke<string>('resolve_llm_model_path', { engineType });
      const config = summarizationConfigFor(engineType, path);
      await invoke('save_summarization_config', { config });
      logger.info(TAG, 'Summarization config saved', { engineType });
      writeKey(CONFIG_CACHE_KEY, JSON.stringify(config));
    } catch (error) {
      // The core keeps its earlier settings; the wizard goes on.
      logger.error(TAG, 'Failed to save summarization config', { error: errorText(error) });
    }
    setCurrent(steps.indexOf('microphone'));
  };

  const forward = () => {
    if (!forwardAllowed(step, { micDeviceId, micUnavailable, exportPath, retentionDays })) return;
    try {
      if (step === 'microphone' && micDeviceId !== '' && !micUnavailable) {
        writeKey(PREFERRED_MIC_KEY, micDeviceId);
        writeKey(SELECTED_MIC_KEY, micDeviceId);
      } else if (step === 'microphone') {
        // No microphone here: recordings take the system default, once there is one.
        removeKey(PREFERRED_MIC_KEY);
        removeKey(SELECTED_MIC_KEY);
      } else if (step === 'export') {
        writeKey(EXPORT_DEFAULT_PATH_KEY, exportPath);
      } else if (step === 'data') {
        writeKey(RETENTION_KEY, String(retentionDays));
        writeKey(UPDATE_CHECK_KEY, updateCheck ? 'true' : 'false');
        writeKey(SETUP_COMPLETED_KEY, 'true');
      }
    } catch (error) {
      logger.error(TAG, 'Failed to store setup settings', { error: errorText(error) });
    }
    if (step === 'data') onComplete();
    else next();
  };

  const body = (): ReactNode => {
    switch (step) {
      case 'welcome':
        return (
          <WelcomeCarousel
            slide={welcomeSlide}
            onSlide={setWelcomeSlide}
            onDone={next}
          />
        );
      case 'vault':
        return (
          <VaultPasswordStep
            email={email}
            onComplete={next}
            stepText={stepCountText(steps, current)}
            emailField={
              <>
                <label htmlFor="vault-email">E-mailadres</label>
                <input id="vault-email" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
              </>
            }
          />
        );
      case 'systemcheck':
        return <SystemInfoPanel animated />;
      case 'expectations':
        return <ExpectationsStep />;
      case 'model':
        return <ModelSelection onComplete={(id) => void modelChosen(id)} onBack={back} stepText={stepCountText(steps, current)} />;
      case 'microphone':
        return <MicrophoneStep selected={micDeviceId} onSelect={setMicDeviceId} onUnavailable={setMicUnavailable} />;
      case 'export':
        return <ExportStep path={exportPath} onPath={setExportPath} />;
      case 'data':
        return <DataStep days={retentionDays} onDays={setRetentionDays} updateCheck={updateCheck} onUpdateCheck={setUpdateCheck} />;
    }
  };

  const texts = STEP_TEXTS[step];
  return (
    <WizardFrame>
      {showsHeader(steps, current) && (
        <div className="setup-header">
          <h1 style={{ fontSize: 'var(--text-heading-size)' }}>Scribolant instellen</h1>
          <p>Laten we Scribolant configureren voor uw systeem</p>
          <div data-testid="setup-progress" style={{ display: 'flex', gap: 4 }}>
            {steps.map((key, i) => (
              <span
                key={key}
                data-filled={i <= current}
                style={{ flex: 1, height: 4, borderRadius: 2, background: i <= current ? 'var(--primary-500)' : 'var(--neutral-200)' }}
              />
            ))}
          </div>
        </div>
      )}
      <section className="card" data-step={step} style={{ marginTop: 16 }}>
        {!isOneWay(step) && texts && (
          <>
            <h2>{texts.title}</h2>
            {texts.subtitle && <p>{texts.subtitle}</p>}
          </>
        )}
        {body()}
        {!isOneWay(step) && (
          <footer className="wizard-footer">
            <button type="button" className="button button-secondary" disabled={!canGoBack(steps, current)} onClick={back}>
              Vorige
            </button>
            <span>{stepCountText(steps, current)}</span>
            <button
              type="button"
              className="button button-primary"
              disabled={!forwardAllowed(step, { micDeviceId, micUnavailable, exportPath, retentionDays })}
              onClick={forward}
            >
              {forwardLabel(step)}
            </button>
          </footer>
        )}
      </section>
    </WizardFrame>
  );
}

function WizardFrame({ children }: { children: ReactNode }) {
  return (
    <main className="setup-wizard full-window" style={{ padding: 24 }}>
      <div style={{ maxWidth: 760, width: '100%', margin: '0 auto' }}>
        <header style={{ display: 'flex', justifyContent: 'center', marginBottom: 16 }}>
          <Logo width={187} label="Scribolant Logo" />
        </header>
        {children}
      </div>
    </main>
  );
}

const SLIDE_ONE_LINES: [IconName, string][] = [
  ['lock', 'Volledig lokaal — geen cloud, geen datalek'],
  ['people', 'Automatische sprekerherkenning'],
  ['document', 'Exporteren naar Word, ODF of PDF, en de audio als WAV'],
  ['offline', 'Werkt volledig offline — geen internetverbinding nodig'],
];
const STAGES = ['Opnemen', 'Transcriberen', 'Sprekers herkennen', 'Notulen genereren'];

export function WelcomeCarousel({ slide, onSlide, onDone }: { slide: number; onSlide: (n: number) => void; onDone: () => void }) {
  // All three slides share one grid cell, so the carousel is as tall as the
  // tallest and its buttons stay where they are from slide to slide.
  const slideProps = (n: number) => ({
    className: 'welcome-slide',
    'aria-hidden': n !== slide,
    inert: n !== slide,
    style: { visibility: n === slide ? ('visible' as const) : ('hidden' as const) },
  });
  return (
    <div className="welcome-carousel" data-slide={slide} style={{ textAlign: 'center' }}>
      <div className="welcome-slides">
        <div {...slideProps(0)}>
          <h2>Welkom bij Scribolant</h2>
          <p>Uw vergaderingen automatisch omgezet naar professionele notulen — volledig op uw eigen computer.</p>
        </div>
        <div {...slideProps(1)}>
          <h2>Wat doet Scribolant?</h2>
          <ul style={{ listStyle: 'none', padding: 0, textAlign: 'left', display: 'inline-block' }}>
            {SLIDE_ONE_LINES.map(([icon, line]) => (
              <li key={line} className="icon-line">
                <span className="icon-badge">
                  <Icon name={icon} size={18} />
                </span>
                {line}
              </li>
            ))}
          </ul>
        </div>
        <div {...slideProps(2)}>
          <h2>Hoe werkt het?</h2>
          <ol style={{ listStyle: 'none', padding: 0, display: 'flex', justifyContent: 'center', gap: 8, flexWrap: 'wrap' }}>
            {STAGES.map((stage, i) => (
              <li key={stage}>
                <strong>{i + 1}</strong> {stage}
                {i < STAGES.length - 1 && <span aria-hidden="true"> →</span>}
              </li>
            ))}
          </ol>
          <p>Alles wordt verwerkt op uw eigen computer.</p>
          <p>Uw gesprekken verlaten nooit uw apparaat.</p>
        </div>
      </div>
      <div className="welcome-buttons">
        {/* Kept in place, unseen, on the first slide, so nothing moves when it appears. */}
        <button
          type="button"
          className="button button-secondary"
          aria-hidden={slide === 0}
          tabIndex={slide === 0 ? -1 : undefined}
          style={{ visibility: slide === 0 ? 'hidden' : 'visible' }}
          onClick={() => slide > 0 && onSlide(slide - 1)}
        >
          Vorige
        </button>
        <div aria-hidden="true" className="welcome-dots">
          {[0, 1, 2].map((i) => (
            <span key={i} data-current={i === slide} />
          ))}
        </div>
        <button type="button" className="button button-primary" onClick={() => (slide < 2 ? onSlide(slide + 1) : onDone())}>
          {slide < 2 ? 'Volgende' : 'Aan de slag'}
        </button>
      </div>
    </div>
  );
}

// Asks the core afresh each time the step shows.
function ExpectationsStep() {
  const [expectations, setExpectations] = useState<Expectations | null>(null);
  useEffect(() => {
    let live = true;
    void loadExpectations().then((record) => live && setExpectations(record));
    return () => {
      live = false;
    };
  }, []);
  return <ExpectationsView expectations={expectations} />;
}

function ExportStep({ path, onPath }: { path: string; onPath: (path: string) => void }) {
  const browse = async () => {
    try {
      const picked = await invoke<string | null>('select_folder', { startPath: path === '' ? null : path });
      if (typeof picked === 'string' && picked !== '') onPath(picked);
    } catch (error) {
      logger.error(TAG, 'Failed to select folder', { error: errorText(error) });
    }
  };
  return (
    <div className="form-stack">
      <label htmlFor="setup-export-path">Standaard exportmap</label>
      <p>
        De ‘Opslaan als’-dialoog voor Word, ODF en PDF opent standaard in deze map. U kiest bij elke export zelf de uiteindelijke
        bestemming.
      </p>
      <div style={{ display: 'flex', gap: 8 }}>
        <input
          id="setup-export-path"
          type="text"
          style={{ flex: 1 }}
          placeholder="/home/gebruiker/Documenten/Scribolant"
          value={path}
          onChange={(e) => onPath(e.target.value)}
        />
        <button type="button" className="button button-secondary" onClick={() => void browse()}>
          Bladeren...
        </button>
      </div>
      <p>
        <strong>Tip:</strong> De map wordt automatisch aangemaakt als deze nog niet bestaat. U kunt deze map later wijzigen in de
        instellingen.
      </p>
    </div>
  );
}

function DataStep({
  days,
  onDays,
  updateCheck,
  onUpdateCheck,
}: {
  days: number;
  onDays: (days: number) => void;
  updateCheck: boolean;
  onUpdateCheck: (on: boolean) => void;
}) {
  // The field's own text: a cleared field shows empty but keeps the period.
  const [field, setField] = useState(String(days));
  const choose = (value: number) => {
    onDays(value);
    setField(String(value));
  };
  const presetStyle = (selected: boolean) => ({
    background: selected ? 'var(--primary-500)' : undefined,
    color: selected ? '#fff' : undefined,
  });
  return (
    <div className="form-stack">
      <label htmlFor="setup-retention-days">Bewaartermijn opnames</label>
      <p>Opnames worden automatisch verwijderd na deze periode (AVG-compliant)</p>
      {days > 0 && (
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <input
            id="setup-retention-days"
            type="number"
            min={1}
            max={365}
            value={field}
            onChange={(e) => {
              setField(e.target.value);
              onDays(retentionFromField(e.target.value, days));
            }}
            onBlur={() => setField(String(days))}
          />
          <span>dagen</span>
        </div>
      )}
      <div role="group" aria-label="Bewaartermijn" style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
        {RETENTION_PRESETS.map((n) => (
          <button key={n} type="button" className="button button-outline" aria-pressed={days === n} style={presetStyle(days === n)} onClick={() => choose(n)}>
            {n}d
          </button>
        ))}
        <button type="button" className="button button-outline" aria-pressed={days === 0} style={presetStyle(days === 0)} onClick={() => choose(0)}>
          Onbeperkt
        </button>
      </div>
      <div className="card" style={{ background: 'var(--primary-50)' }}>
        <strong>AVG-compliance:</strong>
        <ul>
          <li>
            {days > 0
              ? `Opnames ouder dan ${days} dagen worden automatisch verwijderd`
              : 'Opnames worden niet automatisch verwijderd — u bent zelf verantwoordelijk voor tijdige verwijdering conform uw AVG-beleid.'}
          </li>
          <li>U kunt opnames altijd handmatig verwijderen</li>
        </ul>
      </div>
      <Checkbox checked={updateCheck} onChange={onUpdateCheck} label="Bij het starten controleren op een nieuwe versie" />
      <p style={{ fontSize: 'var(--text-caption-size)' }}>
        Scribolant controleert dan bij elke start of er een nieuwe versie is op {MAKER_SITE}. Er wordt geen informatie over u of uw
        gebruik verstuurd.
      </p>
    </div>
  );
}
