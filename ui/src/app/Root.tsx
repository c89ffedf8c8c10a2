// The page's root: shows the full-window state the start-up decided and
// hands each screen its callbacks.

import { useEffect, useSyncExternalStore } from 'react';

import { AUTH_EXPIRED_EVENT } from '../auth/client';
import { abandonBackupImportOnce } from '../backup/client';
import { UnlockScreen } from '../auth/UnlockScreen';
import { MODELS_DOWNLOAD_REQUESTED } from '../models/integrity';
import { ModelUpdate } from '../models/ModelUpdate';
import { StartupUpdateNotice } from '../update/StartupUpdateDialog';
import { runStartupUpdateCheck } from '../update/updateCheck';
import { CloseQuestion } from './CloseQuestion';
import { ErrorBoundary } from './ErrorBoundary';
import { Frame } from './Frame';
import { LockedDataDialog } from './LockedDataDialog';
import { Startup } from './startup';
import { InterruptedDialog } from '../dashboard/InterruptedDialog';
import { RecoveryDialog } from '../recording/RecoveryDialog';
import { SetupWizard } from '../setup/SetupWizard';
import { Icon } from '../ui/icons';

// Once per page life, whatever mounts the root.
let pageLifeStarted = false;

export function Root({ startup }: { startup: Startup }) {
  const snap = useSyncExternalStore(startup.subscribe, startup.snapshot);

  useEffect(() => {
    const onExpired = () => startup.authExpired();
    window.addEventListener(AUTH_EXPIRED_EVENT, onExpired);
    if (!pageLifeStarted) {
      pageLifeStarted = true;
      // An import left by an earlier page load is dropped.
      void abandonBackupImportOnce();
      void startup.start();
    }
    return () => window.removeEventListener(AUTH_EXPIRED_EVENT, onExpired);
  }, [startup]);

  useEffect(() => {
    if (snap.state !== 'ready') return;
    const onRequest = () => void startup.modelsDownloadRequested();
    window.addEventListener(MODELS_DOWNLOAD_REQUESTED, onRequest);
    return () => window.removeEventListener(MODELS_DOWNLOAD_REQUESTED, onRequest);
  }, [snap.state, startup]);

  useEffect(() => {
    if (snap.state !== 'loading') document.getElementById('splash')?.remove();
    // Once per page life, the first time the main screen is reached.
    if (snap.state === 'ready') void runStartupUpdateCheck();
  }, [snap.state]);

  // The close question stands over every screen, a failed one included.
  return (
    <>
      <ErrorBoundary>{renderState()}</ErrorBoundary>
      <CloseQuestion />
    </>
  );

  function renderState() {
    switch (snap.state) {
      case 'loading':
        return (
          <main className="full-window full-window-centred">
            <div style={{ textAlign: 'center' }}>
              <div aria-hidden="true" style={{ marginBottom: 16, color: 'var(--primary-600)', animation: 'pulse 2s infinite' }}>
                <Icon name="microphone" size={40} />
              </div>
              <p style={{ fontSize: 'var(--text-body-size)', color: 'var(--text-secondary)' }}>Scribolant wordt geladen...</p>
            </div>
          </main>
        );
      case 'setup-required':
        return <SetupWizard onComplete={() => void startup.setupCompleted()} />;
      case 'unlock-required':
        return <UnlockScreen onUnlocked={() => startup.signedIn()} />;
      case 'model-update-required':
        if (!snap.modelRequest) return null;
        return (
          <ModelUpdate
            key={snap.modelRequest.key}
            downloadsNeeded={snap.modelRequest.downloadsNeeded}
            screenKind={snap.modelRequest.screenKind}
            totalBytes={snap.modelRequest.totalBytes}
            onComplete={() => void startup.modelUpdateCompleted()}
            onLater={() => void startup.modelUpdateLater()}
          />
        );
      case 'idb-locked':
        if (!snap.locked) return null;
        return (
          <LockedDataDialog
            reason={snap.locked.reason}
            detail={snap.locked.detail}
            onWipeConfirmed={() => startup.lockedWipeConfirmed()}
          />
        );
      case 'ready':
        return (
          <>
            <Frame />
            <StartupUpdateNotice
              deferred={snap.recoveryPending || snap.interrupted !== null || (snap.showRecovery && snap.incomplete.length > 0)}
            />
            {snap.interrupted && <InterruptedDialog offer={snap.interrupted} onClose={() => startup.dismissInterrupted()} />}
            {snap.showRecovery && snap.incomplete.length > 0 && (
              <RecoveryDialog
                recordings={snap.incomplete}
                onRecovered={(sessionId) => window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId } }))}
                onDismiss={() => startup.dismissRecovery()}
              />
            )}
          </>
        );
    }
  }
}
