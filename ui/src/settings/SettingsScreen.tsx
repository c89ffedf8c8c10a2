// "Instellingen": one column of sections. Several sections belong to other
// screens' modules and are only placed here; every change is stored at once.

import { useEffect, useState, type ReactNode } from 'react';

import { ask, errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { RetentionControl, WipeSection } from '../app/DataSettings';
import { BackupRestoreSection } from '../backup/BackupRestoreSection';
import { deleteModel, getAllModelStatus, modelDisplayInfo } from '../models/client';
import { formatModelSize } from '../models/integrity';
import { BACKGROUND_TRANSCRIPTION_KEY, MIN_RAM_GB } from '../recording/blockTranscription';
import { getSystemInfo } from '../setup/expectations';
import { SETUP_COMPLETED_KEY } from '../setup/wizardSteps';
import { VersionSection } from '../update/UpdateCheckSection';
import { getVersionInfo, type VersionInfo } from '../update/updateCheck';
import { readKey, removeKey, writeKey } from '../ui/localStore';
import { EXPORT_DEFAULT_PATH_KEY, readExportDefaultPath } from './exportFolder';
import { WordListSection } from './WordListSection';
import { InfoMark } from '../ui/icons';
import { FieldRow, Section, Switch } from '../ui/layout';

const TAG = 'Settings';
const KNOWN_MODELS = ['whisper-large-v3', 'qwen3-4b-instruct', 'qwen3-1.7b-instruct'];

type ModelStatus = Awaited<ReturnType<typeof getAllModelStatus>>[number];

// Rows that other modules build (the microphone row, the hardware panel) and
// that the screen shows once they are there.
export interface SettingsSlots {
  microphoneRow?: ReactNode;
  systemInfoPanel?: ReactNode;
}

export interface SettingsScreenProps {
  // A section another screen sent the user to ("backup", …): scrolled into view.
  section?: string | null;
  slots?: SettingsSlots;
  reload?: () => void;
}

export function SettingsScreen({ section = null, slots = {}, reload = () => window.location.reload() }: SettingsScreenProps) {
  const [ramGb, setRamGb] = useState<number | null>(null);
  const [folder, setFolder] = useState<string>('');
  const [folderLoading, setFolderLoading] = useState(true);
  const [models, setModels] = useState<ModelStatus[] | null>(null);
  // Read once here for both the version section and the developer section.
  const [version, setVersion] = useState<VersionInfo | null>(null);
  const [background, setBackground] = useState(() => readKey(BACKGROUND_TRANSCRIPTION_KEY) !== 'false');

  useEffect(() => {
    let live = true;
    getSystemInfo()
      .then((info) => live && typeof info?.totalRamGb === 'number' && setRamGb(info.totalRamGb))
      .catch((error) => logger.error(TAG, 'Failed to get system info', { error: errorText(error) }));
    const stored = readExportDefaultPath();
    if (stored !== null) {
      setFolder(stored);
      setFolderLoading(false);
    } else
      invoke<string>('get_default_export_path')
        .then((path) => live && setFolder(typeof path === 'string' ? path : ''))
        .catch((error) => logger.error(TAG, 'Failed to get default export path', { error: errorText(error) }))
        .finally(() => live && setFolderLoading(false));
    void getAllModelStatus().then((list) => live && setModels(Array.isArray(list) ? list : []));
    getVersionInfo()
      .then((info) => live && setVersion(info))
      .catch((error) => logger.error(TAG, 'getVersionInfo failed', { error: errorText(error) }));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (section === null) return;
    document.querySelector(`[data-section="${CSS.escape(section)}"]`)?.scrollIntoView?.({ block: 'start' });
  }, [section]);

  const developer = version?.buildType === 'internal-test';
  const switchEnabled = ramGb !== null && ramGb >= MIN_RAM_GB;
  const switchOn = switchEnabled && background;
  const flip = () => {
    if (!switchEnabled) return;
    const next = !background;
    writeKey(BACKGROUND_TRANSCRIPTION_KEY, next ? 'true' : 'false');
    setBackground(next);
  };

  const chooseFolder = async () => {
    try {
      const picked = await invoke<string | null>('select_folder', { startPath: folder === '' ? null : folder });
      if (typeof picked !== 'string' || picked === '') return;
      writeKey(EXPORT_DEFAULT_PATH_KEY, picked);
      setFolder(picked);
    } catch (error) {
      logger.error(TAG, 'Failed to select folder', { error: errorText(error) });
    }
  };

  const resetWizard = async () => {
    const yes = await ask(
      'Weet u zeker dat u de setup wizard opnieuw wilt starten? Alle AI-modellen worden verwijderd en opnieuw gedownload.',
      { title: 'Setup wizard resetten', kind: 'warning' },
    ).catch(() => false);
    if (!yes) return;
    for (const id of KNOWN_MODELS) await deleteModel(id).catch(() => {});
    removeKey(SETUP_COMPLETED_KEY);
    reload();
  };

  return (
    <div className="settings-screen screen-column">
      <h1>Instellingen</h1>
      <Section id="transcription" title="Transcriptie" description="Instellingen voor het transcriberen van uw opnames.">
        <FieldRow
          label="Achtergrondtranscriptie"
          labelId="background-transcription-label"
          description={
            ramGb !== null && ramGb < MIN_RAM_GB
              ? `Achtergrondtranscriptie vereist minimaal 12 GB werkgeheugen. Uw systeem beschikt over ${ramGb} GB.`
              : 'Verwerk het transcript al tijdens de opname. Vereist minimaal 12 GB werkgeheugen.'
          }
          descriptionId="background-transcription-description"
          control={
            <Switch
              checked={switchOn}
              onChange={flip}
              disabled={!switchEnabled}
              labelledBy="background-transcription-label"
              describedBy="background-transcription-description"
            />
          }
        />
      </Section>
      <WordListSection />
      <Section id="recording-export" title="Opname & Export" description="Microfoonkeuze en standaard opslaglocatie voor exports.">
        {slots.microphoneRow ?? null}
        <FieldRow
          label="Standaard exportmap"
          control={
            <button type="button" className="button button-secondary" onClick={() => void chooseFolder()}>
              Map kiezen
            </button>
          }
        >
          <div
            data-testid="export-folder"
            className="field-row-description"
            style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}
            title={folder}
          >
            {folderLoading ? 'Laden...' : folder === '' ? 'Standaard map' : folder}
          </div>
        </FieldRow>
      </Section>
      <Section id="privacy" title="Privacy & AVG" description="Bewaartermijn voor vergadergegevens conform de AVG.">
        <RetentionControl />
      </Section>
      <BackupRestoreSection />
      <Section id="hardware" title="Hardware" description="Overzicht van de gedetecteerde hardware.">
        {slots.systemInfoPanel ?? null}
      </Section>
      <Section
        id="models"
        title="AI-modelstatus"
        description="Status van de gedownloade AI-modellen voor transcriptie en samenvatting."
      >
        {models === null ? (
          <p>Modelstatus wordt opgehaald...</p>
        ) : models.length === 0 ? (
          <p>Geen modellen gevonden.</p>
        ) : (
          <ul className="row-list">
            {models.map((m) => {
              const info = modelDisplayInfo(m.modelId);
              return (
                <li key={m.modelId} data-model-id={m.modelId} style={{ display: 'flex', alignItems: 'center', gap: 'var(--space-4)' }}>
                  <span style={{ flex: 1 }}>
                    {info.friendlyName}
                    {KNOWN_MODELS.includes(m.modelId) && (
                      <>
                        {' '}
                        <InfoMark text={`${info.technicalName} — Gedownload van Hugging Face`} />
                      </>
                    )}
                  </span>
                  <span style={{ color: 'var(--text-secondary)' }}>{formatModelSize(m.expectedSize)}</span>
                  <span style={{ color: m.isDownloaded ? 'var(--success-600)' : undefined }}>
                    {m.isDownloaded ? 'Geïnstalleerd' : 'Niet geïnstalleerd'}
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </Section>
      <Section id="data" title="Gegevens">
        <WipeSection reload={reload} />
      </Section>
      <VersionSection info={version} />
      {developer && (
        <section
          aria-labelledby="settings-developer-heading"
          style={{ borderTop: '1px dashed var(--border-strong)', marginTop: 'var(--space-4)', paddingTop: 'var(--space-4)', display: 'flex', flexDirection: 'column', gap: 'var(--space-2)', alignItems: 'flex-start' }}
        >
          <h3 id="settings-developer-heading">Ontwikkelaar</h3>
          <button type="button" className="button button-secondary" onClick={() => void resetWizard()}>
            Setup wizard opnieuw starten
          </button>
          <p style={{ fontSize: 'var(--text-small-size)' }}>
            Tijdelijke ontwikkelaarsfunctie — wist setupCompleted-key + verwijdert alle AI-modellen (Whisper, Qwen3-4B, Qwen3-1.7B) en
            herlaadt de app.
          </p>
        </section>
      )}
    </div>
  );
}
