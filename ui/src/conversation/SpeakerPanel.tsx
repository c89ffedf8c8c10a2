// Beside the transcript: the speakers with their names, re-detection, and the merge dialog.
import { useEffect, useMemo, useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { saveSpeakerNames, sessionStore as defaultStore, type SessionStore } from './sessionStore';
import { defaultMergeTarget, fragmentLabel, segmentCounts, speakerColour, speakerDisplayName } from './transcript';
import { useSessionStore } from './useSessionStore';
import { Checkbox, Select } from '../ui/controls';

const SHOWN_ROWS = 6;
export const HELP_EVENT_SECTION = 'speaker-recognition';

export function mergeConfirmText(names: string[], target: string): string {
  return `De segmenten van ${names.join(', ')} worden samengevoegd onder de naam ‘${target}’. Dit kan niet ongedaan worden gemaakt.`;
}

function sortedIds(map: Record<string, string> | undefined): number[] {
  return Object.keys(map ?? {})
    .map(Number)
    .filter((n) => Number.isInteger(n))
    .sort((a, b) => a - b);
}

export interface SpeakerPanelProps {
  readOnly: boolean;
  onRedetect: () => void;
  onHelp: () => void;
  /** After a merge was stored: re-read the meeting. */
  onMerged: () => void;
  store?: SessionStore;
}

export function SpeakerPanel({ readOnly, onRedetect, onHelp, onMerged, store = defaultStore }: SpeakerPanelProps) {
  const { session } = useSessionStore(store);
  const speakerMap = session?.speakerMap;
  const ids = sortedIds(speakerMap);
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const [merging, setMerging] = useState(false);

  const changed = Object.fromEntries(Object.entries(drafts).filter(([id, v]) => v !== (speakerMap?.[id] ?? '')));
  const dirty = Object.keys(changed).length > 0;

  const save = async () => {
    if (!dirty || saving) return;
    setSaving(true);
    const stored = await saveSpeakerNames(store, changed);
    setSaving(false);
    if (stored) setDrafts({});
  };

  if (ids.length === 0) return null;
  const shown = showAll ? ids : ids.slice(0, SHOWN_ROWS);
  return (
    <section className="card speaker-panel" aria-labelledby="speakers-title" style={{ padding: 16 }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <h3 id="speakers-title" style={{ margin: 0 }}>
          Sprekers
        </h3>
        <button type="button" className="button button-icon" aria-label="Help over sprekersherkenning" title="Help over sprekersherkenning" onClick={onHelp}>
          ?
        </button>
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 8 }}>
        {shown.map((id) => {
          const label = `Spreker ${id + 1}`;
          const value = drafts[String(id)] ?? speakerMap?.[String(id)] ?? '';
          return (
            <div key={id} style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
              <span aria-hidden="true" style={{ width: 4, height: 28, background: speakerColour(id), borderRadius: 2 }} />
              <div style={{ display: 'flex', flexDirection: 'column', flex: 1 }}>
                <span className="muted" style={{ fontSize: 12 }}>
                  {label}
                </span>
                <input
                  type="text"
                  placeholder={label}
                  aria-label={`Naam voor spreker ${id + 1}`}
                  value={value}
                  onChange={(e) => setDrafts({ ...drafts, [String(id)]: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      void save();
                    }
                  }}
                />
              </div>
            </div>
          );
        })}
        {ids.length > SHOWN_ROWS && (
          <button type="button" className="button button-link" onClick={() => setShowAll(!showAll)}>
            {showAll ? 'Minder tonen' : `en ${ids.length - SHOWN_ROWS} meer...`}
          </button>
        )}
      </div>
      <div className="speaker-actions">
        <button type="button" className="button button-primary" disabled={!dirty || saving} onClick={() => void save()}>
          {saving ? 'Opslaan...' : 'Opslaan'}
        </button>
        <button type="button" className="button button-secondary" disabled={readOnly} onClick={onRedetect}>
          Sprekers opnieuw detecteren
        </button>
        {!readOnly && ids.length >= 2 && (
          <button type="button" className="button button-secondary" onClick={() => setMerging(true)}>
            Sprekers samenvoegen
          </button>
        )}
      </div>
      {merging && (
        <MergeDialog
          store={store}
          onClose={() => setMerging(false)}
          onMerged={() => {
            setMerging(false);
            setDrafts({});
            onMerged();
          }}
        />
      )}
    </section>
  );
}

export function MergeDialog({ store, onClose, onMerged }: { store: SessionStore; onClose: () => void; onMerged: () => void }) {
  const { session } = useSessionStore(store);
  const speakerMap = useMemo(() => session?.speakerMap ?? {}, [session?.speakerMap]);
  const transcript = useMemo(() => session?.transcript ?? [], [session?.transcript]);
  const ids = sortedIds(speakerMap);
  const counts = useMemo(() => segmentCounts(transcript), [transcript]);
  const [selected, setSelected] = useState<number[]>([]);
  const [target, setTarget] = useState<number | null>(null);
  const [step, setStep] = useState<1 | 2>(1);
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocusTrap({
    open: true,
    dialogRef: ref,
    onClose,
    onEscape: () => (step === 2 ? setStep(1) : onClose()),
  });

  useEffect(() => {
    setTarget(selected.length >= 2 ? defaultMergeTarget(transcript, speakerMap, selected) : null);
  }, [selected, transcript, speakerMap]);

  const toggle = (id: number, on: boolean) => setSelected(on ? [...selected, id].sort((a, b) => a - b) : selected.filter((s) => s !== id));
  const name = (id: number) => speakerDisplayName(speakerMap, id);

  const merge = async () => {
    if (target === null || busy) return;
    setBusy(true);
    const ok = store.mergeSpeakers(selected, target);
    if (ok) await store.persistSession();
    setBusy(false);
    onMerged();
  };

  return (
    <div className="dialog-overlay" style={overlayStyle} onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="merge-title" className="dialog" style={{ ...dialogStyle, minWidth: 380 }}>
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
          <h2 id="merge-title">{step === 1 ? 'Sprekers samenvoegen' : 'Bevestiging'}</h2>
          <button type="button" aria-label="Sluiten" onClick={onClose}>
            ×
          </button>
        </div>
        {step === 1 ? (
          <>
            <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
              {ids.map((id) => (
                <Checkbox
                  key={id}
                  style={{ display: 'flex' }}
                  checked={selected.includes(id)}
                  onChange={(on) => toggle(id, on)}
                  label={
                    <span style={{ display: 'flex', alignItems: 'center', gap: 8, flex: 1 }}>
                      <span aria-hidden="true" style={{ width: 10, height: 10, borderRadius: 5, background: speakerColour(id) }} />
                      <span style={{ flex: 1 }}>{name(id)}</span>
                      <span className="muted">{fragmentLabel(counts.get(id) ?? 0)}</span>
                    </span>
                  }
                />
              ))}
            </div>
            {selected.length < 2 ? (
              <p className="muted">Selecteer minimaal twee sprekers</p>
            ) : (
              <p style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                <label htmlFor="merge-target">Naam na samenvoegen:</label>
                <Select
                  id="merge-target"
                  style={{ width: 'auto', minWidth: 200 }}
                  value={target === null ? '' : String(target)}
                  onChange={(v) => setTarget(Number(v))}
                  options={selected.map((id) => ({ value: String(id), label: name(id) }))}
                />
              </p>
            )}
            <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
              <button type="button" className="button button-primary" disabled={selected.length < 2 || target === null} onClick={() => setStep(2)}>
                Samenvoegen
              </button>
            </div>
          </>
        ) : (
          <>
            <p>{mergeConfirmText(selected.map(name), target === null ? '' : name(target))}</p>
            <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
              <button type="button" className="button button-secondary" onClick={() => setStep(1)}>
                Annuleren
              </button>
              <button type="button" className="button button-danger" disabled={busy} onClick={() => void merge()}>
                Samenvoegen
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
