// The start-up check of the models and the page-wide "models missing" flag.

import { invoke } from '../lib/bridge';
import { SETUP_COMPLETED_KEY } from '../setup/wizardSteps';
import { readKey } from '../ui/localStore';
import { decimalText } from '../ui/numbers';

export interface ModelDownloadNeeded {
  modelId: string;
  reason: string;
  filename: string;
  expectedSize: number;
}

export interface ModelIntegrityReport {
  downloadsNeeded: ModelDownloadNeeded[];
  obsoleteFiles: string[];
  screenKind: 'updated' | 'repair';
  totalBytes: number;
}

export const MODELS_DOWNLOAD_REQUESTED = 'models-download-requested';

export function checkModelIntegrity(): Promise<ModelIntegrityReport> {
  return invoke<ModelIntegrityReport>('check_model_integrity');
}

// Partials of unknown files go always; obsolete models only when nothing is
// missing. Neither is awaited, and failures do not matter here.
export function cleanupAfterIntegrityCheck(report: ModelIntegrityReport): void {
  invoke('cleanup_model_partials').catch(() => {});
  if ((report.downloadsNeeded ?? []).length === 0 && (report.obsoleteFiles ?? []).length > 0)
    invoke('cleanup_obsolete_models').catch(() => {});
}

export function formatModelSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1_000_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${decimalText(bytes / 1_000_000_000, 1)} GB`;
}

// ---- models missing -----------------------------------------------------------

let modelsMissing = false;
const subscribers = new Set<(missing: boolean) => void>();

export function isModelsMissing(): boolean {
  return modelsMissing;
}

export function setModelsMissing(missing: boolean): void {
  if (missing === modelsMissing) return;
  modelsMissing = missing;
  for (const s of [...subscribers]) s(missing);
}

export function subscribeModelsMissing(listener: (missing: boolean) => void): () => void {
  subscribers.add(listener);
  return () => {
    subscribers.delete(listener);
  };
}

export function requestModelsDownload(): void {
  window.dispatchEvent(new CustomEvent(MODELS_DOWNLOAD_REQUESTED));
}

export function canPostpone(): boolean {
  return readKey(SETUP_COMPLETED_KEY) !== null;
}

// ---- an in-app model check in progress ----------------------------------------

let checkInProgress = false;
const checkSubscribers = new Set<(running: boolean) => void>();

export function isModelCheckInProgress(): boolean {
  return checkInProgress;
}

export function setModelCheckInProgress(running: boolean): void {
  if (running === checkInProgress) return;
  checkInProgress = running;
  for (const s of [...checkSubscribers]) s(running);
}

export function subscribeModelCheck(listener: (running: boolean) => void): () => void {
  checkSubscribers.add(listener);
  return () => {
    checkSubscribers.delete(listener);
  };
}
