// The set-up wizard's model step: which language model this machine needs,
// which models are there already, and their download.

import { useEffect, useRef, useState, type ReactNode } from 'react';

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { getSystemInfo } from '../setup/expectations';
import { downloadErrorFromRejection, downloadErrorMessage, getModelFileStatus, type DownloadError } from './client';
import { formatModelSize } from './integrity';
import { modelApi, ModelDownloadRow, type ModelRow } from './ModelUpdate';

const TAG = 'ModelSelection';
export const SPEECH_MODEL = 'whisper-large-v3';
export const LARGE_MODEL = 'qwen3-4b-instruct';
export const COMPACT_MODEL = 'qwen3-1.7b-instruct';

// Whether this machine needs the compact language model.
export async function needsCompactModel(call: typeof invoke = invoke): Promise<boolean> {
  let ram: number;
  try {
    ram = Number(await call('get_system_ram_gb'));
    logger.info(TAG, 'Detected RAM', { ram });
  } catch (error) {
    logger.warn(TAG, 'RAM detection failed', { error: errorText(error) });
    return false;
  }
  try {
    const info = await getSystemInfo(call);
    const compact = String(info?.selectedModel ?? '').includes('1.7b');
    logger.info(TAG, 'Backend selection', { model: info?.selectedModel, mode: info?.selectedMode, compact });
    return compact;
  } catch (error) {
    logger.warn(TAG, 'System info failed, assuming CPU-only', { error: errorText(error) });
    return ram < 12;
  }
}

type Phase = 'selecting' | 'downloading' | 'error';

const idle = (id: string): ModelRow => ({ id, sizeBytes: 0, progress: 0, status: 'idle' });

export interface ModelSelectionProps {
  onComplete: (languageModel: string) => void;
  // In the wizard: "Vorige" and the step line, in a footer with the step's own button.
  onBack?: () => void;
  stepText?: string;
}

export function ModelSelection({ onComplete, onBack, stepText }: ModelSelectionProps) {
  const [loading, setLoading] = useState(true);
  const [compact, setCompact] = useState(false);
  const [speech, setSpeech] = useState<ModelRow>(idle(SPEECH_MODEL));
  const [language, setLanguage] = useState<ModelRow>(idle(LARGE_MODEL));
  const [phase, setPhase] = useState<Phase>('selecting');
  const [error, setError] = useState<DownloadError | null>(null);
  // Models the check found installed: they are not part of the download.
  const [installed, setInstalled] = useState<ReadonlySet<string>>(new Set());
  const unlisten = useRef<(() => void) | null>(null);
  const rows = useRef({ speech, language });
  rows.current = { speech, language };
  const chosen = compact ? COMPACT_MODEL : LARGE_MODEL;

  useEffect(() => {
    void needsCompactModel().then((c) => {
      setCompact(c);
      if (c) setLanguage(idle(COMPACT_MODEL));
      setLoading(false);
    });
    return () => {
      if (unlisten.current) logger.debug(TAG, 'Cleaning up progress listener on unmount');
      unlisten.current?.();
    };
  }, []);

  useEffect(() => {
    if (loading) return;
    getModelFileStatus([SPEECH_MODEL, chosen]).then(
      (list) => {
        setInstalled(new Set(list.filter((entry) => entry.status === 'ok').map((entry) => entry.modelId)));
        for (const entry of list) {
          const update = (r: ModelRow): ModelRow => ({
            ...r,
            sizeBytes: entry.expectedSize,
            ...(entry.status === 'ok' ? { status: 'complete' as const, progress: 100 } : {}),
          });
          if (entry.modelId === SPEECH_MODEL) setSpeech(update);
          else if (entry.modelId === chosen) setLanguage(update);
        }
      },
      (e) => logger.error(TAG, 'Failed to check existing models', { error: errorText(e) }),
    );
  }, [loading, chosen]);

  const download = async () => {
    setPhase('downloading');
    setError(null);
    unlisten.current?.();
    unlisten.current = await modelApi
      .listenDownloadProgress((p) => {
        const set = p.modelId === SPEECH_MODEL ? setSpeech : p.modelId.startsWith('qwen3') ? setLanguage : null;
        if (!set) return;
        const keep = ['complete', 'error', 'downloading', 'verifying'].includes(p.status);
        set((r) => ({ ...r, progress: p.percentage, ...(keep ? { status: p.status as ModelRow['status'] } : {}) }));
      })
      .catch(() => null);
    for (const [row, set] of [
      [rows.current.speech, setSpeech],
      [rows.current.language, setLanguage],
    ] as const) {
      if (row.status === 'complete') continue;
      set((r) => ({ ...r, status: 'downloading', progress: 0 }));
      try {
        await modelApi.downloadModel(row.id);
      } catch (rejection) {
        const failure = downloadErrorFromRejection(rejection);
        logger.error(TAG, 'Download failed', { category: failure.category });
        setError(failure);
        setPhase('error');
        return;
      }
    }
  };

  if (loading) return <p aria-busy="true">…</p>;
  // Both models there, found at the start or downloaded: nothing else to offer.
  const shown = speech.status === 'complete' && language.status === 'complete' ? 'complete' : phase;
  const mean = Math.round((speech.progress + language.progress) / 2);
  const downloadBytes = [speech, language].reduce((sum, r) => (installed.has(r.id) ? sum : sum + r.sizeBytes), 0);
  const action: ReactNode = {
    selecting: (
      <button type="button" className="button button-primary" onClick={() => void download()}>
        Download & Installeer
      </button>
    ),
    downloading: (
      <button type="button" className="button button-primary" disabled>
        <span className="model-download-spinner" aria-hidden="true" /> Downloaden...
      </button>
    ),
    complete: (
      <button type="button" className="button button-primary" onClick={() => onComplete(chosen)}>
        Volgende
      </button>
    ),
    error: (
      <button type="button" className="button button-primary" onClick={() => void download()}>
        Opnieuw
      </button>
    ),
  }[shown];
  // Both found on the machine: there is nothing to download, and the step says so.
  const allInstalled = installed.has(speech.id) && installed.has(language.id);
  return (
    <section className="model-selection">
      <h2>AI modellen installeren</h2>
      {allInstalled ? (
        <p>De benodigde AI-modellen voor transcriptie en notulen staan al op deze computer. Alle verwerking gebeurt lokaal op uw laptop.</p>
      ) : (
        <p>Scribolant downloadt de benodigde AI-modellen voor transcriptie en notulen. Alle verwerking gebeurt lokaal op uw laptop.</p>
      )}
      <h3>{allInstalled ? 'Geïnstalleerde modellen' : 'Te downloaden modellen'}</h3>
      <div className="card">
        {[speech, language].map((r) => (
          <ModelDownloadRow key={r.id} modelId={r.id} status={r.status} progress={r.progress} expectedSize={r.sizeBytes} />
        ))}
      </div>
      {downloadBytes > 0 && (
        <p>
          Totale downloadgrootte <strong>{formatModelSize(downloadBytes)}</strong>
        </p>
      )}
      {onBack || stepText ? (
        <footer className="wizard-footer">
          <button type="button" className="button button-secondary" disabled={!onBack || shown === 'downloading'} onClick={onBack}>
            Vorige
          </button>
          <span>{stepText}</span>
          {action}
        </footer>
      ) : (
        action
      )}
      {/* Under the buttons: the error or the progress appearing never moves
          "Download & Installeer", "Downloaden..." and "Opnieuw" from under the pointer. */}
      {shown === 'error' && error && (
        <div role="alert" className="error-block">
          {downloadErrorMessage(error, 'wizard')}
        </div>
      )}
      {shown === 'downloading' && (
        <div>
          <span>Totale voortgang</span> <span>{mean}%</span>
          <div role="progressbar" aria-label="Totale voortgang" aria-valuemin={0} aria-valuemax={100} aria-valuenow={mean} style={{ height: 8, background: 'var(--neutral-200)' }}>
            <div style={{ width: `${mean}%`, height: 8, background: 'var(--primary-500)' }} />
          </div>
        </div>
      )}
    </section>
  );
}
