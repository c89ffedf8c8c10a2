// "Back-up & Herstel" of the settings screen: what a backup would hold, the
// audio choice, and one export or import at a time with its progress.

import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText } from '../lib/bridge';
import {
  BackupImportCancelledError,
  abandonBackupImportOnce,
  cancelBackupImport,
  exportBackup,
  formatStorageSize,
  getBackupStorageEstimate,
  importBackup,
  listExportableSessions,
  pickBackupFile,
  type ImportSummary,
  type StorageEstimate,
} from './client';
import { WORD_LISTS_CHANGED_EVENT } from '../settings/wordLists';
import { BackupPasswordDialog } from './BackupPasswordDialog';
import { backupOperations, useBackupOperation, type BackupProgress } from './store';
import { ProgressBar, Section } from '../ui/layout';
import { Checkbox } from '../ui/controls';
import { audioFragmentsText, conversationsText } from '../ui/numbers';

export function importMessage(summary: ImportSummary): string {
  const parts = [`${conversationsText(summary.imported)} geïmporteerd`];
  if (summary.skipped > 0) parts.push(`${summary.skipped} overgeslagen (bestonden al)`);
  if (summary.audioRestored > 0) parts.push(`${audioFragmentsText(summary.audioRestored)} hersteld`);
  if (summary.wordListsRestored) parts.push('woordenlijsten hersteld');
  return `${parts.join(', ')}.`;
}

export function BackupRestoreSection() {
  const operation = useBackupOperation();
  const [estimate, setEstimate] = useState<StorageEstimate | null>(null);
  const [includeAudio, setIncludeAudio] = useState(false);
  const [dialog, setDialog] = useState<'export' | 'import' | null>(null);
  const [skippedNoTranscript, setSkippedNoTranscript] = useState(0);
  const token = useRef<number | null>(null);

  const loadEstimate = useCallback(async () => {
    try {
      setEstimate(await getBackupStorageEstimate());
    } catch {
      // The previous estimate stays.
    }
  }, []);
  useEffect(() => {
    void loadEstimate();
  }, [loadEstimate]);

  const busy = operation.phase !== 'idle';
  // Known to be empty: an export would write an archive without a meeting.
  // An estimate that could not be read leaves the button to the user.
  const nothingToExport = estimate !== null && estimate.totalSessions === 0;
  const progressOf = (own: number | null) => (report: BackupProgress) => backupOperations.setProgress(own, report);

  const startExport = async () => {
    const own = backupOperations.begin('exporting');
    if (own === null) return;
    token.current = own;
    let skipped = 0;
    try {
      skipped = (await listExportableSessions(includeAudio)).skippedNoTranscript;
    } catch {
      skipped = 0;
    }
    setSkippedNoTranscript(skipped);
    setDialog('export');
  };

  const startImport = async () => {
    await abandonBackupImportOnce();
    const own = backupOperations.begin('importing');
    if (own === null) return;
    token.current = own;
    backupOperations.setProgress(own, { stage: 'preparing', current: 0, total: 0, message: 'Back-up kiezen...' });
    let id: number | null;
    try {
      id = await pickBackupFile();
    } catch (failure) {
      backupOperations.finish(own, `Fout bij import: ${errorText(failure)}`);
      return;
    }
    if (id === null) {
      backupOperations.reset(own);
      return;
    }
    backupOperations.setPickId(own, id);
    setDialog('import');
  };

  const submit = async (password: string) => {
    const mode = dialog;
    const own = token.current;
    setDialog(null);
    if (mode === 'export') {
      try {
        const path = await exportBackup(includeAudio, password, progressOf(own));
        backupOperations.finish(own, path ? `Back-up opgeslagen: ${path}` : 'Export geannuleerd.');
      } catch (failure) {
        backupOperations.finish(own, `Fout bij export: ${errorText(failure)}`);
      }
      return;
    }
    const pickId = backupOperations.getState().pickId;
    if (pickId === null) {
      backupOperations.finish(own, 'Import geannuleerd.');
      return;
    }
    try {
      const summary = await importBackup(password, pickId, progressOf(own), {
        isCancelled: () => backupOperations.getState().cancelRequested,
      });
      backupOperations.finish(own, importMessage(summary));
      window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId: null } }));
      window.dispatchEvent(new Event(WORD_LISTS_CHANGED_EVENT));
    } catch (failure) {
      if (failure instanceof BackupImportCancelledError) {
        backupOperations.finish(own, 'Import geannuleerd.');
      } else {
        await cancelBackupImport(pickId);
        backupOperations.finish(own, `Fout bij import: ${errorText(failure)}`);
      }
    } finally {
      await loadEstimate();
    }
  };

  const cancelDialog = () => {
    const mode = dialog;
    setDialog(null);
    const pickId = backupOperations.getState().pickId;
    if (mode === 'import' && pickId !== null) void cancelBackupImport(pickId);
    backupOperations.reset(token.current);
  };

  const progress = operation.progress;
  const showProgress = progress !== null && progress.stage !== 'done' && progress.stage !== 'error';
  const percent = progress && progress.total > 0 ? Math.round((progress.current / progress.total) * 100) : null;
  const importingStage = operation.phase === 'importing' && (progress?.stage === 'sessions' || progress?.stage === 'audio');
  const label = (phase: 'exporting' | 'importing', idle: string) =>
    operation.phase === phase ? (progress?.message ?? 'Bezig...') : idle;

  return (
    <Section
      id="backup"
      headingId="backup-restore-title"
      className="backup-restore"
      title="Back-up & Herstel"
      description="Exporteer al uw vergadergegevens naar een back-upbestand, of herstel vanuit een eerdere back-up."
    >
      {estimate && (
        <p className="backup-storage">
          <span style={{ fontWeight: 600 }}>Opslag</span>{' '}
          <span>
            ~{formatStorageSize(estimate.estimatedTotalBytes)}
            {estimate.estimatedAudioBytes > 0 && ` (waarvan ~${formatStorageSize(estimate.estimatedAudioBytes)} audio)`}
            {` — ${conversationsText(estimate.totalSessions)}`}
          </span>
        </p>
      )}
      <p style={{ display: 'flex', alignItems: 'center', gap: 'var(--space-2)' }}>
        <Checkbox checked={includeAudio} disabled={busy} onChange={setIncludeAudio} label="Inclusief audio-opnames" />{' '}
        <span className="backup-audio-size" style={{ color: 'var(--text-secondary)' }}>
          {estimate && estimate.estimatedAudioBytes > 0
            ? `+${formatStorageSize(estimate.estimatedAudioBytes)}`
            : 'Geen audio beschikbaar'}
        </span>
      </p>
      <div className="button-row">
        <button
          type="button"
          className="button button-primary"
          disabled={busy || nothingToExport}
          aria-describedby={nothingToExport ? 'backup-nothing' : undefined}
          onClick={() => void startExport()}
        >
          {label('exporting', 'Exporteer back-up')}
        </button>
        <button type="button" className="button button-secondary" disabled={busy} onClick={() => void startImport()}>
          {label('importing', 'Importeer back-up')}
        </button>
        {importingStage && (
          <button
            type="button"
            className="button button-secondary"
            disabled={operation.cancelRequested}
            onClick={() => backupOperations.requestCancel(operation.owningToken)}
          >
            {operation.cancelRequested ? 'Annuleren…' : 'Annuleer import'}
          </button>
        )}
      </div>
      {nothingToExport && (
        <p id="backup-nothing" style={{ color: 'var(--text-secondary)' }}>
          Er zijn nog geen gesprekken om te exporteren.
        </p>
      )}
      {showProgress && progress && (
        <div className="backup-progress">
          {percent !== null ? (
            <ProgressBar label="Voortgang back-up" percent={percent} />
          ) : (
            <div style={{ height: 4, background: 'var(--primary-600)', animation: 'pulse 1.2s ease-in-out infinite' }} />
          )}
          <p>{progress.message}</p>
        </div>
      )}
      {operation.message && (
        <p
          className="backup-message"
          role="status"
          style={{ color: operation.message.startsWith('Fout') ? 'var(--danger-600)' : 'var(--success-600)' }}
        >
          {operation.message}
        </p>
      )}
      <BackupPasswordDialog
        mode={dialog ?? 'export'}
        open={dialog !== null}
        onSubmit={(password) => void submit(password)}
        onCancel={cancelDialog}
        skippedNoTranscript={skippedNoTranscript}
      />
    </Section>
  );
}
