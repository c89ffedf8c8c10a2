// The page's client of the model commands and the `download-progress` event,
// the texts of download failures and the gate every processing start asks.

import { errorText, invoke, listen, type UnlistenFn } from '../lib/bridge';
import { logger } from '../lib/logger';
import { SUPPORT_ADDRESS } from '../auth/UnlockScreen';
import { formatModelSize, isModelsMissing } from './integrity';

export type DownloadStatus = 'starting' | 'downloading' | 'verifying' | 'complete' | 'error' | 'cancelled';
export type ErrorCategory = 'no_internet' | 'stalled' | 'disk_full' | 'corrupt' | 'other' | 'cancelled';

export interface DownloadProgress {
  modelId: string;
  bytesDownloaded: number;
  totalBytes: number;
  percentage: number;
  status: DownloadStatus;
  errorCategory: ErrorCategory | null;
}

export interface DownloadError {
  category: ErrorCategory;
  neededBytes: number | null;
  availableBytes: number | null;
}

const CATEGORIES: ErrorCategory[] = ['no_internet', 'stalled', 'disk_full', 'corrupt', 'other', 'cancelled'];

export function downloadErrorFromRejection(rejection: unknown): DownloadError {
  if (rejection && typeof rejection === 'object' && CATEGORIES.includes((rejection as DownloadError).category)) {
    const r = rejection as Record<string, unknown>;
    return {
      category: r.category as ErrorCategory,
      neededBytes: typeof r.neededBytes === 'number' ? r.neededBytes : null,
      availableBytes: typeof r.availableBytes === 'number' ? r.availableBytes : null,
    };
  }
  return { category: 'other', neededBytes: null, availableBytes: null };
}

export function downloadErrorMessage(error: DownloadError, context: 'wizard' | 'screen'): string {
  switch (error.category) {
    case 'no_internet':
      return context === 'wizard'
        ? 'Geen internetverbinding. Maak verbinding met internet en klik op Opnieuw.'
        : 'Geen internetverbinding. U kunt uw vergaderingen wel bekijken en exporteren. Nieuwe opnames verwerken kan weer zodra de AI-modellen binnen zijn.';
    case 'stalled':
      return 'Het downloaden is gestopt. Controleer uw internetverbinding en klik op Opnieuw. De download gaat verder waar hij was gebleven.';
    case 'disk_full':
      return `Er is niet genoeg ruimte op de schijf: nodig ${formatModelSize(error.neededBytes ?? 0)}, beschikbaar ${formatModelSize(error.availableBytes ?? 0)}. Maak ruimte vrij en klik op Opnieuw.`;
    case 'corrupt':
      return 'Het gedownloade bestand is beschadigd. Klik op Opnieuw om het opnieuw te downloaden.';
    default:
      return `Het downloaden is niet gelukt. Klik op Opnieuw. Lukt het dan nog niet, mail naar ${SUPPORT_ADDRESS}.`;
  }
}

export interface ModelDisplayInfo {
  friendlyName: string;
  description: string;
  technicalName: string;
  source: string;
}

const DISPLAY: Record<string, ModelDisplayInfo> = {
  'whisper-large-v3': {
    friendlyName: 'Spraakherkenning',
    description: 'Spraak naar tekst transcriptie',
    technicalName: 'Whisper Large v3 Turbo',
    source: 'Hugging Face',
  },
  'qwen3-4b-instruct': {
    friendlyName: 'Taalmodel Uitgebreid',
    description: 'Slimme notulen genereren',
    technicalName: 'Qwen3-4B Instruct',
    source: 'Hugging Face',
  },
  'qwen3-1.7b-instruct': {
    friendlyName: 'Taalmodel Compact',
    description: 'Slimme notulen genereren',
    technicalName: 'Qwen3-1.7B Instruct',
    source: 'Hugging Face',
  },
};

export function modelDisplayInfo(modelId: string): ModelDisplayInfo {
  return DISPLAY[modelId] ?? { friendlyName: modelId, description: '', technicalName: modelId, source: 'Onbekend' };
}

// ---- commands ---------------------------------------------------------------

export function getModelFileStatus(modelIds: string[]) {
  return invoke<{ modelId: string; status: string; expectedSize: number }[]>('get_model_file_status', { modelIds });
}

export async function downloadModel(modelId: string): Promise<void> {
  logger.info('ModelDownload', 'Starting download', { modelId });
  await invoke('download_model', { modelId });
  logger.info('ModelDownload', 'Download complete', { modelId });
}

export async function cancelModelDownload(): Promise<void> {
  try {
    await invoke('cancel_model_download');
  } catch (error) {
    logger.warn('ModelDownload', 'Cancel failed', { error: errorText(error) });
  }
}

export async function deleteModel(modelId: string): Promise<void> {
  logger.info('ModelDownload', 'Deleting model', { modelId });
  await invoke('delete_model', { modelId });
}

export async function getAllModelStatus() {
  try {
    return await invoke<{ modelId: string; filename: string; expectedSize: number; isDownloaded: boolean }[]>('get_all_model_status');
  } catch (error) {
    logger.error('ModelDownload', 'Failed to get model status', { error: errorText(error) });
    return [];
  }
}

export function listenDownloadProgress(handler: (progress: DownloadProgress) => void): Promise<UnlistenFn> {
  return listen<DownloadProgress>('download-progress', (e) => handler(e.payload));
}

// "models" when a start of `action` must show the models-missing dialog.
export function modelGateFor(action: 'record' | 'transcribe' | 'summarize' | string): 'models' | undefined {
  return isModelsMissing() && action !== 'record' ? 'models' : undefined;
}
