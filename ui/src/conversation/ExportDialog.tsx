// The "Exporteren" dialog: transcript and minutes as .docx, .odt or PDF (audio is the player's part).
import { readExportDefaultPath } from '../settings/exportFolder';
import { useRef, useState, type ReactNode } from 'react';

import { invoke, message } from '../lib/bridge';
import { logger } from '../lib/logger';
import { getSession } from '../storage/records';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { dialogStyle, overlayStyle } from '../app/slots';
import type { DocumentFormat, DocumentKind } from './documents';
import { buildMinutesDocx, buildTranscriptDocx } from './docx';
import { exportDocument, type ExportDeps } from './exportDocument';
import { buildMinutesOdt, buildTranscriptOdt } from './odt';
import { buildMinutesPdf, buildTranscriptPdf } from './pdf';
import { sessionStore } from './sessionStore';

const BUILDERS: Record<DocumentFormat, ExportDeps['build']> = {
  docx: { notulen: buildMinutesDocx, transcript: buildTranscriptDocx },
  odt: { notulen: (r) => buildMinutesOdt(r), transcript: (r, t, m) => buildTranscriptOdt(r, t, m) },
  pdf: { notulen: buildMinutesPdf, transcript: buildTranscriptPdf },
};

/** The dispatcher's real surroundings: stored record, editing copy, save dialog, message boxes. */
export function shellExportDeps(format: DocumentFormat): ExportDeps {
  return {
    read: getSession,
    liveTranscript: (id) => {
      const s = sessionStore.state.session;
      return s && s.sessionId === id ? { transcript: s.transcript ?? [], speakerMap: s.speakerMap } : null;
    },
    build: BUILDERS[format],
    save: (args) => invoke<string | null>('save_file_dialog', args as unknown as Record<string, unknown>),
    message: (text, title, kind) => message(text, { title, kind }),
    exportDirectory: readExportDefaultPath,
    logError: (text, data) => logger.error(format === 'pdf' ? 'exportPdf' : 'ConversationDetail', text, data),
  };
}

const FORMATS: Array<[DocumentFormat, string]> = [
  ['docx', 'Word (.docx)'],
  ['odt', 'ODF (.odt)'],
  ['pdf', 'PDF'],
];

/** How the dialog lends its running state to the audio entry. */
export interface AudioExportHold {
  disabled: boolean;
  onRunning: (running: boolean) => void;
}

const AUDIO_RUN = 'audio:wav';

export interface ExportDialogProps {
  sessionId: string;
  transcribed: boolean;
  hasMinutes: boolean;
  onClose: () => void;
  /** The "Audio" group's entry, when the recording's audio is still stored. */
  audio?: (hold: AudioExportHold) => ReactNode;
  run?: (kind: DocumentKind, format: DocumentFormat) => Promise<unknown>;
}

export function ExportDialog({ sessionId, transcribed, hasMinutes, onClose, audio, run }: ExportDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [running, setRunning] = useState<string | null>(null);
  const close = () => {
    if (running === null) onClose();
  };
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: close });
  const start = async (kind: DocumentKind, format: DocumentFormat) => {
    setRunning(`${kind}:${format}`);
    try {
      await (run ? run(kind, format) : exportDocument(shellExportDeps(format), sessionId, kind, format));
    } finally {
      setRunning(null);
    }
  };
  const group = (kind: DocumentKind, label: string) => (
    <fieldset className="export-group">
      <legend>{label}</legend>
      {FORMATS.map(([format, text]) => (
        <button
          key={format}
          type="button"
          className="button button-secondary"
          disabled={running !== null}
          aria-busy={running === `${kind}:${format}` || undefined}
          onClick={() => void start(kind, format)}
        >
          {running === `${kind}:${format}` && <span className="spinner" aria-hidden="true" />}
          {text}
        </button>
      ))}
    </fieldset>
  );
  return (
    <div className="dialog-overlay" style={overlayStyle} onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="export-title" className="dialog" style={{ ...dialogStyle, width: 440, maxWidth: 440 }}>
        <div style={{ display: 'flex', justifyContent: 'space-between' }}>
          <h2 id="export-title">Exporteren</h2>
          <button type="button" aria-label="Sluiten" disabled={running !== null} onClick={close}>
            ×
          </button>
        </div>
        {transcribed && group('transcript', 'Transcript')}
        {hasMinutes && group('notulen', 'Notulen')}
        {audio && (
          <fieldset className="export-group">
            <legend>Audio</legend>
            {audio({
              disabled: running !== null && running !== AUDIO_RUN,
              onRunning: (on) => setRunning(on ? AUDIO_RUN : null),
            })}
          </fieldset>
        )}
        {!transcribed && !hasMinutes && !audio && <p>Geen exporteerbare items</p>}
      </div>
    </div>
  );
}
