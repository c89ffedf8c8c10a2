// The page's root state machine: which full-window state shows, the start-up
// sequence from a fresh load to the main screen, and the start tasks that
// run once per page life. Kept apart from React so the order of its steps
// can be driven and checked step by step.

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { hasCurrentUser, restorePersistentSession, setCurrentUser } from '../auth/client';
import {
  checkModelIntegrity,
  cleanupAfterIntegrityCheck,
  setModelCheckInProgress,
  setModelsMissing,
  type ModelDownloadNeeded,
  type ModelIntegrityReport,
} from '../models/integrity';
import { loadAndInstallKey, wipeMeetingDataAndRekey, type IdbLockedReason } from '../storage/bootstrap';
import { discardStagedTranscript, getIncompleteRecordings, getSession, noteLostAudio, type IncompleteRecording } from '../storage/records';
import { CONFIG_CACHE_KEY } from '../conversation/minutes';
import { checkInterrupted, type Checkpoint, type InterruptedOffer } from '../dashboard/dashboard';
import { cleanupExpiredSessions } from '../storage/retention';
import { retryPendingLogDeletions } from '../storage/sessionLogs';
import { SETUP_COMPLETED_KEY } from '../setup/wizardSteps';
import { readKey, removeKey, writeKey } from '../ui/localStore';
import { getVersionInfo, type VersionInfo } from '../update/updateCheck';

const TAG = 'App';

export type StartupState =
  | 'loading'
  | 'setup-required'
  | 'unlock-required'
  | 'model-update-required'
  | 'idb-locked'
  | 'ready';

export type Origin = 'boot' | 'in-app';

export interface ModelUpdateRequest {
  downloadsNeeded: ModelDownloadNeeded[];
  screenKind: 'updated' | 'repair';
  totalBytes: number;
  origin: Origin;
  key: number;
}

export interface LockedOutcome {
  reason: IdbLockedReason;
  detail?: string;
}

export interface RootSnapshot {
  state: StartupState;
  modelRequest: ModelUpdateRequest | null;
  locked: LockedOutcome | null;
  incomplete: IncompleteRecording[];
  showRecovery: boolean;
  interrupted: InterruptedOffer | null;
  recoveryPending: boolean;
}

export interface StartupEnv {
  reload: () => void;
  search: () => string;
  clearCaches: () => Promise<void>;
}

const OBSOLETE_PER_PAGE_KEYS = [SETUP_COMPLETED_KEY, CONFIG_CACHE_KEY];

// Deletes every Cache Storage cache and every service-worker registration
// where the engine has them; the page keeps nothing there.
export async function clearCachesAndWorkers(): Promise<void> {
  try {
    if (typeof caches !== 'undefined') for (const name of await caches.keys()) await caches.delete(name);
  } catch {
    // ignored
  }
  const unregisterAll = async () => {
    if (typeof navigator === 'undefined' || !navigator.serviceWorker) return;
    for (const registration of await navigator.serviceWorker.getRegistrations()) await registration.unregister();
  };
  try {
    await unregisterAll();
  } catch {
    // ignored
  }
  unregisterAll().catch(() => {});
}

export const defaultEnv: StartupEnv = {
  reload: () => window.location.reload(),
  search: () => window.location.search,
  clearCaches: clearCachesAndWorkers,
};

export class Startup {
  private snap: RootSnapshot = {
    state: 'loading',
    modelRequest: null,
    locked: null,
    incomplete: [],
    showRecovery: false,
    interrupted: null,
    recoveryPending: false,
  };
  private readonly listeners = new Set<() => void>();
  private started = false;
  private requestKey = 0;
  // The first run of the start tasks, up to showing the main screen.
  private firstEntry: Promise<void> | null = null;
  private inAppCheckRunning = false;

  constructor(private readonly env: StartupEnv = defaultEnv) {}

  snapshot = (): RootSnapshot => this.snap;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<RootSnapshot>): void {
    this.snap = { ...this.snap, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  // The start-up sequence; runs once per page life.
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      if (!(await this.checkVersion())) return;
      await this.env.clearCaches().catch(() => {});
      if (new URLSearchParams(this.env.search()).get('resetSetup') === '1')
        for (const key of OBSOLETE_PER_PAGE_KEYS) removeKey(key);
      if (readKey(SETUP_COMPLETED_KEY) === null) {
        this.set({ state: 'setup-required' });
        return;
      }
      try {
        const email = await restorePersistentSession();
        if (email) {
          setCurrentUser(email);
          logger.info(TAG, 'Persistent session restored');
        }
      } catch (error) {
        logger.warn(TAG, 'Failed to check persistent session', { error: errorText(error) });
      }
      if (!hasCurrentUser()) {
        this.set({ state: 'unlock-required' });
        return;
      }
      try {
        if ((await invoke<boolean>('check_auth_session')) !== true) {
          logger.info(TAG, 'Backend session expired — showing unlock screen');
          this.set({ state: 'unlock-required' });
          return;
        }
      } catch (error) {
        logger.warn(TAG, 'Failed to check backend session, requiring unlock', { error: errorText(error) });
        this.set({ state: 'unlock-required' });
        return;
      }
      if (await this.integrityCheck('boot', 'Model integrity check failed')) return;
      await this.continueAfterSignIn();
    } catch (error) {
      logger.error(TAG, 'Initialization error', { error: errorText(error) });
      this.set({ recoveryPending: false, state: 'unlock-required' });
    }
  }

  // false when the page reloads for a new version.
  private async checkVersion(): Promise<boolean> {
    let info: VersionInfo;
    try {
      info = await getVersionInfo();
    } catch {
      return true;
    }
    if (info.buildType === 'internal-test') logger.setInternalTestBuild(true);
    const seen = readKey('_appVersion');
    try {
      writeKey('_appVersion', info.version);
    } catch {
      // Without storage the version cannot be remembered; reloading would
      // then repeat forever, so the start goes on.
      return true;
    }
    if (seen !== null && seen !== info.version) {
      this.env.reload();
      return false;
    }
    return true;
  }

  // Each request gets a new key, so the update screen is built afresh.
  private request(report: ModelIntegrityReport, origin: Origin): ModelUpdateRequest {
    const { downloadsNeeded, screenKind, totalBytes } = report;
    return { downloadsNeeded, screenKind, totalBytes, origin, key: ++this.requestKey };
  }

  // Runs the integrity check; true when it showed the update screen.
  private async integrityCheck(origin: Origin, failure: string): Promise<boolean> {
    try {
      const report = await checkModelIntegrity();
      cleanupAfterIntegrityCheck(report);
      if ((report.downloadsNeeded ?? []).length > 0) {
        this.set({ state: 'model-update-required', modelRequest: this.request(report, origin) });
        return true;
      }
      if (origin === 'in-app') setModelsMissing(false);
      return false;
    } catch (error) {
      logger.warn(TAG, failure, { error: errorText(error) });
      return false;
    }
  }

  async continueAfterSignIn(): Promise<void> {
    let outcome;
    try {
      outcome = await loadAndInstallKey();
    } catch (error) {
      logger.error(TAG, 'IDB bootstrap failed', { error: errorText(error) });
      this.set({ state: 'idb-locked', locked: { reason: 'key-unprotect-failed', detail: errorText(error) } });
      return;
    }
    if (outcome.kind === 'locked') {
      logger.warn(TAG, 'IDB locked state', { reason: outcome.reason });
      this.set({ state: 'idb-locked', locked: { reason: outcome.reason, detail: outcome.detail } });
      return;
    }
    await this.enterMain();
  }

  // The wizard finished.
  async setupCompleted(): Promise<void> {
    let valid = false;
    try {
      valid = (await invoke<boolean>('check_auth_session')) === true && hasCurrentUser();
    } catch (error) {
      logger.warn(TAG, 'Session check after setup failed, falling back to unlock', { error: errorText(error) });
    }
    if (valid) await this.continueAfterSignIn();
    else this.set({ state: 'unlock-required' });
  }

  // The sign-in screen signed the user in.
  async signedIn(): Promise<void> {
    if (await this.integrityCheck('boot', 'Model integrity check failed')) return;
    await this.continueAfterSignIn();
  }

  async modelUpdateCompleted(): Promise<void> {
    const request = this.snap.modelRequest;
    const origin = request?.origin ?? 'boot';
    try {
      const report = await checkModelIntegrity();
      cleanupAfterIntegrityCheck(report);
      if ((report.downloadsNeeded ?? []).length > 0) {
        this.set({ modelRequest: this.request(report, origin) });
        return;
      }
      setModelsMissing(false);
    } catch (error) {
      logger.warn(TAG, 'Model integrity re-check failed', { error: errorText(error) });
    }
    await this.afterModelScreen(origin);
  }

  async modelUpdateLater(): Promise<void> {
    setModelsMissing(true);
    await this.afterModelScreen(this.snap.modelRequest?.origin ?? 'boot');
  }

  private async afterModelScreen(origin: Origin): Promise<void> {
    this.set({ modelRequest: null });
    if (origin === 'boot') await this.continueAfterSignIn();
    else this.set({ state: 'ready' });
  }

  async lockedWipeConfirmed(): Promise<void> {
    await wipeMeetingDataAndRekey();
    this.set({ locked: null });
    await this.enterMain();
  }

  authExpired(): void {
    logger.info(TAG, 'Auth session expired — redirecting to unlock screen');
    this.set({ state: 'unlock-required' });
  }

  // `models-download-requested` while the main screen shows.
  async modelsDownloadRequested(): Promise<void> {
    if (this.snap.state !== 'ready' || this.inAppCheckRunning) return;
    this.inAppCheckRunning = true;
    setModelCheckInProgress(true);
    try {
      await this.integrityCheck('in-app', 'Model integrity check failed');
    } finally {
      this.inAppCheckRunning = false;
      setModelCheckInProgress(false);
    }
  }

  dismissRecovery(): void {
    this.set({ showRecovery: false, incomplete: [] });
  }

  dismissInterrupted(): void {
    this.set({ interrupted: null });
  }

  // The first entry runs the start tasks; later ones wait for its first part
  // and then only show the main screen.
  async enterMain(): Promise<void> {
    if (this.firstEntry) {
      await this.firstEntry;
      this.set({ state: 'ready' });
      return;
    }
    let shown: () => void = () => {};
    this.firstEntry = new Promise<void>((resolve) => (shown = resolve));
    try {
      await retryPendingLogDeletions();
    } catch (error) {
      logger.warn(TAG, 'Pending log cleanup failed', { error: errorText(error) });
    }
    try {
      const deletedCount = await cleanupExpiredSessions();
      if (deletedCount > 0) logger.info(TAG, 'Retention cleanup complete', { deletedCount });
    } catch (error) {
      logger.error(TAG, 'Retention cleanup failed', { error: errorText(error) });
    }
    this.set({ recoveryPending: true, state: 'ready' });
    shown();
    try {
      // First what an earlier run lost: a meeting without any audio left is
      // not offered for recovery, but says what happened.
      await noteLostAudio();
      const incomplete = await getIncompleteRecordings();
      if (incomplete.length > 0) {
        logger.info(TAG, 'Found incomplete recordings', { count: incomplete.length });
        this.set({ incomplete, showRecovery: true });
      }
    } catch (error) {
      logger.error(TAG, 'Failed to check incomplete recordings', { error: errorText(error) });
    }
    const interrupted = await checkInterrupted({
      find: () => invoke<Checkpoint[]>('find_interrupted_pipelines'),
      read: getSession,
      clear: (sessionId) => invoke('clear_pipeline_checkpoint', { sessionId }),
      discardStaged: discardStagedTranscript,
      log: (level, text, data) => logger[level](TAG, text, data),
    });
    if (interrupted) this.set({ interrupted });
    this.set({ recoveryPending: false });
  }
}
