// The full-window screen that downloads missing or damaged models again, the
// row of one model's download, and the "models missing" banner and dialog
// that lead back to it once the user postponed.

import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { NoticeBanner } from '../ui/NoticeBanner';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { overlayStyle, dialogStyle } from '../app/slots';
import {
  canPostpone,
  formatModelSize,
  isModelCheckInProgress,
  isModelsMissing,
  requestModelsDownload,
  subscribeModelCheck,
  subscribeModelsMissing,
  type ModelDownloadNeeded,
} from './integrity';
import {
  cancelModelDownload,
  downloadErrorFromRejection,
  downloadErrorMessage,
  downloadModel,
  listenDownloadProgress,
  modelDisplayInfo,
  type DownloadError,
} from './client';
import { Icon, InfoMark } from '../ui/icons';

// The calls the screen makes; tests put scripted ones in their place.
export const modelApi = { downloadModel, cancelModelDownload, listenDownloadProgress };

export type RowStatus = 'idle' | 'downloading' | 'verifying' | 'complete' | 'error';

export interface ModelRow {
  id: string;
  sizeBytes: number;
  progress: number;
  status: RowStatus;
}

function prefersReducedMotion(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function ModelDownloadRow({
  modelId,
  status,
  progress,
  expectedSize,
  staticSpinner = false,
}: {
  modelId: string;
  status: RowStatus;
  progress: number;
  expectedSize: number;
  staticSpinner?: boolean;
}) {
  const info = modelDisplayInfo(modelId);
  const active = status === 'downloading' || status === 'verifying';
  const value = Math.round(Math.min(100, Math.max(0, status === 'verifying' ? 100 : progress)));
  const icon =
    status === 'complete' ? (
      <Icon name="complete" size={16} color="var(--success-600)" />
    ) : status === 'error' ? (
      <Icon name="error" size={16} color="var(--danger-600)" />
    ) : active ? (
      <span
        className="model-download-spinner"
        style={{
          display: 'inline-block',
          width: 14,
          height: 14,
          borderRadius: '50%',
          border: '2px solid var(--primary-500)',
          borderTopColor: staticSpinner ? 'var(--primary-500)' : 'transparent',
          opacity: staticSpinner ? 0.5 : 1,
          animation: staticSpinner ? undefined : 'spin 1s linear infinite',
        }}
      />
    ) : (
      <span style={{ display: 'inline-block', width: 14, height: 14, borderRadius: '50%', border: '2px solid var(--neutral-300)' }} />
    );
  const right =
    status === 'downloading' ? `${Math.round(progress)}%` : status === 'verifying' ? 'Controleren...' : formatModelSize(expectedSize);
  return (
    <div className="model-download-row" data-model={modelId} data-status={status} style={{ padding: '8px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <span aria-hidden="true">{icon}</span>
        <div style={{ flex: 1 }}>
          <div>
            {info.friendlyName}{' '}
            <InfoMark text={`${info.technicalName} — Gedownload van ${info.source}`} />
          </div>
          <div style={{ color: 'var(--text-secondary)', fontSize: 13 }}>{info.description}</div>
        </div>
        <span style={{ color: status === 'error' ? 'var(--danger-600)' : undefined }}>{right}</span>
      </div>
      {active && (
        <div role="progressbar" aria-label="Voortgang download" aria-valuemin={0} aria-valuemax={100} aria-valuenow={value} style={{ height: 4, background: 'var(--neutral-200)', marginTop: 6 }}>
          <div style={{ width: `${value}%`, height: 4, background: 'var(--primary-500)' }} />
        </div>
      )}
    </div>
  );
}

export interface ModelUpdateProps {
  downloadsNeeded: ModelDownloadNeeded[];
  screenKind: 'updated' | 'repair';
  totalBytes: number;
  onComplete: () => void;
  onLater?: () => void;
}

export function ModelUpdate({ downloadsNeeded, screenKind, totalBytes, onComplete, onLater }: ModelUpdateProps) {
  const [rows, setRows] = useState<ModelRow[]>(() =>
    downloadsNeeded.map((d) => ({ id: d.modelId, sizeBytes: d.expectedSize, progress: 0, status: 'idle' as RowStatus })),
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<DownloadError | null>(null);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const busyRef = useRef(false);
  const gone = useRef(false);
  const completeRef = useRef(onComplete);
  completeRef.current = onComplete;

  const setRow = (id: string, patch: Partial<ModelRow>) => {
    rowsRef.current = rowsRef.current.map((r) => (r.id === id ? { ...r, ...patch } : r));
    setRows(rowsRef.current);
  };

  const run = useCallback(async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await modelApi
        .listenDownloadProgress((p) => {
          if (gone.current) return;
          if (p.status === 'downloading' || p.status === 'starting') setRow(p.modelId, { status: 'downloading', progress: p.percentage });
          else if (p.status === 'verifying') setRow(p.modelId, { status: 'verifying', progress: 100 });
        })
        .catch(() => null);
      for (const row of rowsRef.current) {
        if (row.status === 'complete') continue;
        setRow(row.id, { status: 'downloading', progress: 0 });
        try {
          await modelApi.downloadModel(row.id);
        } catch (rejection) {
          const failure = downloadErrorFromRejection(rejection);
          logger.error('ModelUpdate', 'Download failed', { modelId: row.id, category: failure.category, error: errorText(rejection) });
          if (gone.current || failure.category === 'cancelled') return;
          setRow(row.id, { status: 'error' });
          setError(failure);
          return;
        }
        if (gone.current) return;
        setRow(row.id, { status: 'complete', progress: 100 });
      }
    } finally {
      unlisten?.();
      busyRef.current = false;
      if (!gone.current) setBusy(false);
    }
  }, []);

  useEffect(() => {
    gone.current = false;
    void run();
    return () => {
      gone.current = true;
    };
  }, [run]);

  const allComplete = rows.length > 0 && rows.every((r) => r.status === 'complete');
  useEffect(() => {
    if (!allComplete) return;
    const t = setTimeout(() => completeRef.current(), 500);
    return () => clearTimeout(t);
  }, [allComplete]);

  const size = formatModelSize(totalBytes);
  const [title, intro] =
    screenKind === 'updated'
      ? ['Scribolant is bijgewerkt', `Deze versie gebruikt nieuwe AI-modellen. Die worden nu gedownload (${size}).`]
      : ['AI-modellen herstellen', `Een of meer AI-modellen ontbreken of zijn beschadigd. Scribolant downloadt ze opnieuw (${size}).`];
  const mean = rows.length === 0 ? 0 : Math.round(rows.reduce((sum, r) => sum + (r.status === 'complete' ? 100 : r.progress), 0) / rows.length);
  const showLater = !!onLater && canPostpone();
  const showRetry = !!error && !busy;
  const later = async () => {
    if (busyRef.current) await modelApi.cancelModelDownload();
    onLater?.();
  };
  const reduced = prefersReducedMotion();

  return (
    <main className="full-window full-window-centred" style={{ padding: 24 }}>
      <section style={{ width: 520, maxWidth: '100%', background: 'var(--surface-base)', padding: 32, borderRadius: 'var(--radius-xl)', boxShadow: 'var(--shadow-lg)' }}>
        <h1 style={{ fontSize: 'var(--text-heading-size)', marginTop: 0 }}>{title}</h1>
        <p>{intro}</p>
        <div>
          {rows.map((r) => (
            <ModelDownloadRow key={r.id} modelId={r.id} status={r.status} progress={r.progress} expectedSize={r.sizeBytes} staticSpinner={reduced} />
          ))}
        </div>
        {rows.length > 1 && !allComplete && !error && (
          <div style={{ marginTop: 12 }}>
            <div style={{ display: 'flex', justifyContent: 'space-between' }}>
              <span>Totale voortgang</span>
              <span>{mean}%</span>
            </div>
            <div role="progressbar" aria-label="Totale voortgang" aria-valuemin={0} aria-valuemax={100} aria-valuenow={mean} style={{ height: 8, background: 'var(--neutral-200)', borderRadius: 4 }}>
              <div style={{ width: `${mean}%`, height: 8, background: 'var(--primary-500)', borderRadius: 4 }} />
            </div>
          </div>
        )}
        {error && (
          <div role="alert" style={{ marginTop: 12, padding: 12, background: 'var(--danger-50)', color: 'var(--danger-900)', borderRadius: 'var(--radius-md)' }}>
            {downloadErrorMessage(error, 'screen')}
          </div>
        )}
        {!allComplete && (showLater || showRetry) && (
          <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end', marginTop: 16 }}>
            {showLater && (
              <button type="button" className="button button-secondary" onClick={() => void later()}>
                Later
              </button>
            )}
            {showRetry && (
              <button type="button" className="button button-primary" onClick={() => void run()}>
                Opnieuw
              </button>
            )}
          </div>
        )}
      </section>
    </main>
  );
}

// ---- models missing -------------------------------------------------------------

export function useModelsMissing(): boolean {
  const [missing, setMissing] = useState(isModelsMissing());
  useEffect(() => subscribeModelsMissing(setMissing), []);
  return missing;
}

export function useModelCheckInProgress(): boolean {
  const [running, setRunning] = useState(isModelCheckInProgress());
  useEffect(() => subscribeModelCheck(setRunning), []);
  return running;
}

export const BUSY_LABEL = 'Bezig met controleren';

// "Bezig met controleren" with one to three dots that advance while busy.
export function BusyLabel() {
  const reduced = prefersReducedMotion();
  const [dots, setDots] = useState(1);
  useEffect(() => {
    if (reduced) return;
    const t = setInterval(() => setDots((d) => (d % 3) + 1), 500);
    return () => clearInterval(t);
  }, [reduced]);
  return <span aria-label={BUSY_LABEL}>{reduced ? 'Bezig met controleren…' : BUSY_LABEL + '.'.repeat(dots)}</span>;
}

export function ModelsMissingBanner() {
  const checking = useModelCheckInProgress();
  return (
    <NoticeBanner
      severity="warning"
      icon={<Icon name="download" />}
      text="Nieuwe AI-modellen nodig. Maak verbinding met internet om ze te downloaden."
      action={{ label: checking ? <BusyLabel /> : 'Nu downloaden', onClick: requestModelsDownload, disabled: checking, busy: checking }}
    />
  );
}

export function ModelsMissingDialog({ onClose }: { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const checking = useModelCheckInProgress();
  const [waiting, setWaiting] = useState(false);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: () => !waiting && onClose() });
  useEffect(() => {
    if (waiting && !checking) onClose();
  }, [waiting, checking, onClose]);
  const download = () => {
    requestModelsDownload();
    if (isModelCheckInProgress()) setWaiting(true);
    else onClose();
  };
  const busy = waiting && checking;
  return (
    <div className="dialog-overlay" style={overlayStyle} onClick={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="models-missing-title" className="dialog" style={dialogStyle}>
        <h2 id="models-missing-title">AI-modellen nodig</h2>
        <p>Voor deze functie heeft Scribolant nieuwe AI-modellen nodig. Maak verbinding met internet en klik op Nu downloaden.</p>
        <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
          <button type="button" className="button button-secondary" disabled={busy} onClick={onClose}>
            Sluiten
          </button>
          <button type="button" className="button button-primary" disabled={busy} aria-busy={busy || undefined} onClick={download}>
            {busy ? <BusyLabel /> : 'Nu downloaden'}
          </button>
        </div>
      </div>
    </div>
  );
}
