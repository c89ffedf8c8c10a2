// The minutes tab: the produced minutes with the user's corrections laid over them, the states around
// a generation, the inline options and the error card.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { formatDutchLongDate, recordingDateLabel } from '../storage/dates';
import { changeSession, getSession, hasMinutes, type SessionRecord } from '../storage/records';
import { batteryHint } from '../processing/ProcessingPanel';
import { readKey } from '../ui/localStore';
import { minutesAttendees, NOT_AGREED } from './documents';
import {
  actionPointText,
  applyMinutesEdits,
  classifyProcessingError,
  commitCorrection,
  correctionAt,
  countedHeading,
  CONFIG_CACHE_KEY,
  instructionLine,
  minutesAvailability,
  normaliseSections,
  producedValue,
  revertCorrection,
  sectionHasContent,
  SECTIONS,
  toggleSection,
  type Availability,
  type SectionKey,
  type SummarizationConfig,
} from './minutes';
import type { StartCheck } from './processing';
import { confirmRegenerateMinutes, registerCorrectionsWrite, registerFlushHandler, type Edits } from './regenerate';
import { Checkbox } from '../ui/controls';
import { Icon } from '../ui/icons';

const TAG = 'SummaryPanel';
const MESSAGE_MS = 4000;
const BLUR_COMMIT_MS = 80;
const MAX_INSTRUCTIONS = 500;

type Minutes = Record<string, unknown>;

export interface SummaryPanelProps {
  sessionId: string;
  /** Processing runs for the meeting. */
  generating: boolean;
  startCheck: StartCheck;
  error: string | null;
  readOnly: boolean;
  onBattery: boolean;
  queued: boolean;
  onGenerate: () => void;
  onRegenerate: () => void;
  onRetry: () => void;
  onShowTranscript: () => void;
  /** Where the minutes engine settings come from (tests pass their own). */
  engine?: () => Promise<Availability>;
}

const defaultEngine = () =>
  minutesAvailability({
    fromCore: () => invoke<SummarizationConfig | null>('get_summarization_config'),
    cached: () => readKey(CONFIG_CACHE_KEY),
    log: (level, text, data) => logger[level](TAG, text, data),
  });

function sameSections(a: Record<string, boolean> | undefined, b: Record<string, boolean>): boolean {
  if (!a) return false;
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  return [...keys].every((k) => a[k] === b[k]);
}

interface Pending {
  path: string;
  text: string;
  timer: ReturnType<typeof setTimeout>;
}

export function SummaryPanel(props: SummaryPanelProps) {
  const { sessionId, generating, startCheck, error, readOnly, onBattery, queued } = props;
  const [record, setRecord] = useState<SessionRecord | null>(null);
  const [edits, setEdits] = useState<Edits>({});
  const [availability, setAvailability] = useState<Availability>({ available: true });
  const [sections, setSections] = useState<Record<string, boolean>>({});
  const [instructions, setInstructions] = useState('');
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const editsRef = useRef<Edits>({});
  const storedRef = useRef(true);
  const lastWrite = useRef<Promise<boolean>>(Promise.resolve(true));
  const pending = useRef<Pending | null>(null);
  const engine = props.engine ?? defaultEngine;

  const take = useCallback(
    async (r: SessionRecord | undefined) => {
      if (!r) return;
      setRecord(r);
      // A failed write keeps the corrections on screen until one is stored.
      if (storedRef.current) {
        editsRef.current = (r.editedSummary as Edits | undefined) ?? {};
        setEdits(editsRef.current);
      }
      setInstructions(typeof r.customInstructions === 'string' ? r.customInstructions : '');
      const normal = normaliseSections(r);
      setSections(normal);
      try {
        setAvailability(await engine());
      } catch (e) {
        logger.error(TAG, 'Failed to initialize', { error: errorText(e) });
      }
      if (!sameSections(r.summarySections, normal))
        void changeSession(sessionId, (s) => ({ ...s, summarySections: normal, summarySectionsExplicit: true })).catch(() => undefined);
    },
    [sessionId, engine],
  );

  useEffect(() => {
    storedRef.current = true;
    setRecord(null);
    getSession(sessionId)
      .then(take)
      .catch((e) => logger.error(TAG, 'Failed to load session', { error: errorText(e) }));
    const onUpdated = (event: Event) => {
      if ((event as CustomEvent<{ sessionId?: string }>).detail?.sessionId !== sessionId) return;
      getSession(sessionId)
        .then(take)
        .catch((e) => logger.error(TAG, 'Failed to refresh session', { error: errorText(e) }));
    };
    window.addEventListener('session-updated', onUpdated);
    return () => window.removeEventListener('session-updated', onUpdated);
  }, [sessionId, take]);

  // The processing error: cancellations and busy refusals are a passing message.
  const errorClass = error ? classifyProcessingError(error) : null;
  useEffect(() => {
    if (!error || !errorClass || errorClass.kind === 'card') return;
    setMessage(error);
    const timer = setTimeout(() => setMessage(null), MESSAGE_MS);
    return () => clearTimeout(timer);
  }, [error]); // eslint-disable-line react-hooks/exhaustive-deps

  const writeEdits = useCallback(
    (next: Edits) => {
      editsRef.current = next;
      setEdits(next);
      const write = changeSession(sessionId, (s) => ({ ...s, editedSummary: next, lastUpdate: Date.now() }))
        .then(() => {
          window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId } }));
          return true;
        })
        .catch((e) => {
          logger.error(TAG, 'Failed to persist edits', { error: errorText(e) });
          return false;
        });
      const tracked = write.then((ok) => {
        if (lastWrite.current === tracked) storedRef.current = ok;
        return ok;
      });
      lastWrite.current = tracked;
      storedRef.current = false;
      registerCorrectionsWrite(sessionId, tracked);
      return tracked;
    },
    [sessionId],
  );

  const minutes = record?.backendSummary as Minutes | undefined;
  const commit = useCallback(
    (path: string, text: string) => {
      if (pending.current?.path === path) {
        clearTimeout(pending.current.timer);
        pending.current = null;
      }
      const next = commitCorrection(minutes, editsRef.current, path, text);
      if (JSON.stringify(next) === JSON.stringify(editsRef.current)) return;
      void writeEdits(next);
    },
    [minutes, writeEdits],
  );
  const revert = (path: string) => void writeEdits(revertCorrection(editsRef.current, path));
  const commitLater = (path: string, text: string) => {
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = { path, text, timer: setTimeout(() => commit(path, text), BLUR_COMMIT_MS) };
  };
  const cancelLater = () => {
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = null;
  };

  useEffect(
    () =>
      registerFlushHandler(sessionId, async () => {
        const p = pending.current;
        if (p) commit(p.path, p.text);
        const stored = await lastWrite.current;
        return { stored: stored && storedRef.current, edits: editsRef.current };
      }),
    [sessionId, commit],
  );

  const saveSections = async (key: SectionKey, on: boolean) => {
    const next = toggleSection(sections, key, on);
    if (!next) return;
    setSections(next);
    try {
      await changeSession(sessionId, (s) => ({ ...s, summarySections: next, summarySectionsExplicit: true, lastUpdate: Date.now() }));
    } catch (e) {
      logger.error(TAG, 'Failed to save summarySections', { error: errorText(e) });
    }
  };
  const saveInstructions = async (text: string) => {
    try {
      await changeSession(sessionId, (s) => ({ ...s, customInstructions: text, lastUpdate: Date.now() }));
    } catch (e) {
      logger.error(TAG, 'Failed to save customInstructions', { error: errorText(e) });
    }
  };

  const retry = async () => {
    if (await confirmRegenerateMinutes(sessionId, editsRef.current)) props.onRetry();
  };

  if (!record) return <p className="muted">Laden...</p>;

  const present = hasMinutes(record);
  const starting = startCheck !== 'idle';
  const running = generating || startCheck === 'starting';
  const shown = minutes ? applyMinutesEdits(minutes, edits) : {};
  const field = (path: string, opts: { single?: boolean; placeholder?: string; empty?: ReactNode } = {}) => (
    <EditableField
      key={path}
      path={path}
      produced={producedValue(minutes, path)}
      corrected={correctionAt(edits, path)}
      readOnly={readOnly}
      single={opts.single}
      placeholder={opts.placeholder}
      empty={opts.empty}
      onCommit={commit}
      onCommitLater={commitLater}
      onCancel={cancelLater}
      onRevert={revert}
    />
  );
  const list = (key: SectionKey) => (Array.isArray(shown[key]) ? (shown[key] as unknown[]) : []);
  const name = (typeof record.metadata?.name === 'string' && record.metadata.name) || producedValue(minutes, 'metadata.vergadering');
  const attendees = minutes ? minutesAttendees(minutes) : '';

  return (
    <div className="summary-panel" style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
      {message && (
        <p role="status" className="notice notice-info">
          {message}
        </p>
      )}
      {!running && errorClass?.kind === 'card' && (
        <div className="card error-card" role="alert" style={{ padding: 16, borderLeft: '4px solid var(--danger-600)' }}>
          <strong>{errorClass.headline}</strong>
          <p>{errorClass.text}</p>
          <button type="button" className="button button-primary" disabled={starting || readOnly} onClick={() => void retry()}>
            {starting && <span className="spinner" aria-hidden="true" />}
            Opnieuw proberen
          </button>
        </div>
      )}
      {record.summaryOutdated && present && (
        <div className="notice notice-warning" style={{ display: 'flex', gap: 12, alignItems: 'center' }}>
          <span>Deze notulen horen bij een eerdere versie van het transcript.</span>
          <button
            type="button"
            className="button button-link"
            disabled={running || readOnly || !availability.available}
            onClick={props.onRegenerate}
          >
            {starting ? 'Bezig...' : 'Notulen opnieuw genereren'}
          </button>
        </div>
      )}
      {!availability.available && (
        <div className="notice notice-danger" style={{ background: 'var(--danger-50)', color: 'var(--danger-900)', padding: 12, borderRadius: 8 }}>
          {availability.error}
        </div>
      )}
      {running && (
        <p className="muted" style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          <span className="spinner" aria-hidden="true" />
          Notulen worden gegenereerd...
        </p>
      )}
      {present && (instructions !== '' || optionsOpen) && (
        <div className="minutes-options">
          {!optionsOpen ? (
            <p style={{ display: 'flex', gap: 8, alignItems: 'baseline' }}>
              <span className="muted">{instructionLine(instructions)}</span>
              <button type="button" className="button button-link" onClick={() => setOptionsOpen(true)}>
                Aanpassen
              </button>
            </p>
          ) : (
            <div className="card-flat" style={{ padding: 12 }}>
              {SECTIONS.map((s) => (
                <Checkbox
                  key={s.key}
                  style={{ display: 'flex' }}
                  checked={sections[s.key] === true}
                  onChange={(on) => void saveSections(s.key, on)}
                  label={s.label}
                />
              ))}
              <label htmlFor="minutes-instructions" style={{ display: 'block', marginTop: 8 }}>
                Extra instructies voor de notulen
              </label>
              <textarea
                id="minutes-instructions"
                maxLength={MAX_INSTRUCTIONS}
                placeholder="Optioneel: geef extra instructies voor de notulen..."
                value={instructions}
                onChange={(e) => setInstructions(e.target.value)}
                onBlur={(e) => void saveInstructions(e.target.value)}
                style={{ width: '100%', minHeight: 80 }}
              />
            </div>
          )}
        </div>
      )}
      {present ? (
        <div className="minutes-card" style={{ position: 'relative' }}>
          {running && (
            <div className="minutes-overlay" style={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center', background: 'rgba(255,255,255,.7)' }}>
              Nieuwe notulen worden gegenereerd...
            </div>
          )}
          {name && <h2>{name}</h2>}
          <p className="muted">{recordingDateLabel(record) ?? formatDutchLongDate(Date.now())}</p>
          {attendees && (
            <p>
              <strong>Aanwezigen:</strong> {attendees}
            </p>
          )}
          {sectionHasContent(minutes, 'summary') && (
            <section>
              <h3>Kernsamenvatting</h3>
              {field('summary')}
            </section>
          )}
          {sectionHasContent(minutes, 'themas') && (
            <section>
              <h3>Besproken onderwerpen</h3>
              {list('themas').map((_t, i) => (
                <div key={i} className="theme">
                  <div style={{ fontWeight: 600 }}>{field(`themas.${i}.titel`, { single: true })}</div>
                  {field(`themas.${i}.inhoud`)}
                </div>
              ))}
            </section>
          )}
          {sectionHasContent(minutes, 'decisions') && (
            <section>
              <h3>{countedHeading('Besluiten', list('decisions').length)}</h3>
              <ol>
                {list('decisions').map((_d, i) => (
                  <li key={i}>{field(`decisions.${i}`)}</li>
                ))}
              </ol>
            </section>
          )}
          {sectionHasContent(minutes, 'actionItems') && (
            <section>
              <h3>{countedHeading('Actiepunten', list('actionItems').length)}</h3>
              <table className="action-table" style={{ width: '100%', borderCollapse: 'collapse' }}>
                <thead>
                  <tr>
                    <th style={{ textAlign: 'left' }}>Wat</th>
                    <th style={{ textAlign: 'left' }}>Wie</th>
                    <th style={{ textAlign: 'left' }}>Wanneer</th>
                  </tr>
                </thead>
                <tbody>
                  {list('actionItems').map((_a, i) => (
                    <tr key={i}>
                      <td>{field(`actionItems.${i}.item`)}</td>
                      <td>{field(`actionItems.${i}.owner`, { single: true, empty: <em>{NOT_AGREED}</em> })}</td>
                      <td>{field(`actionItems.${i}.deadline`, { single: true, empty: <em>{NOT_AGREED}</em> })}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </section>
          )}
          {sectionHasContent(minutes, 'casuistiek') && (
            <section>
              <h3>{countedHeading('Besproken dossiers', list('casuistiek').length)}</h3>
              {list('casuistiek').map((d, i) => {
                const dossier = (d ?? {}) as Record<string, unknown>;
                const points = Array.isArray(dossier.actiepunten) ? dossier.actiepunten : [];
                return (
                  <div key={i} className="dossier">
                    <div style={{ fontWeight: 600 }}>{field(`casuistiek.${i}.dossier`, { single: true })}</div>
                    {producedValue(minutes, `casuistiek.${i}.kernvraag`) !== '' && (
                      <div>
                        <strong>Kernvraag:</strong> {field(`casuistiek.${i}.kernvraag`)}
                      </div>
                    )}
                    {producedValue(minutes, `casuistiek.${i}.strategie`) !== '' && (
                      <div>
                        <strong>Strategie:</strong> {field(`casuistiek.${i}.strategie`)}
                      </div>
                    )}
                    {points.length > 0 && (
                      <ol>
                        {points.map((p, k) => (
                          <li key={k}>{actionPointText(p)}</li>
                        ))}
                      </ol>
                    )}
                  </div>
                );
              })}
            </section>
          )}
          {(['attentionPoints', 'openQuestions'] as const).map(
            (key) =>
              sectionHasContent(minutes, key) && (
                <section key={key}>
                  <h3>{countedHeading(key === 'attentionPoints' ? 'Aandachtspunten' : 'Openstaande vragen', list(key).length)}</h3>
                  <ul>
                    {list(key).map((_x, i) => (
                      <li key={i}>{field(`${key}.${i}`)}</li>
                    ))}
                  </ul>
                </section>
              ),
          )}
        </div>
      ) : (
        !running && (
          <EmptyMinutes
            transcribed={Array.isArray(record.transcript) && record.transcript.length > 0}
            queued={queued}
            starting={starting}
            available={availability.available}
            readOnly={readOnly}
            onBattery={onBattery}
            onGenerate={props.onGenerate}
            onShowTranscript={props.onShowTranscript}
          />
        )
      )}
    </div>
  );
}

function EmptyMinutes(p: {
  transcribed: boolean;
  queued: boolean;
  starting: boolean;
  available: boolean;
  readOnly: boolean;
  onBattery: boolean;
  onGenerate: () => void;
  onShowTranscript: () => void;
}) {
  if (!p.transcribed)
    return (
      <div className="empty-state">
        <p>Genereer eerst een transcript om notulen te kunnen maken.</p>
        <button type="button" className="button button-secondary" onClick={p.onShowTranscript}>
          Ga naar Transcript
        </button>
      </div>
    );
  if (p.queued) return <p className="muted">In wachtrij — wordt automatisch verwerkt</p>;
  return (
    <div className="empty-state">
      <p>Nog geen notulen</p>
      <button type="button" className="button button-primary" disabled={!p.available || p.starting || p.readOnly} onClick={p.onGenerate}>
        {p.starting ? (
          <>
            <span className="spinner" aria-hidden="true" />
            Bezig...
          </>
        ) : (
          'Notulen genereren'
        )}
      </button>
      {p.onBattery && <p className="muted">{batteryHint('summarizing')}</p>}
    </div>
  );
}

interface FieldProps {
  path: string;
  produced: string;
  corrected: string | undefined;
  readOnly: boolean;
  single?: boolean;
  placeholder?: string;
  empty?: ReactNode;
  onCommit: (path: string, text: string) => void;
  onCommitLater: (path: string, text: string) => void;
  onCancel: () => void;
  onRevert: (path: string) => void;
}

function EditableField(p: FieldProps) {
  const [open, setOpen] = useState(false);
  const [draft, setDraft] = useState('');
  const escaped = useRef(false);
  const value = p.corrected ?? p.produced;
  useEffect(() => {
    if (p.readOnly) setOpen(false);
  }, [p.readOnly]);

  const start = () => {
    if (p.readOnly) return;
    escaped.current = false;
    setDraft(value);
    setOpen(true);
  };
  const done = () => {
    setOpen(false);
    p.onCommit(p.path, draft);
  };
  const cancel = () => {
    escaped.current = true;
    p.onCancel();
    setOpen(false);
  };
  // Commits on the field's own key (Enter; Ctrl+Enter in a text area), cancels on Escape.
  const keys = (commits: (e: React.KeyboardEvent) => boolean) => (e: React.KeyboardEvent) => {
    if (commits(e)) {
      e.preventDefault();
      escaped.current = true;
      done();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      cancel();
    }
  };
  const blur = () => {
    if (escaped.current) return;
    p.onCommitLater(p.path, draft);
    setOpen(false);
  };

  if (open) {
    return p.single ? (
      <input
        type="text"
        autoFocus
        aria-label={p.placeholder ?? 'Veld bewerken'}
        placeholder={p.placeholder}
        value={draft}
        data-path={p.path}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={keys((e) => e.key === 'Enter')}
        onBlur={blur}
      />
    ) : (
      <textarea
        autoFocus
        aria-label="Tekst bewerken"
        value={draft}
        data-path={p.path}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={keys((e) => e.key === 'Enter' && e.ctrlKey)}
        onBlur={blur}
        style={{ width: '100%', minHeight: 80, font: 'inherit' }}
      />
    );
  }
  return (
    <span
      className="minutes-field"
      data-path={p.path}
      style={{ display: 'inline-flex', gap: 6, alignItems: 'baseline', background: p.corrected !== undefined ? 'var(--success-50)' : undefined, borderRadius: 4 }}
    >
      <span
        role="button"
        tabIndex={p.readOnly ? -1 : 0}
        title="Klik of Enter om te bewerken"
        onClick={start}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            start();
          }
        }}
        style={{ whiteSpace: 'pre-wrap', cursor: p.readOnly ? 'default' : 'text' }}
      >
        {value === '' && p.empty ? p.empty : value}
      </span>
      {p.corrected !== undefined && (
        <button type="button" className="button button-icon" title={`Origineel (AI): ${p.produced}`} aria-label={`Origineel (AI): ${p.produced}`} disabled={p.readOnly} onClick={() => p.onRevert(p.path)}>
          <Icon name="edit" size={14} />
        </button>
      )}
    </span>
  );
}
