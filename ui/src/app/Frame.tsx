// The main screen: side bar, banners, the page area and the dialogs and
// toast that every screen shares. The pages themselves plug in later; this
// fixes where control goes between them.

import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText, message } from '../lib/bridge';
import { logger } from '../lib/logger';
import { AUTH_EXPIRED_EVENT, logoutUser } from '../auth/client';
import { ModelsMissingBanner, useModelsMissing } from '../models/ModelUpdate';
import { getAllConversations, shownName, type Conversation } from '../storage/records';
import { removeKey } from '../ui/localStore';
import { showToast, ToastHost } from '../ui/toast';
import { ProcessingHost } from '../processing/ProcessingHost';
import { ConversationList, Dashboard } from '../dashboard/Dashboard';
import { ConversationScreen } from '../conversation/ConversationScreen';
import { FeedbackModal } from '../feedback/FeedbackModal';
import { SettingsScreen } from '../settings/SettingsScreen';
import { SystemInfoPanel } from '../setup/SystemInfoPanel';
import { HelpCenter } from '../help/HelpCenter';
import { openHelpArticle } from '../help/index';
import { NewRecordingDialog, NewRecordingForm } from '../intake/NewRecordingForm';
import { MicrophoneRow } from '../recording/MicrophoneRow';
import { RecordingScreen, type Finalize, type RecordingOutcome } from '../recording/RecordingScreen';
import { storeBlockResults, type BlockResults } from '../recording/blockTranscription';
import { StopRecordingDialog } from '../recording/StopRecordingDialog';
import { HeldAudioNotice } from '../recording/StorageFullNotice';
import { closeGuard } from './closeRequest';
import { Icon, type IconName } from '../ui/icons';
import { Logo } from '../ui/Logo';

export type Page = 'dashboard' | 'conversations' | 'settings' | 'help';
type View = 'main' | 'recording' | 'conversation-detail';

const OBSOLETE_KEYS = [
  'pipelineRtfHistory',
  'pipelineStageHistory',
  'pipelineRtf_v2',
  'pipelineRtf_v3',
  'pipelineRtf_v4',
  'pipelineRtf_v5',
];

export const NAVIGATE_EVENT = 'scribolant:navigate';
export const EMPTY_RECORDING_TOAST = 'Er is geen geluid opgenomen. Het lege gesprek is niet bewaard.';

export interface FrameProps {
  /** How a recording's stop waits for its time limits; a test drives it. */
  stopWait?: (ms: number) => Promise<void>;
}

export function Frame({ stopWait }: FrameProps = {}) {
  const [page, setPage] = useState<Page>('dashboard');
  const [view, setView] = useState<View>('main');
  const [section, setSection] = useState<string | null>(null);
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [loading, setLoading] = useState(true);
  const [openId, setOpenId] = useState<string | null>(null);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [newRecordingOpen, setNewRecordingOpen] = useState(false);
  const [recordingTitle, setRecordingTitle] = useState('');
  const [stopRequest, setStopRequest] = useState<{ id: string; finalize: Finalize } | null>(null);
  // One end per recording, whether the stop dialog or the close question asks for it.
  const finishing = useRef<Promise<RecordingOutcome> | null>(null);
  // Settles once the recording's late last chunk is in its meeting (or waiting for it ran out).
  const landedRef = useRef<() => Promise<void>>(() => Promise.resolve());
  const titleNow = useRef(recordingTitle);
  titleNow.current = recordingTitle;
  const modelsMissing = useModelsMissing();

  const loadList = useCallback(async () => {
    setLoading(true);
    try {
      setConversations(await getAllConversations());
    } catch (error) {
      logger.error('MainApp', 'Failed to load conversations', { error: errorText(error) });
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadList();
    for (const key of OBSOLETE_KEYS) removeKey(key);
    const onNavigate = (event: Event) => {
      const detail = (event as CustomEvent<{ page?: Page; section?: string }>).detail ?? {};
      if (detail.page) setPage(detail.page);
      setView('main');
      setOpenId(null);
      setSection(detail.section ?? null);
    };
    const onSessionUpdated = (event: Event) => {
      logger.debug('MainApp', 'Session updated', { sessionId: (event as CustomEvent).detail?.sessionId });
      void loadList();
    };
    window.addEventListener(NAVIGATE_EVENT, onNavigate);
    window.addEventListener('session-updated', onSessionUpdated);
    return () => {
      window.removeEventListener(NAVIGATE_EVENT, onNavigate);
      window.removeEventListener('session-updated', onSessionUpdated);
      closeGuard.setRecording(null);
    };
  }, [loadList]);

  const openPage = (next: Page) => {
    setPage(next);
    setSection(null);
    if (view === 'conversation-detail') {
      setView('main');
      setOpenId(null);
    }
  };

  const openConversation = (id: string) => {
    setOpenId(id);
    setView('conversation-detail');
  };

  // The meeting opens in the conversation view once its import is stored.
  function uploadComplete(id: string) {
    setNewRecordingOpen(false);
    void loadList();
    openConversation(id);
  }

  function startRecording(title: string) {
    finishing.current = null;
    setNewRecordingOpen(false);
    setRecordingTitle(title);
    setView('recording');
  }

  // Where a recording leads once it is over: its meeting, or the dashboard
  // when it left none.
  async function recordingEnded(id: string | null) {
    closeGuard.setRecording(null);
    setStopRequest(null);
    setView('main');
    if (id === null) {
      setOpenId(null);
      setPage('dashboard');
      await loadList();
      return;
    }
    await loadList();
    openConversation(id);
  }

  function finish(finalize: Finalize): Promise<RecordingOutcome> {
    finishing.current ??= finalize().catch((error: unknown) => {
      logger.error('MainApp', 'Failed to stop recording', { error: errorText(error) });
      return 'kept' as const;
    });
    return finishing.current;
  }

  // A stopped meeting's last chunk may still come from a worker that missed
  // the stop's limit: until it lands, a close request must not lose it.
  function guardLanding(id: string | null) {
    if (id !== null) closeGuard.awaitLanding(id, titleNow.current, landedRef.current());
  }

  // Ends the recording and leads on to its meeting; the id of the meeting it kept, or null.
  async function endRecording(id: string, finalize: Finalize): Promise<string | null> {
    const outcome = await finish(finalize);
    if (outcome === 'empty') showToast(EMPTY_RECORDING_TOAST, 4000);
    const kept = outcome === 'kept' ? id : null;
    guardLanding(kept);
    await recordingEnded(kept);
    return kept;
  }

  // What the close question does with a running recording: the stop, as
  // the stop dialog would end it, and then its meeting. The window closes
  // only once a last chunk the worker sends late has landed in it.
  function recordingStarted(
    id: string,
    finalize: Finalize,
    blockResults: () => BlockResults | undefined,
    landed: () => Promise<void>,
  ) {
    landedRef.current = landed;
    closeGuard.setRecording({
      sessionId: id,
      name: () => titleNow.current,
      stop: async () => {
        void storeBlockResults(id, blockResults());
        const kept = await endRecording(id, finalize);
        await landed();
        return kept;
      },
    });
  }

  if (view === 'recording')
    return (
      <>
        <RecordingScreen
          initialName={recordingTitle}
          onNameChange={setRecordingTitle}
          onStopRequested={(id, finalize, blockResults) => {
            void storeBlockResults(id, blockResults);
            setStopRequest({ id, finalize });
          }}
          onStarted={recordingStarted}
          stopWait={stopWait}
          onEnded={(id, blockResults) => {
            if (id !== null) void storeBlockResults(id, blockResults);
            guardLanding(id);
            void recordingEnded(id);
          }}
        />
        {stopRequest && (
          <StopRecordingDialog
            onCancel={() => setStopRequest(null)}
            onConfirm={async () => {
              await endRecording(stopRequest.id, stopRequest.finalize);
            }}
          />
        )}
        <ToastHost />
      </>
    );

  let content;
  if (view === 'conversation-detail' && openId)
    content = (
      <ConversationScreen
        key={openId}
        sessionId={openId}
        onBack={() => {
          setView('main');
          setOpenId(null);
        }}
        onRenamed={(id, name) =>
          setConversations((list) => list.map((c) => (c.id === id ? { ...c, name: shownName(name) } : c)))
        }
        onDeleted={(id) => setConversations((list) => list.filter((c) => c.id !== id))}
        // Its navigation event also closes the conversation view.
        onHelp={openHelpArticle}
      />
    );
  else if (page === 'dashboard')
    content = (
      <Dashboard
        conversations={conversations}
        loading={loading}
        onOpen={openConversation}
        onShowAll={() => openPage('conversations')}
        newRecording={<NewRecordingForm onStartRecording={startRecording} onUploadComplete={uploadComplete} />}
      />
    );
  else if (page === 'conversations')
    content = (
      <ConversationList
        conversations={conversations}
        loading={loading}
        onOpen={openConversation}
        onNewRecording={() => setNewRecordingOpen(true)}
      />
    );
  else if (page === 'help') content = <HelpCenter />;
  else content = <SettingsScreen section={section} slots={{ microphoneRow: <MicrophoneRow />, systemInfoPanel: <SystemInfoPanel /> }} />;

  return (
    <div className="app-frame" style={{ display: 'flex', flexDirection: 'column', height: '100%', padding: 12, gap: 12 }}>
      <a className="skip-link" href="#main-content">
        Naar hoofdinhoud
      </a>
      <HeldAudioNotice />
      <div style={{ width: 220 }}>
        <button type="button" onClick={() => openPage('dashboard')} style={{ background: 'none', border: 'none', padding: 0, cursor: 'pointer' }}>
          <Logo width={187} />
        </button>
      </div>
      <div style={{ display: 'flex', flex: 1, gap: 12, minHeight: 0 }}>
        {/* An open meeting belongs to the meetings, not to the page it was opened from. */}
        <Sidebar
          page={view === 'conversation-detail' ? 'conversations' : page}
          onOpen={openPage}
          onFeedback={() => setFeedbackOpen(true)}
        />
        <div style={{ display: 'flex', flexDirection: 'column', flex: 1, minWidth: 0 }}>
          <div className="banner-area">{modelsMissing && <ModelsMissingBanner />}</div>
          <main
            id="main-content"
            tabIndex={-1}
            aria-label="Hoofdinhoud"
            aria-busy={loading || undefined}
            data-meetings={conversations.length}
            style={{ flex: 1, overflow: 'auto' }}
          >
            {content}
          </main>
        </div>
      </div>
      {feedbackOpen && <FeedbackModal onClose={() => setFeedbackOpen(false)} />}
      {newRecordingOpen && (
        <NewRecordingDialog
          onStartRecording={startRecording}
          onUploadComplete={uploadComplete}
          onClose={() => setNewRecordingOpen(false)}
        />
      )}
      <ProcessingHost openConversation={openConversation} />
      <ToastHost />
    </div>
  );
}

const NAV: { page: Page; label: string; icon: IconName }[] = [
  { page: 'dashboard', label: 'Dashboard', icon: 'dashboard' },
  { page: 'conversations', label: 'Gesprekken', icon: 'conversations' },
  { page: 'settings', label: 'Instellingen', icon: 'settings' },
  { page: 'help', label: 'Helpcentrum', icon: 'help' },
];

export async function signOut(): Promise<void> {
  try {
    const { backendCleared } = await logoutUser();
    if (!backendCleared)
      await message(
        'De backend-sessie kon niet volledig worden gewist. Start de applicatie opnieuw om volledig uit te loggen.',
        { title: 'Waarschuwing', kind: 'warning' },
      ).catch(() => {});
  } catch (error) {
    logger.error('Sidebar', 'Logout failed, forcing frontend logout', { error: errorText(error) });
  }
  window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT));
}

function Sidebar({ page, onOpen, onFeedback }: { page: Page; onOpen: (page: Page) => void; onFeedback: () => void }) {
  const item = (active: boolean): React.CSSProperties => ({
    display: 'flex',
    alignItems: 'center',
    gap: 10,
    width: '100%',
    padding: '10px 12px',
    border: 'none',
    borderRadius: 'var(--radius-md)',
    background: active ? 'var(--primary-500)' : 'transparent',
    color: active ? '#fff' : '#b0b5bd',
    fontFamily: 'inherit',
    fontSize: 'inherit',
    fontWeight: active ? 600 : undefined,
    cursor: 'pointer',
    textAlign: 'left',
  });
  return (
    <aside
      aria-label="Zijbalk"
      className="sidebar"
      style={{
        width: 220,
        flex: 'none',
        background: 'var(--surface-dark)',
        borderRadius: 'var(--radius-xl)',
        boxShadow: 'var(--shadow-sidebar)',
        padding: 12,
        display: 'flex',
        flexDirection: 'column',
        gap: 4,
      }}
    >
      <nav aria-label="Hoofdnavigatie" style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
        {NAV.map((n) => (
          <button
            key={n.page}
            type="button"
            className="sidebar-item"
            aria-current={n.page === page ? 'page' : undefined}
            style={item(n.page === page)}
            onClick={() => onOpen(n.page)}
          >
            <Icon name={n.icon} />
            {n.label}
          </button>
        ))}
      </nav>
      <hr style={{ width: '100%', border: 'none', borderTop: '1px solid rgba(255,255,255,.12)' }} />
      <button type="button" className="sidebar-item" style={item(false)} onClick={onFeedback}>
        <Icon name="feedback" />
        Feedback geven
      </button>
      <button type="button" className="sidebar-item" style={item(false)} onClick={() => void signOut()}>
        <Icon name="sign-out" />
        Uitloggen
      </button>
    </aside>
  );
}
