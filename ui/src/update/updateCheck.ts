// The page's side of the update check: the version record, the normalised
// outcome of `check_for_update`, the announcement text as blocks, and the
// one update-check store of a page life that the start-up dialog and the
// version section share.

import { useSyncExternalStore } from 'react';

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { readKey } from '../ui/localStore';

export const UPDATE_CHECK_KEY = 'updateCheckEnabled';
export const DOWNLOAD_URL = 'https://scribolant.nl/download';
// The web-view shell the page runs in, named in the hidden version details.
export const SHELL_PRODUCT = 'WebKitGTK';

export interface VersionInfo {
  version: string;
  buildType: string;
  shellVersion: string;
}

export const BUILD_LABELS: Record<string, string> = {
  development: 'Development',
  'internal-test': 'Internal Test Build',
  release: 'Release',
};

export function buildLabel(buildType: string): string {
  return BUILD_LABELS[buildType] ?? buildType;
}

export async function getVersionInfo(): Promise<VersionInfo> {
  const info = await invoke<{ version: string; build_type: string; shell_version: string }>('get_version_info');
  return { version: info.version, buildType: info.build_type, shellVersion: info.shell_version };
}

export type UpdateOutcome =
  | { status: 'update-available'; current: string; announced: string; text: string | null }
  | { status: 'up-to-date'; current: string }
  | { status: 'skipped' }
  | { status: 'failed' };

// Anything but a well-formed known answer counts as a failed check.
export function normaliseOutcome(answer: unknown): UpdateOutcome {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return { status: 'failed' };
  const a = answer as Record<string, unknown>;
  switch (a.status) {
    case 'update-available':
      if (typeof a.current === 'string' && typeof a.announced === 'string' && (a.text === null || typeof a.text === 'string'))
        return { status: 'update-available', current: a.current, announced: a.announced, text: a.text };
      return { status: 'failed' };
    case 'up-to-date':
      return typeof a.current === 'string' ? { status: 'up-to-date', current: a.current } : { status: 'failed' };
    case 'skipped':
      return { status: 'skipped' };
    default:
      return { status: 'failed' };
  }
}

export type CheckKind = 'startup' | 'manual';

// Never throws: a rejected call is a failed check.
export async function checkForUpdate(kind: CheckKind, enabled = true): Promise<UpdateOutcome> {
  const trigger = kind === 'startup' ? { kind: 'startup', enabled } : { kind: 'manual' };
  try {
    return normaliseOutcome(await invoke('check_for_update', { trigger }));
  } catch (error) {
    logger.warn('UpdateCheck', 'check_for_update failed', { error: errorText(error) });
    return { status: 'failed' };
  }
}

export type AnnouncementBlock = { kind: 'paragraph'; text: string } | { kind: 'list'; items: string[] };

export const DEFAULT_ANNOUNCEMENT = 'Deze versie bevat verbeteringen en oplossingen.';

export function parseAnnouncement(text: string | null): AnnouncementBlock[] {
  const blocks: AnnouncementBlock[] = [];
  let list: string[] | null = null;
  for (const raw of (text ?? '').split('\n')) {
    const line = raw.trim();
    if (line === '') {
      list = null;
    } else if (line.startsWith('-')) {
      const item = line.slice(1).trim();
      if (item === '') continue;
      if (!list) {
        list = [];
        blocks.push({ kind: 'list', items: list });
      }
      list.push(item);
    } else {
      list = null;
      blocks.push({ kind: 'paragraph', text: line });
    }
  }
  return blocks.length > 0 ? blocks : [{ kind: 'paragraph', text: DEFAULT_ANNOUNCEMENT }];
}

// An absent key counts as on.
export function startupCheckEnabled(): boolean {
  return readKey(UPDATE_CHECK_KEY) !== 'false';
}

export interface UpdateCheckState {
  startupOutcome: UpdateOutcome | null;
  manualPhase: 'idle' | 'checking' | 'done';
  manualOutcome: UpdateOutcome | null;
  startupDialogDismissed: boolean;
}

// One per page life, never reset: signing out and in again keeps the
// outcomes and does not run the start-up check again.
export class UpdateCheckStore {
  private state: UpdateCheckState = {
    startupOutcome: null,
    manualPhase: 'idle',
    manualOutcome: null,
    startupDialogDismissed: false,
  };
  private readonly listeners = new Set<() => void>();
  private startupRan = false;

  constructor(private readonly check: typeof checkForUpdate = checkForUpdate) {}

  snapshot = (): UpdateCheckState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<UpdateCheckState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  async runStartupUpdateCheck(): Promise<void> {
    if (this.startupRan) return;
    this.startupRan = true;
    if (!startupCheckEnabled()) return;
    this.set({ startupOutcome: await this.check('startup', true) });
  }

  async runManualUpdateCheck(): Promise<void> {
    if (this.state.manualPhase === 'checking') return;
    this.set({ manualPhase: 'checking' });
    const outcome = await this.check('manual');
    this.set({ manualPhase: 'done', manualOutcome: outcome });
  }

  dismissStartupUpdateNotice(): void {
    this.set({ startupDialogDismissed: true });
  }
}

export const updateCheckStore = new UpdateCheckStore();

export const runStartupUpdateCheck = () => updateCheckStore.runStartupUpdateCheck();

export function useUpdateCheck(store: UpdateCheckStore = updateCheckStore): UpdateCheckState {
  return useSyncExternalStore(store.subscribe, store.snapshot);
}
