// The one backup operation of the page at a time (an export or an import),
// shared by the section's buttons, progress line and password dialog. Each
// operation owns a token; changes carrying another token (a late progress
// report of an ended operation) are dropped.

import { useSyncExternalStore } from 'react';

export type BackupPhase = 'idle' | 'exporting' | 'importing';
export type BackupStage = 'preparing' | 'sessions' | 'audio' | 'finishing' | 'done' | 'error';

export interface BackupProgress {
  stage: BackupStage;
  current: number;
  total: number;
  message: string;
}

export interface BackupOperationState {
  phase: BackupPhase;
  owningToken: number | null;
  progress: BackupProgress | null;
  message: string | null;
  cancelRequested: boolean;
  pickId: number | null;
}

const START: BackupOperationState = {
  phase: 'idle',
  owningToken: null,
  progress: null,
  message: null,
  cancelRequested: false,
  pickId: null,
};

export class BackupOperationStore {
  private state: BackupOperationState = START;
  private nextToken = 1;
  private readonly listeners = new Set<() => void>();

  getState = (): BackupOperationState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // The new operation's token, or null while another runs.
  begin(phase: Exclude<BackupPhase, 'idle'>): number | null {
    if (this.state.phase !== 'idle') return null;
    const token = this.nextToken++;
    this.set({ ...START, phase, owningToken: token });
    return token;
  }

  setProgress(token: number | null, progress: BackupProgress): void {
    if (this.owns(token)) this.set({ ...this.state, progress });
  }

  setPickId(token: number | null, pickId: number): void {
    if (this.owns(token)) this.set({ ...this.state, pickId });
  }

  requestCancel(token: number | null): void {
    if (this.owns(token)) this.set({ ...this.state, cancelRequested: true });
  }

  finish(token: number | null, message: string): void {
    if (this.owns(token)) this.set({ ...START, message });
  }

  reset(token: number | null): void {
    if (this.owns(token)) this.set(START);
  }

  private owns(token: number | null): boolean {
    return token !== null && token === this.state.owningToken;
  }

  private set(next: BackupOperationState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

export const backupOperations = new BackupOperationStore();

export function useBackupOperation(): BackupOperationState {
  return useSyncExternalStore(backupOperations.subscribe, backupOperations.getState);
}
