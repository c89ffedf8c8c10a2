// Where a meeting begins: a title, then a live recording or an imported file.
// The same form is the dashboard's card and the meeting list's dialog.
import { useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { logger } from '../lib/logger';
import { ModelsMissingDialog, useModelsMissing } from '../models/ModelUpdate';
import { isModelsMissing } from '../models/integrity';
import { defaultRecordingDate, isAcceptableRecordingDate, isValidDateKey, todayDateKey } from '../storage/dates';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { ACCEPTED_TYPES, titleFromFileName, uploadAudioFile } from './upload';
import { DateField } from '../ui/controls';

const TAG = 'NewRecordingForm';

/** "Opname " and today's date as the Dutch locale writes it, joined by hyphens. */
export function defaultRecordingTitle(now: Date = new Date()): string {
  return `Opname ${now.toLocaleDateString('nl-NL')}`;
}

/** The status text of a failed import: a page error's message, or the core's refusal as a plain "Upload mislukt". */
export function uploadErrorText(error: unknown): string {
  return `Fout: ${error instanceof Error ? error.message : 'Upload mislukt'}`;
}

export interface NewRecordingFormProps {
  onStartRecording: (title: string) => void;
  onUploadComplete: (sessionId: string) => void;
  upload?: typeof uploadAudioFile;
}

export function NewRecordingForm({ onStartRecording, onUploadComplete, upload = uploadAudioFile }: NewRecordingFormProps) {
  const [title, setTitle] = useState('');
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState('');
  // A failed import's reason stays until the user does something next: a
  // refusal that vanished on its own could go unread.
  const [failure, setFailure] = useState('');
  const [pending, setPending] = useState<{ file: File; date: string } | null>(null);
  const [modelsOpen, setModelsOpen] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  useModelsMissing();

  const start = () => {
    setFailure('');
    onStartRecording(title.trim() || defaultRecordingTitle());
  };

  const chooseFile = () => {
    setFailure('');
    if (isModelsMissing()) setModelsOpen(true);
    else fileInput.current?.click();
  };

  const fileChosen = (event: React.ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = ''; // the same file can be chosen again
    if (!file) return;
    if (isModelsMissing()) setModelsOpen(true);
    else setPending({ file, date: defaultRecordingDate(file.lastModified) });
  };

  const importFile = async (file: File, recordedOn: string) => {
    setPending(null);
    if (isModelsMissing()) {
      setModelsOpen(true);
      return;
    }
    setFailure('');
    setBusy(true);
    try {
      const id = await upload(file, title.trim() || titleFromFileName(file.name), setProgress, { recordedOn });
      setBusy(false);
      setProgress('');
      onUploadComplete(id);
    } catch (error) {
      logger.error(TAG, 'Upload failed', { error: error instanceof Error ? error.message : String(error) });
      setBusy(false);
      setProgress('');
      setFailure(uploadErrorText(error));
    }
  };

  return (
    <div className="new-recording-form" style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
      <label htmlFor="new-recording-title">Titel gesprek</label>
      <input
        id="new-recording-title"
        type="text"
        value={title}
        placeholder="Geef uw nieuwe opname een naam..."
        onChange={(e) => {
          setTitle(e.target.value);
          setFailure('');
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !busy) start();
        }}
      />
      <button type="button" className="button button-primary" disabled={busy} onClick={start}>
        Start opname
      </button>
      {progress !== '' && (
        <div role="status" className="upload-status">
          {progress}
        </div>
      )}
      {failure !== '' && (
        <div role="alert" className="upload-status upload-failure">
          {failure}
        </div>
      )}
      <button type="button" className="button button-secondary" disabled={busy} onClick={chooseFile}>
        {busy ? 'Uploaden...' : 'Audio uploaden'}
      </button>
      <input ref={fileInput} type="file" accept={ACCEPTED_TYPES} hidden data-testid="audio-file" onChange={fileChosen} />
      {pending && (
        <RecordingDateDialog
          fileName={pending.file.name}
          initialDate={pending.date}
          onConfirm={(date) => void importFile(pending.file, date)}
          onCancel={() => setPending(null)}
        />
      )}
      {modelsOpen && <ModelsMissingDialog onClose={() => setModelsOpen(false)} />}
    </div>
  );
}

export function RecordingDateDialog({
  fileName,
  initialDate,
  onConfirm,
  onCancel,
}: {
  fileName: string;
  initialDate: string;
  onConfirm: (date: string) => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [value, setValue] = useState(initialDate);
  const [touched, setTouched] = useState(false);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: onCancel });
  const today = todayDateKey();
  const future = isValidDateKey(value) && value > today;
  const acceptable = isAcceptableRecordingDate(value);
  const error = future
    ? 'De datum van de opname kan niet in de toekomst liggen.'
    : touched && !isValidDateKey(value)
      ? 'Vul een geldige datum in.'
      : null;
  const confirm = () => {
    if (acceptable) onConfirm(value);
  };
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="recording-date-title" className="dialog" style={dialogStyle}>
        <h2 id="recording-date-title">Opname toevoegen</h2>
        <p style={{ marginBottom: 'var(--space-2)', color: 'var(--text-secondary)' }}>{fileName}</p>
        <label htmlFor="recording-date" style={{ display: 'block', marginBottom: 'var(--space-1)' }}>
          Datum van de opname
        </label>
        <DateField
          id="recording-date"
          required
          value={value}
          aria-invalid={error !== null}
          aria-describedby="recording-date-hint"
          onValue={(key) => {
            setValue(key);
            setTouched(false);
          }}
          onBlur={() => setTouched(true)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') confirm();
          }}
        />
        <p className="hint" id="recording-date-hint">
          Vooraf ingevuld met de datum van het bestand. Termijnen in de notulen, zoals 'volgende week', worden vanaf deze datum berekend.
        </p>
        {error && (
          <p role="alert" className="field-error">
            {error}
          </p>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" className="button button-secondary" onClick={onCancel}>
            Annuleren
          </button>
          <button type="button" className="button button-primary" disabled={!acceptable} onClick={confirm}>
            Toevoegen
          </button>
        </div>
      </div>
    </div>
  );
}

/** The form in the dialog "Nieuwe opname" of the meeting list. */
export function NewRecordingDialog({ onClose, ...form }: NewRecordingFormProps & { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose });
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="new-recording-dialog-title" className="dialog" style={dialogStyle}>
        <h2 id="new-recording-dialog-title">Nieuwe opname</h2>
        <NewRecordingForm {...form} />
        <button type="button" className="button button-secondary" onClick={onClose}>
          Sluiten
        </button>
      </div>
    </div>
  );
}
