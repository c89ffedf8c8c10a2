// The in-page dialogs of processing: the participant count, the minutes
// options, the low-memory warning and the queue request.

import { useRef, useState, type ReactNode } from 'react';

import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { overlayStyle, dialogStyle } from '../app/slots';
import { SECTIONS, toggleSection, type SectionKey } from '../conversation/minutes';
import { parseParticipantCount } from './client';
import { queueQuestion } from './queue';
import { Checkbox } from '../ui/controls';

function Modal({
  title,
  children,
  onClose,
  closable = true,
  hidden = false,
}: {
  title: string;
  children: ReactNode;
  onClose: () => void;
  closable?: boolean;
  hidden?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const titleId = useRef(`dialog-${Math.random().toString(36).slice(2)}`).current;
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: () => closable && onClose(), closeOnEscape: () => closable });
  return (
    <div className="dialog-overlay" style={{ ...overlayStyle, display: hidden ? 'none' : overlayStyle.display }}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby={titleId} className="dialog" style={dialogStyle}>
        <h2 id={titleId} style={{ marginTop: 0 }}>
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}

const buttons: React.CSSProperties = { display: 'flex', gap: 8, justifyContent: 'flex-end', marginTop: 16 };

export function ParticipantCountDialog({
  initial,
  onConfirm,
  onClose,
}: {
  initial: number | null | undefined;
  onConfirm: (count: number | null) => void;
  onClose: () => void;
}) {
  const [text, setText] = useState(initial ? String(initial) : '');
  const confirm = () => onConfirm(parseParticipantCount(text));
  return (
    <Modal title="Hoeveel deelnemers waren er bij de vergadering?" onClose={onClose}>
      <p style={{ marginBottom: 'var(--space-4)' }}>Dit helpt de sprekersherkenning. Laat leeg voor automatische herkenning.</p>
      <label>
        Aantal deelnemers
        <input
          type="text"
          inputMode="numeric"
          placeholder="Automatisch"
          value={text}
          autoFocus
          onChange={(e) => setText(e.target.value.replace(/\D/g, ''))}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              confirm();
            }
          }}
          style={{ display: 'block', marginTop: 4 }}
        />
      </label>
      <div style={buttons}>
        <button type="button" className="button button-secondary" onClick={onClose}>
          Annuleren
        </button>
        <button type="button" className="button button-primary" onClick={confirm}>
          Transcript genereren
        </button>
      </div>
    </Modal>
  );
}

export function MinutesOptionsDialog({
  renew,
  initialSections,
  initialInstructions,
  busy,
  hidden,
  onGenerate,
  onClose,
}: {
  renew: boolean;
  initialSections: Record<string, boolean>;
  initialInstructions: string;
  busy: boolean;
  hidden: boolean;
  onGenerate: (sections: Record<string, boolean>, instructions: string) => void;
  onClose: () => void;
}) {
  const [sections, setSections] = useState<Record<string, boolean>>(() =>
    Object.fromEntries(SECTIONS.map((s) => [s.key, initialSections[s.key] ?? s.byDefault])),
  );
  const [instructions, setInstructions] = useState(initialInstructions.slice(0, 500));
  const toggle = (key: SectionKey, on: boolean) => {
    const next = toggleSection(sections, key, on);
    if (next) setSections(next);
  };
  const onCount = SECTIONS.filter((s) => sections[s.key]).length;
  return (
    <Modal title={renew ? 'Notulen opnieuw genereren' : 'Notulen genereren'} onClose={onClose} closable={!busy} hidden={hidden}>
      <fieldset disabled={busy} style={{ border: 'none', padding: 0 }}>
        {SECTIONS.map((s) => (
          <Checkbox
            key={s.key}
            style={{ display: 'flex', marginBottom: 'var(--space-2)' }}
            checked={!!sections[s.key]}
            disabled={!!sections[s.key] && onCount === 1}
            onChange={(on) => toggle(s.key, on)}
            label={s.label}
          />
        ))}
        <label style={{ display: 'block', marginTop: 12 }}>
          Extra instructies (optioneel)
          <textarea
            maxLength={500}
            placeholder="Bijv. focus op actiepunten, gebruik formele taal..."
            value={instructions}
            onChange={(e) => setInstructions(e.target.value.slice(0, 500))}
            style={{ display: 'block', width: '100%', marginTop: 4 }}
          />
        </label>
      </fieldset>
      <div style={buttons}>
        <button type="button" className="button button-secondary" disabled={busy} onClick={onClose}>
          Annuleren
        </button>
        <button type="button" className="button button-primary" disabled={busy} aria-busy={busy || undefined} onClick={() => onGenerate(sections, instructions)}>
          {renew ? 'Notulen opnieuw genereren' : 'Notulen genereren'}
        </button>
      </div>
    </Modal>
  );
}

const LOW_MEMORY_TEXT =
  "Er draaien andere programma's die veel werkgeheugen gebruiken. Daardoor duurt het genereren van de notulen ongeveer twee keer zo lang. Sluit die programma's en klik daarna opnieuw op Notulen genereren.";

export function LowMemoryDialog({ onAnswer }: { onAnswer: (go: boolean) => void }) {
  return (
    <Modal title="Weinig werkgeheugen vrij" onClose={() => onAnswer(false)}>
      <p>{LOW_MEMORY_TEXT}</p>
      <div style={buttons}>
        <button type="button" className="button button-secondary" onClick={() => onAnswer(false)}>
          Annuleren
        </button>
        <button type="button" className="button button-primary" onClick={() => onAnswer(true)}>
          Toch starten
        </button>
      </div>
    </Modal>
  );
}

export function QueueRequestDialog({ type, onAnswer }: { type: string; onAnswer: (queue: boolean) => void }) {
  return (
    <Modal title="Verwerking al bezig" onClose={() => onAnswer(false)}>
      <p>{queueQuestion(type)}</p>
      <div style={buttons}>
        <button type="button" className="button button-secondary" onClick={() => onAnswer(false)}>
          Annuleer
        </button>
        <button type="button" className="button button-primary" onClick={() => onAnswer(true)}>
          Voeg toe aan wachtrij
        </button>
      </div>
    </Modal>
  );
}
