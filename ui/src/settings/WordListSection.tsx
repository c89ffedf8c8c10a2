// "Woordenlijsten": the user's vocabularies as the core keeps them. Every
// change goes to the core and the lists are read again, so what is shown is
// what is stored.

import { useCallback, useEffect, useRef, useState } from 'react';

import { ask, errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { dialogStyle, overlayStyle } from '../app/slots';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import {
  ACTIVE_TERM_LIMIT,
  LIST_TERM_LIMIT,
  activeTermCount,
  chooseWordListFile,
  deleteWordList,
  fileNameOf,
  getWordLists,
  importWordListFile,
  saveWordList,
  termCountText,
  termLines,
  toggleWordListActive,
  updateWordList,
  WORD_LISTS_CHANGED_EVENT,
  type WordList,
} from './wordLists';
import { Icon } from '../ui/icons';
import { Checkbox } from '../ui/controls';

const TAG = 'WordListSection';

interface DialogState {
  editing: WordList | null;
  name: string;
  terms: string;
  sourceFilename: string | null;
}

export function WordListSection() {
  const [lists, setLists] = useState<WordList[]>([]);
  const [loading, setLoading] = useState(true);
  const [dialog, setDialog] = useState<DialogState | null>(null);

  const load = useCallback(async () => {
    try {
      setLists(await getWordLists());
    } catch (error) {
      logger.error(TAG, 'Failed to load word lists', { error: errorText(error) });
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    // A restore replaces the core's lists while the screen is open.
    const reload = () => void load();
    window.addEventListener(WORD_LISTS_CHANGED_EVENT, reload);
    return () => window.removeEventListener(WORD_LISTS_CHANGED_EVENT, reload);
  }, [load]);

  const toggle = async (list: WordList, active: boolean) => {
    // The box shows the click at once (a controlled box would spring back
    // until the core answers); the load after the command shows what is stored.
    setLists((shown) => shown.map((l) => (l.id === list.id ? { ...l, active } : l)));
    try {
      await toggleWordListActive(list.id, active);
    } catch (error) {
      logger.error(TAG, 'Toggle failed', { error: errorText(error) });
    }
    await load();
  };

  const remove = async (list: WordList) => {
    let yes = false;
    try {
      yes = await ask(`Weet u zeker dat u de woordenlijst "${list.name}" wilt verwijderen? Dit kan niet ongedaan worden gemaakt.`, {
        title: 'Woordenlijst verwijderen',
        kind: 'warning',
      });
    } catch (error) {
      logger.error(TAG, 'Delete failed', { error: errorText(error) });
      return;
    }
    if (!yes) return;
    try {
      await deleteWordList(list.id);
    } catch (error) {
      logger.error(TAG, 'Delete failed', { error: errorText(error) });
    }
    await load();
  };

  const active = activeTermCount(lists);
  return (
    <section className="page-section" aria-labelledby="word-lists-heading" data-section="word-lists">
      <h2 id="word-lists-heading" className="page-section-title">
        Woordenlijsten
      </h2>
      <p className="page-section-description">
        Voeg termen toe die belangrijk zijn voor uw organisatie, zoals vaktermen, namen van personen, organisaties, producten of
        afkortingen.
      </p>
      <div className="card page-section-card">
        {loading ? (
          <p>Woordenlijsten worden opgehaald...</p>
        ) : (
          <>
            <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
              <button
                type="button"
                className="button button-primary"
                onClick={() => setDialog({ editing: null, name: '', terms: '', sourceFilename: null })}
              >
                Nieuwe lijst
              </button>
              {lists.length > 0 && (
                <span data-testid="active-terms" data-over={active > ACTIVE_TERM_LIMIT || undefined} style={counterStyle(active > ACTIVE_TERM_LIMIT)}>
                  {`${active}/${ACTIVE_TERM_LIMIT} termen actief`}
                </span>
              )}
            </div>
            <p style={{ color: 'var(--text-secondary)' }}>
              De woordenlijst helpt Scribolant om namen en vaktermen goed te schrijven in de notulen. Er worden tot 200 termen
              gebruikt. In de transcriptie zelf kan de spelling nog afwijken.
            </p>
            {lists.length === 0 ? (
              <p>Nog geen woordenlijsten</p>
            ) : (
              <ul className="row-list">
                {lists.map((list) => (
                  <li key={list.id} data-list-id={list.id} style={{ display: 'flex', alignItems: 'center', gap: 'var(--space-3)' }}>
                    <span style={{ flex: 1, fontWeight: 600 }}>{list.name}</span>
                    <span>{termCountText(list.terms.length)}</span>
                    <Checkbox checked={list.active} onChange={(on) => void toggle(list, on)} label="Actief" />
                    <button
                      type="button"
                      className="button button-secondary icon-button"
                      title="Bewerken"
                      aria-label={`Woordenlijst "${list.name}" bewerken`}
                      onClick={() =>
                        setDialog({ editing: list, name: list.name, terms: list.terms.join('\n'), sourceFilename: list.source_filename })
                      }
                    >
                      <Icon name="edit" size={16} />
                    </button>
                    <button
                      type="button"
                      className="button button-secondary icon-button"
                      title="Verwijderen"
                      aria-label={`Woordenlijst "${list.name}" verwijderen`}
                      onClick={() => void remove(list)}
                    >
                      <Icon name="delete" size={16} />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </div>
      {dialog && (
        <WordListDialog
          initial={dialog}
          onClose={() => setDialog(null)}
          onSaved={() => {
            setDialog(null);
            void load();
          }}
        />
      )}
    </section>
  );
}

function counterStyle(over: boolean): React.CSSProperties {
  return { color: over ? 'var(--warning-700)' : 'var(--text-secondary)', fontWeight: over ? 600 : undefined };
}

function WordListDialog({ initial, onClose, onSaved }: { initial: DialogState; onClose: () => void; onSaved: () => void }) {
  const [name, setName] = useState(initial.name);
  const [terms, setTerms] = useState(initial.terms);
  const [sourceFilename, setSourceFilename] = useState(initial.sourceFilename);
  const [saving, setSaving] = useState(false);
  // The core's sentence when it refused an import or a save.
  const [failure, setFailure] = useState<string | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const savingRef = useRef(false);
  savingRef.current = saving;
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose, closeOnEscape: () => !savingRef.current });

  const editing = initial.editing;
  const lines = termLines(terms);
  const canSave = name.trim() !== '' && lines.length > 0 && !saving;

  const importFile = async () => {
    try {
      const path = await chooseWordListFile();
      if (path === null || path === undefined || path === '') return;
      const imported = await importWordListFile(path);
      setName('');
      setTerms(imported.join('\n'));
      setSourceFilename(fileNameOf(path));
      setFailure(null);
    } catch (error) {
      logger.error(TAG, 'Import failed', { error: errorText(error) });
      setFailure(errorText(error));
    }
  };

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setFailure(null);
    try {
      if (editing) await updateWordList(editing.id, name.trim(), lines);
      else await saveWordList(name.trim(), lines, sourceFilename);
      onSaved();
    } catch (error) {
      logger.error(TAG, 'Save failed', { error: errorText(error) });
      setFailure(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const over = lines.length > LIST_TERM_LIMIT;
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby="word-list-dialog-title"
        className="dialog"
        style={{ ...dialogStyle, width: 480, maxWidth: '100%', maxHeight: '80vh', overflow: 'auto', display: 'flex', flexDirection: 'column', gap: 8 }}
      >
        <h3 id="word-list-dialog-title">{editing ? 'Woordenlijst bewerken' : 'Nieuwe woordenlijst'}</h3>
        <label htmlFor="word-list-name">Naam</label>
        <input id="word-list-name" value={name} placeholder="bijv. Juridisch, Gemeentelijk" onChange={(e) => setName(e.target.value)} />
        <div style={{ display: 'flex', justifyContent: 'space-between' }}>
          <label htmlFor="word-list-terms">Termen</label>
          <span data-testid="list-terms" data-over={over || undefined} style={counterStyle(over)}>
            {`${lines.length}/${LIST_TERM_LIMIT} termen`}
          </span>
        </div>
        <textarea
          id="word-list-terms"
          rows={12}
          value={terms}
          placeholder="Eén term per regel"
          style={{ minHeight: 200, resize: 'vertical' }}
          onChange={(e) => setTerms(e.target.value)}
        />
        {!editing && sourceFilename !== null && <p>{`Geïmporteerd uit ${sourceFilename}`}</p>}
        {failure !== null && (
          <p role="alert" style={{ color: 'var(--danger-600)' }}>
            {failure}
          </p>
        )}
        {!editing && (
          <button type="button" className="button button-secondary" onClick={() => void importFile()}>
            Importeer uit bestand
          </button>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" className="button button-secondary" disabled={saving} onClick={onClose}>
            Annuleren
          </button>
          <button type="button" className="button button-primary" disabled={!canSave} onClick={() => void save()}>
            {saving ? 'Opslaan...' : 'Opslaan'}
          </button>
        </div>
      </div>
    </div>
  );
}
