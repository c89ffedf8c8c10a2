// One meeting: header with name and actions, the tabs "Transcript" and "Notulen", and the side column
// with speakers and metadata. It owns renaming, export and the deletions.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { isAuthExpiredError } from '../auth/client';
import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { chunksAudioMs, formatDuration, getConversation, getSessionChunks, shownName, updateConversationName, type Conversation } from '../storage/records';
import { deleteConversation, deleteConversationAudio, RETENTION_KEY } from '../storage/retention';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { readKey } from '../ui/localStore';
import { useDismiss, within } from '../ui/useDismiss';
import { participantCircles, retentionLine, wavSizeLabel } from './details';
import { ExportDialog } from './ExportDialog';
import {
  AudioPlayerSlot,
  ExportAudioGroup,
  ProcessingBanner,
  TranscriptProcessingState,
  useMeetingProcessing,
  type MeetingProcessing,
} from './processing';
import { sessionStore } from './sessionStore';
import { SpeakerPanel, HELP_EVENT_SECTION } from './SpeakerPanel';
import { SummaryPanel } from './SummaryPanel';
import { TranscriptToolbar } from './TranscriptToolbar';
import { presentSpeakers, TranscriptView, type TranscriptHandle } from './TranscriptView';
import { useSessionStore } from './useSessionStore';
import { Icon } from '../ui/icons';
import { NoticeBanner } from '../ui/NoticeBanner';
import { lostAudioText } from '../recording/StorageFullNotice';

const TAG = 'ConversationDetail';
type Tab = 'transcript' | 'summary';
const TABS: Array<[Tab, string]> = [
  ['transcript', 'Transcript'],
  ['summary', 'Notulen'],
];

export interface ConversationScreenProps {
  sessionId: string;
  onBack: () => void;
  onRenamed?: (id: string, name: string) => void;
  onDeleted?: (id: string) => void;
  /** Opens the help centre at an article. */
  onHelp?: (article: string) => void;
}

type Loaded = { kind: 'loading' } | { kind: 'missing'; reason: string } | { kind: 'ready'; conversation: Conversation };

export function ConversationScreen({ sessionId, onBack, onRenamed, onDeleted, onHelp }: ConversationScreenProps) {
  const [loaded, setLoaded] = useState<Loaded>({ kind: 'loading' });
  const [tab, setTab] = useState<Tab>('transcript');
  const [filter, setFilter] = useState<Set<number> | null>(null);
  const [query, setQuery] = useState('');
  const [activeMatch, setActiveMatch] = useState(0);
  const [matchCount, setMatchCount] = useState(0);
  // The transcript's visible span in seconds: where play starts and when playback scrolls the transcript on.
  const [visibleRange, setVisibleRange] = useState<{ start: number; end: number } | null>(null);
  const [dialog, setDialog] = useState<null | 'export' | 'delete-audio' | 'delete-meeting'>(null);
  const storeState = useSessionStore();
  const transcriptRef = useRef<TranscriptHandle>(null);

  const reload = useCallback(async () => {
    try {
      const conversation = await getConversation(sessionId);
      setLoaded(
        conversation
          ? { kind: 'ready', conversation }
          : { kind: 'missing', reason: 'Dit gesprek is niet meer beschikbaar. Het is mogelijk verwijderd.' },
      );
    } catch (error) {
      logger.error(TAG, 'Failed to load conversation', { error: errorText(error) });
      setLoaded({ kind: 'missing', reason: 'Fout bij laden van gesprek' });
    }
  }, [sessionId]);

  useEffect(() => {
    setLoaded({ kind: 'loading' });
    void reload();
  }, [reload]);

  const conversation = loaded.kind === 'ready' ? loaded.conversation : null;
  const processing = useMeetingProcessing({ sessionId, conversation, reload: () => void reload() });
  const readOnly = processing.phase !== 'idle';
  const transcribed = conversation?.status.transcribed === true;
  const diarized = conversation?.status.diarized === true;

  // The transcript store follows the meeting; leaving the screen resets it.
  useEffect(() => {
    if (transcribed) void sessionStore.loadSession(sessionId);
  }, [sessionId, transcribed, diarized]);
  useEffect(() => () => sessionStore.reset(), [sessionId]);

  // Every change of the working copy tells lists and the minutes tab.
  const seen = useRef<{ id: string; lastUpdate: number | undefined } | null>(null);
  const copy = storeState.session;
  useEffect(() => {
    if (!copy || copy.sessionId !== sessionId) return;
    if (seen.current?.id !== copy.sessionId) {
      seen.current = { id: copy.sessionId, lastUpdate: copy.lastUpdate };
      return;
    }
    if (seen.current.lastUpdate === copy.lastUpdate) return;
    seen.current.lastUpdate = copy.lastUpdate;
    window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId } }));
  }, [copy, sessionId]);

  const rename = async (name: string) => {
    if (!conversation) return;
    try {
      await updateConversationName(sessionId, name);
      setLoaded({ kind: 'ready', conversation: { ...conversation, name: shownName(name) } });
      onRenamed?.(sessionId, name);
    } catch (error) {
      logger.error(TAG, 'Failed to update name', { error: errorText(error) });
    }
  };

  const deleteMeeting = async () => {
    try {
      try {
        await invoke('force_clear_pipeline', { sessionId });
      } catch (error) {
        if (isAuthExpiredError(error)) return;
      }
      await deleteConversation(sessionId);
      setDialog(null);
      onDeleted?.(sessionId);
      onBack();
    } catch (error) {
      logger.error(TAG, 'Failed to delete conversation', { error: errorText(error) });
    }
  };

  const deleteAudio = async () => {
    try {
      await deleteConversationAudio(sessionId);
      await reload();
      setDialog(null);
    } catch (error) {
      logger.error(TAG, 'Failed to delete', { error: errorText(error) });
    }
  };

  const speakers = useMemo(() => presentSpeakers(copy?.transcript ?? []), [copy?.transcript]);

  // Each state is a section of its own (its key): were the loaded screen to
  // take over the placeholders' elements, the window's engine would keep their
  // pulse running on the columns, which then grow, fade and scroll sideways.
  if (loaded.kind === 'loading')
    return (
      <section key="loading" className="conversation-screen" aria-busy="true" style={{ padding: 24 }}>
        <div className="placeholder-row" style={{ height: 32, width: 240 }} />
        <div className="placeholder-row" style={{ height: 320, marginTop: 16 }} />
      </section>
    );
  if (loaded.kind === 'missing')
    return (
      <section key="missing" className="conversation-screen" style={{ padding: 24 }}>
        <h1>Gesprek niet beschikbaar</h1>
        <p>{loaded.reason}</p>
        <button type="button" className="button button-primary" onClick={onBack}>
          Terug naar overzicht
        </button>
      </section>
    );

  const c = loaded.conversation;
  const audioStored = !c.audioDeletedAt && !c.importedWithoutAudio && !c.lostAudio?.all;
  const speakerMap = copy?.sessionId === sessionId ? copy.speakerMap : c.speakerMap;
  const showToolbar = tab === 'transcript' && transcribed && processing.stage !== 'transcribing' && processing.stage !== 'diarizing';

  const stepMatch = (delta: 1 | -1) => {
    if (matchCount === 0) return;
    setActiveMatch((activeMatch + delta + matchCount) % matchCount);
  };

  return (
    <section key="conversation" className="conversation-screen" data-session-id={sessionId} style={{ display: 'flex', flexDirection: 'column', gap: 16, padding: 16 }}>
      <ScreenHeader
        conversation={c}
        processing={processing}
        audioStored={audioStored}
        onBack={onBack}
        onRename={(name) => void rename(name)}
        onExport={() => setDialog('export')}
        onDeleteAudio={() => setDialog('delete-audio')}
        onDeleteMeeting={() => setDialog('delete-meeting')}
      />
      {c.lostAudio && <NoticeBanner severity="danger" politeness="polite" text={lostAudioText(c.lostAudio)} />}
      <div className="conversation-columns">
        <div className="conversation-main" style={{ display: 'flex', flexDirection: 'column', gap: 12, minWidth: 0 }}>
          {audioStored && (
            <AudioPlayerSlot
              // The player reads the audio when it mounts: audio that lands
              // later (a recording's late last chunk) changes the meeting's
              // length, and the player reads it anew.
              key={c.duration}
              sessionId={sessionId}
              onTime={(t) => transcriptRef.current?.scrollToTime(t)}
              visibleRange={visibleRange ? [visibleRange.start, visibleRange.end] : null}
              onTranscriptTab={tab === 'transcript'}
            />
          )}
          <ProcessingBanner sessionId={sessionId} processing={processing} tab={tab === 'summary' ? 'minutes' : 'transcript'} />
          <Tabs tab={tab} onTab={setTab} />
          <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} className="card" style={{ padding: 16 }}>
            {tab === 'transcript' ? (
              <>
                {showToolbar && (
                  <TranscriptToolbar
                    speakers={speakers}
                    speakerMap={speakerMap}
                    filter={filter}
                    onFilter={setFilter}
                    onQuery={(q) => {
                      setQuery(q);
                      setActiveMatch(0);
                    }}
                    matchCount={matchCount}
                    activeMatch={activeMatch}
                    onStep={stepMatch}
                  />
                )}
                <TranscriptPane
                  transcribed={transcribed}
                  processing={processing}
                  error={storeState.error}
                  ready={copy?.sessionId === sessionId}
                >
                  <TranscriptView
                    ref={transcriptRef}
                    readOnly={readOnly}
                    onRangeChange={setVisibleRange}
                    filter={filter}
                    query={query}
                    activeMatch={activeMatch}
                    onMatchCount={(n) => {
                      setMatchCount(n);
                      setActiveMatch((a) => (n === 0 ? 0 : Math.min(a, n - 1)));
                    }}
                  />
                </TranscriptPane>
              </>
            ) : (
              <SummaryPanel
                sessionId={sessionId}
                generating={processing.phase !== 'idle' && processing.stage === 'summarizing'}
                startCheck={processing.startCheck}
                error={processing.error ?? c.status.transcriptionError ?? null}
                readOnly={readOnly}
                onBattery={processing.onBattery}
                queued={processing.queued}
                onGenerate={() => processing.generateMinutes(false)}
                onRegenerate={() => processing.generateMinutes(true)}
                onRetry={processing.retry}
                onShowTranscript={() => setTab('transcript')}
              />
            )}
          </div>
        </div>
        <aside aria-label="Sprekers en metadata" className="conversation-side">
          {tab === 'transcript' && speakerMap && Object.keys(speakerMap).length > 0 && copy?.sessionId === sessionId && (
            <SpeakerPanel
              readOnly={readOnly}
              onRedetect={processing.redetectSpeakers}
              onHelp={() => onHelp?.(HELP_EVENT_SECTION)}
              onMerged={() => {
                void sessionStore.loadSession(sessionId);
                void reload();
              }}
            />
          )}
          <MetadataPanel conversation={c} processing={processing} audioStored={audioStored} speakerMap={speakerMap} />
        </aside>
      </div>
      {dialog === 'export' && (
        <ExportDialog
          sessionId={sessionId}
          transcribed={transcribed}
          hasMinutes={c.status.summarized}
          onClose={() => setDialog(null)}
          audio={audioStored ? (hold) => <ExportAudioGroup sessionId={sessionId} {...hold} /> : undefined}
        />
      )}
      {dialog === 'delete-audio' &&
        (transcribed || c.transcript.length > 0 ? (
          <ConfirmDialog
            title="Audio verwijderen?"
            text="Het transcript en de notulen blijven beschikbaar. Deze actie kan niet ongedaan worden gemaakt."
            confirm="Audio verwijderen"
            onConfirm={deleteAudio}
            onClose={() => setDialog(null)}
          />
        ) : (
          <ConfirmDialog
            title="Gesprek verwijderen?"
            text="Er is nog geen transcript gemaakt. Als u nu de audio verwijdert, wordt het hele gesprek definitief verwijderd."
            confirm="Gesprek verwijderen"
            onConfirm={deleteMeeting}
            onClose={() => setDialog(null)}
          />
        ))}
      {dialog === 'delete-meeting' && (
        <ConfirmDialog
          title="Gesprek verwijderen?"
          text="Dit verwijdert de opname en alle gegevens van dit gesprek definitief."
          confirm="Gesprek verwijderen"
          onConfirm={deleteMeeting}
          onClose={() => setDialog(null)}
        />
      )}
    </section>
  );
}

function TranscriptPane({
  transcribed,
  processing,
  error,
  ready,
  children,
}: {
  transcribed: boolean;
  processing: MeetingProcessing;
  error: string | null;
  ready: boolean;
  children: ReactNode;
}) {
  const state = <TranscriptProcessingState processing={processing} transcribed={transcribed} />;
  if (!transcribed || processing.stage === 'transcribing' || processing.queued) return state;
  if (error)
    return (
      <p role="alert" style={{ color: 'var(--danger-600)' }}>
        {error}
      </p>
    );
  if (!ready) return <p className="muted">Transcript wordt geladen...</p>;
  return <>{children}</>;
}

function Tabs({ tab, onTab }: { tab: Tab; onTab: (t: Tab) => void }) {
  const refs = useRef<Record<Tab, HTMLButtonElement | null>>({ transcript: null, summary: null });
  const move = (to: number) => {
    const next = TABS[(to + TABS.length) % TABS.length][0];
    onTab(next);
    refs.current[next]?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    const at = TABS.findIndex(([t]) => t === tab);
    const keys: Record<string, number> = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: TABS.length - 1 };
    if (!(e.key in keys)) return;
    e.preventDefault();
    move(keys[e.key]);
  };
  return (
    <div role="tablist" aria-label="Weergave" style={{ display: 'flex', gap: 4 }} onKeyDown={onKey}>
      {TABS.map(([t, label]) => (
        <button
          key={t}
          ref={(el) => {
            refs.current[t] = el;
          }}
          type="button"
          role="tab"
          id={`tab-${t}`}
          aria-controls={`panel-${t}`}
          aria-selected={tab === t}
          tabIndex={tab === t ? 0 : -1}
          className={tab === t ? 'tab tab-active' : 'tab'}
          onClick={() => onTab(t)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

function ScreenHeader({
  conversation,
  processing,
  audioStored,
  onBack,
  onRename,
  onExport,
  onDeleteAudio,
  onDeleteMeeting,
}: {
  conversation: Conversation;
  processing: MeetingProcessing;
  audioStored: boolean;
  onBack: () => void;
  onRename: (name: string) => void;
  onExport: () => void;
  onDeleteAudio: () => void;
  onDeleteMeeting: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(conversation.name);
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const escaped = useRef(false);
  const idle = processing.phase === 'idle';
  const transcribed = conversation.status.transcribed;
  const summarized = conversation.status.summarized;

  useDismiss(menu, within(menuRef), () => setMenu(false), false);

  const save = () => {
    if (escaped.current) return;
    setEditing(false);
    if (draft !== conversation.name) onRename(draft);
  };
  const pick = (run: () => void) => () => {
    setMenu(false);
    run();
  };

  return (
    <header style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
      <button type="button" className="button button-link" onClick={onBack}>
        <Icon name="back" size={16} />
        Gesprekken
      </button>
      {editing ? (
        <input
          type="text"
          autoFocus
          aria-label="Naam van het gesprek"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              save();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              escaped.current = true;
              setDraft(conversation.name);
              setEditing(false);
            }
          }}
          onBlur={save}
          style={{ fontSize: 20, fontWeight: 600, flex: 1 }}
        />
      ) : (
        <button
          type="button"
          className="conversation-title"
          onClick={() => {
            escaped.current = false;
            setDraft(conversation.name);
            setEditing(true);
          }}
          style={{ fontSize: 20, fontWeight: 600, background: 'none', border: 'none', cursor: 'pointer', flex: 1, textAlign: 'left', padding: 0 }}
        >
          <h1 style={{ display: 'inline', fontSize: 'inherit', margin: 0 }}>{conversation.name}</h1> <Icon name="edit" size={16} color="var(--text-secondary)" />
        </button>
      )}
      <button type="button" className="button button-primary" onClick={onExport}>
        Exporteren
      </button>
      <div ref={menuRef} style={{ position: 'relative' }}>
        <button type="button" className="button button-secondary" aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          Meer acties
        </button>
        {menu && (
          <div
            role="menu"
            className="menu"
            style={{ position: 'absolute', right: 0, top: '100%', zIndex: 20, background: 'var(--surface-base, #fff)', boxShadow: 'var(--shadow-xl)', borderRadius: 8, padding: 4, minWidth: 240, display: 'flex', flexDirection: 'column' }}
          >
            {transcribed && (
              <button type="button" role="menuitem" disabled={!idle} onClick={pick(processing.regenerateTranscript)}>
                Transcript opnieuw genereren
              </button>
            )}
            {summarized && (
              <button type="button" role="menuitem" disabled={!idle} onClick={pick(() => processing.generateMinutes(true))}>
                Notulen opnieuw genereren
              </button>
            )}
            {(transcribed || summarized) && <hr role="separator" style={{ width: '100%' }} />}
            <button type="button" role="menuitem" disabled={!audioStored || !idle} onClick={pick(onDeleteAudio)}>
              Audio verwijderen
            </button>
            <button type="button" role="menuitem" disabled={!idle} onClick={pick(onDeleteMeeting)}>
              Gesprek verwijderen
            </button>
          </div>
        )}
      </div>
    </header>
  );
}

function MetadataPanel({
  conversation,
  processing,
  audioStored,
  speakerMap,
}: {
  conversation: Conversation;
  processing: MeetingProcessing;
  audioStored: boolean;
  speakerMap: Record<string, string> | undefined;
}) {
  // The stored audio's sample count and playing time; null without audio.
  const [audio, setAudio] = useState<{ samples: number; ms: number } | null>(null);
  useEffect(() => {
    if (!audioStored) {
      setAudio(null);
      return;
    }
    let alive = true;
    getSessionChunks(conversation.id)
      .then(
        (chunks) =>
          alive &&
          setAudio(chunks.length > 0 ? { samples: chunks.reduce((sum, ch) => sum + (Number(ch.samples) || 0), 0), ms: chunksAudioMs(chunks) } : null),
      )
      .catch(() => alive && setAudio(null));
    return () => {
      alive = false;
    };
  }, [conversation.id, audioStored]);

  const s = conversation.status;
  const running = processing.phase !== 'idle';
  const recordedAt = Date.parse(conversation.recordingDate);
  const retention = retentionLine({
    audioStored,
    importedWithoutAudio: conversation.importedWithoutAudio,
    audioLost: conversation.lostAudio?.all,
    recordedAt: Number.isFinite(recordedAt) && recordedAt !== 0 ? recordedAt : null,
    retentionDays: readKey(RETENTION_KEY),
    now: Date.now(),
  });
  const people = participantCircles(speakerMap);
  const steps: Array<[string, boolean, boolean]> = [
    ['Audio', audioStored, false],
    ['Transcript', s.transcribed, running && processing.stage === 'transcribing'],
    ['Sprekersherkenning', s.diarized, running && processing.stage === 'diarizing'],
    ['Notulen', s.summarized, running && processing.stage === 'summarizing'],
  ];
  const row = (label: string, value: ReactNode) => (
    <div style={{ display: 'flex', flexDirection: 'column' }}>
      <dt className="muted" style={{ fontSize: 12 }}>
        {label}
      </dt>
      <dd style={{ margin: 0 }}>{value}</dd>
    </div>
  );
  return (
    <section className="card metadata-panel" aria-labelledby="metadata-title" style={{ padding: 16 }}>
      <h3 id="metadata-title" style={{ marginTop: 0 }}>
        Metadata
      </h3>
      {(!(s.transcribed && s.summarized) || running) && (
        <div className="processing-steps" style={{ marginBottom: 12 }}>
          <div className="muted" style={{ fontSize: 12 }}>
            Verwerkingsstatus
          </div>
          <ul style={{ listStyle: 'none', padding: 0, margin: 0 }}>
            {steps.map(([label, done, active]) => (
              <li key={label} data-state={done ? 'done' : active ? 'active' : 'open'} style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                {done ? (
                  <Icon name="complete" size={16} color="var(--success-600)" />
                ) : active ? (
                  <Icon name="spinner" size={16} color="var(--primary-500)" style={{ animation: 'spin 1s linear infinite' }} />
                ) : (
                  <Icon name="circle-empty" size={16} color="var(--neutral-300)" />
                )}
                {label}
              </li>
            ))}
          </ul>
        </div>
      )}
      <dl style={{ display: 'flex', flexDirection: 'column', gap: 8, margin: 0 }}>
        {row('Opnamedatum', conversation.date)}
        {/* The player's length where the audio is there, so both say the same. */}
        {row('Duur', audio ? formatDuration(audio.ms) : conversation.duration)}
        {audioStored && audio && row('Bestandsgrootte', wavSizeLabel(audio.samples))}
        {retention !== null && row('Retentie', retention)}
      </dl>
      <div style={{ marginTop: 12 }}>
        <div className="muted" style={{ fontSize: 12 }}>
          {people.label}
        </div>
        <div className="participant-circles" style={{ display: 'flex', alignItems: 'center' }}>
          {people.circles.map((circle, i) => (
            <span
              key={i}
              className="participant-circle"
              title={circle.name}
              style={{
                width: 28,
                height: 28,
                borderRadius: 14,
                background: circle.colour,
                color: '#fff',
                display: 'grid',
                placeItems: 'center',
                fontSize: 11,
                fontWeight: 600,
                marginLeft: i === 0 ? 0 : -6,
                border: '2px solid var(--surface-base, #fff)',
              }}
            >
              {circle.initials}
            </span>
          ))}
          {people.more && (
            <span className="participant-more" style={{ marginLeft: 6 }}>
              {people.more}
            </span>
          )}
        </div>
      </div>
    </section>
  );
}

function ConfirmDialog({
  title,
  text,
  confirm,
  onConfirm,
  onClose,
}: {
  title: string;
  text: string;
  confirm: string;
  onConfirm: () => Promise<void>;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: () => !busy && onClose() });
  const run = async () => {
    setBusy(true);
    try {
      await onConfirm();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="dialog-overlay" style={overlayStyle} onMouseDown={(e) => e.target === e.currentTarget && !busy && onClose()}>
      <div ref={ref} role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" aria-describedby="confirm-text" className="dialog" style={dialogStyle}>
        <h2 id="confirm-title">{title}</h2>
        <p id="confirm-text">{text}</p>
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" className="button button-secondary" disabled={busy} onClick={onClose}>
            Annuleren
          </button>
          <button type="button" className="button button-danger" disabled={busy} onClick={() => void run()}>
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
