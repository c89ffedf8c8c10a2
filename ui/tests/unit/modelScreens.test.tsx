// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { formatModelSize, setModelCheckInProgress, setModelsMissing, MODELS_DOWNLOAD_REQUESTED } from '../../src/models/integrity';
import { downloadErrorFromRejection, downloadErrorMessage, modelGateFor, type DownloadProgress } from '../../src/models/client';
import { modelApi, ModelUpdate, ModelsMissingDialog } from '../../src/models/ModelUpdate';
import { ModelSelection, needsCompactModel } from '../../src/models/ModelSelection';
import { fakeCore } from './fakeCore';

const real = { ...modelApi };

// A scripted core download: each call waits until the test settles it.
function scriptedDownloads() {
  const handlers = new Set<(p: DownloadProgress) => void>();
  const pending: { modelId: string; resolve: () => void; reject: (e: unknown) => void }[] = [];
  const started: string[] = [];
  let cancels = 0;
  modelApi.listenDownloadProgress = async (h) => {
    handlers.add(h);
    return () => handlers.delete(h);
  };
  modelApi.downloadModel = (modelId) =>
    new Promise<void>((resolve, reject) => {
      started.push(modelId);
      pending.push({ modelId, resolve, reject });
    });
  modelApi.cancelModelDownload = async () => {
    cancels++;
    for (const p of pending.splice(0)) p.reject({ category: 'cancelled' });
  };
  const emit = (modelId: string, status: DownloadProgress['status'], percentage: number) =>
    act(() => {
      for (const h of handlers) h({ modelId, status, percentage, bytesDownloaded: 0, totalBytes: 0, errorCategory: null });
    });
  const settle = async (how: 'ok' | unknown) => {
    const p = pending.shift()!;
    await act(async () => (how === 'ok' ? p.resolve() : p.reject(how)));
  };
  return { emit, settle, started, cancels: () => cancels, listeners: () => handlers.size };
}

const needed = [
  { modelId: 'whisper-large-v3', reason: 'missing', filename: 'w.bin', expectedSize: 574_041_195 },
  { modelId: 'qwen3-4b-instruct', reason: 'hash_mismatch', filename: 'q.gguf', expectedSize: 2_500_000_000 },
];

beforeEach(() => {
  setModelsMissing(false);
  setModelCheckInProgress(false);
});
afterEach(() => {
  cleanup();
  Object.assign(modelApi, real);
});

describe('texts', () => {
  it.each([
    [574_041_195, '574 MB'],
    [3_455_555_275, '3,5 GB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1,0 GB'],
    [0, '0 MB'],
    [-1, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
  ])('formatModelSize(%s) = "%s"', (bytes, text) => {
    expect(formatModelSize(bytes)).toBe(text);
  });

  it.each([
    [{ category: 'no_internet' }, 'wizard', 'Geen internetverbinding. Maak verbinding met internet en klik op Opnieuw.'],
    [{ category: 'no_internet' }, 'screen', 'Geen internetverbinding. U kunt uw vergaderingen wel bekijken en exporteren. Nieuwe opnames verwerken kan weer zodra de AI-modellen binnen zijn.'],
    [{ category: 'stalled' }, 'screen', 'Het downloaden is gestopt. Controleer uw internetverbinding en klik op Opnieuw. De download gaat verder waar hij was gebleven.'],
    [{ category: 'disk_full', neededBytes: 2_000_000_000, availableBytes: 500_000_000 }, 'screen', 'Er is niet genoeg ruimte op de schijf: nodig 2,0 GB, beschikbaar 500 MB. Maak ruimte vrij en klik op Opnieuw.'],
    [{ category: 'disk_full' }, 'screen', 'Er is niet genoeg ruimte op de schijf: nodig 0 MB, beschikbaar 0 MB. Maak ruimte vrij en klik op Opnieuw.'],
    [{ category: 'corrupt' }, 'wizard', 'Het gedownloade bestand is beschadigd. Klik op Opnieuw om het opnieuw te downloaden.'],
    ['netwerk weg', 'screen', 'Het downloaden is niet gelukt. Klik op Opnieuw. Lukt het dan nog niet, mail naar support@scribolant.nl.'],
    [{ category: 'weird' }, 'screen', 'Het downloaden is niet gelukt. Klik op Opnieuw. Lukt het dan nog niet, mail naar support@scribolant.nl.'],
  ] as const)('%j in the %s reads its text', (rejection, context, text) => {
    expect(downloadErrorMessage(downloadErrorFromRejection(rejection), context)).toBe(text);
  });

  it('the gate stops every start but recording while models are missing', () => {
    expect(['record', 'transcribe', 'summarize'].map(modelGateFor)).toEqual([undefined, undefined, undefined]);
    setModelsMissing(true);
    expect(['record', 'transcribe', 'summarize'].map(modelGateFor)).toEqual([undefined, 'models', 'models']);
  });
});

describe('update screen', () => {
  it('downloads by itself; a stall shows its text and "Opnieuw" resumes with the rows still missing', async () => {
    localStorage.setItem('setupCompleted', 'true');
    const core = scriptedDownloads();
    let completed = 0;
    render(<ModelUpdate downloadsNeeded={needed} screenKind="repair" totalBytes={3_074_041_195} onComplete={() => completed++} onLater={() => {}} />);
    expect(screen.getByText('AI-modellen herstellen')).toBeTruthy();
    expect(screen.getByText('Een of meer AI-modellen ontbreken of zijn beschadigd. Scribolant downloadt ze opnieuw (3,1 GB).')).toBeTruthy();
    await waitFor(() => expect(core.started).toEqual(['whisper-large-v3']));
    core.emit('whisper-large-v3', 'downloading', 40);
    expect(screen.getByText('40%')).toBeTruthy();
    expect(screen.getByText('Totale voortgang')).toBeTruthy();
    core.emit('whisper-large-v3', 'verifying', 100);
    expect(screen.getByText('Controleren...')).toBeTruthy();
    await core.settle('ok');
    await waitFor(() => expect(core.started).toEqual(['whisper-large-v3', 'qwen3-4b-instruct']));
    await core.settle({ category: 'stalled', neededBytes: null, availableBytes: null });
    expect(screen.getByRole('alert').textContent).toContain('Het downloaden is gestopt.');
    expect(screen.queryByText('Totale voortgang')).toBeNull();
    expect(core.listeners()).toBe(0);

    fireEvent.click(screen.getByText('Opnieuw'));
    await waitFor(() => expect(core.started).toEqual(['whisper-large-v3', 'qwen3-4b-instruct', 'qwen3-4b-instruct']));
    expect(screen.queryByRole('alert')).toBeNull();
    await core.settle('ok');
    expect(screen.queryByText('Later')).toBeNull();
    await waitFor(() => expect(completed).toBe(1), { timeout: 30_000 });
  });

  it.each([
    ['with setupCompleted', true, true],
    ['without setupCompleted', false, false],
  ])('"Later" %s', async (_name, setupDone, shown) => {
    if (setupDone) localStorage.setItem('setupCompleted', 'true');
    const core = scriptedDownloads();
    let later = 0;
    render(<ModelUpdate downloadsNeeded={needed.slice(0, 1)} screenKind="updated" totalBytes={574_041_195} onComplete={() => {}} onLater={() => later++} />);
    expect(screen.getByText('Deze versie gebruikt nieuwe AI-modellen. Die worden nu gedownload (574 MB).')).toBeTruthy();
    expect(screen.queryByText('Totale voortgang')).toBeNull();
    await waitFor(() => expect(core.started).toHaveLength(1));
    expect(!!screen.queryByText('Later')).toBe(shown);
    if (!shown) return;
    await act(async () => fireEvent.click(screen.getByText('Later')));
    await waitFor(() => expect(later).toBe(1));
    expect(core.cancels()).toBe(1);
    // A cancelled download ends the run without a message.
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('models missing dialog', () => {
  it('"Nu downloaden" asks for the download and waits, busy, while the check runs', async () => {
    let closed = 0;
    const onRequest = () => setModelCheckInProgress(true);
    window.addEventListener(MODELS_DOWNLOAD_REQUESTED, onRequest);
    try {
      render(<ModelsMissingDialog onClose={() => closed++} />);
      expect(screen.getByText('Voor deze functie heeft Scribolant nieuwe AI-modellen nodig. Maak verbinding met internet en klik op Nu downloaden.')).toBeTruthy();
      fireEvent.click(screen.getByText('Nu downloaden'));
      expect(closed).toBe(0);
      expect(screen.getByLabelText('Bezig met controleren')).toBeTruthy();
      act(() => setModelCheckInProgress(false));
      expect(closed).toBe(1);
    } finally {
      window.removeEventListener(MODELS_DOWNLOAD_REQUESTED, onRequest);
    }
  });
});

describe('model step', () => {
  it.each([
    ['the selection picks the compact model', { ram: 16, info: { selectedModel: 'qwen3-1.7b-instruct', selectedMode: 'CPU' } }, true],
    ['the selection picks the large model', { ram: 8, info: { selectedModel: 'qwen3-4b-instruct', selectedMode: 'GPU' } }, false],
    ['system info fails and RAM is 8', { ram: 8, info: null }, true],
    ['system info fails and RAM is 16', { ram: 16, info: null }, false],
    ['both fail', { ram: null, info: null }, false],
  ])('%s', async (_name, answers, compact) => {
    const call = (async (command: string) => {
      const value = command === 'get_system_ram_gb' ? answers.ram : answers.info;
      if (value === null) throw 'kapot';
      return value;
    }) as never;
    expect(await needsCompactModel(call)).toBe(compact);
  });

  it('opens complete when both models are present and hands on the chosen model', async () => {
    fakeCore
      .on('get_system_ram_gb', 8)
      .on('get_system_info', { selectedModel: 'qwen3-1.7b-instruct', selectedMode: 'CPU' })
      .on('get_model_file_status', (args: Record<string, unknown>) =>
        (args.modelIds as string[]).map((modelId) => ({ modelId, status: 'ok', expectedSize: 1_000_000_000 })),
      );
    let chosen = '';
    render(<ModelSelection onComplete={(id) => (chosen = id)} />);
    await waitFor(() => screen.getByText('Volgende'));
    expect(screen.getByText('Taalmodel Compact')).toBeTruthy();
    expect(screen.getAllByText('1,0 GB')).toHaveLength(2);
    // Nothing is left to download.
    expect(screen.queryByText(/Totale downloadgrootte/)).toBeNull();
    fireEvent.click(screen.getByText('Volgende'));
    expect(chosen).toBe('qwen3-1.7b-instruct');
  });

  it('the total download size counts only the models still missing', async () => {
    fakeCore
      .on('get_system_ram_gb', 32)
      .on('get_system_info', { selectedModel: 'qwen3-4b-instruct', selectedMode: 'CPU' })
      .on('get_model_file_status', (args: Record<string, unknown>) =>
        (args.modelIds as string[]).map((modelId) =>
          modelId === 'whisper-large-v3'
            ? { modelId, status: 'ok', expectedSize: 1_500_000_000 }
            : { modelId, status: 'missing', expectedSize: 2_500_000_000 },
        ),
      );
    render(<ModelSelection onComplete={() => {}} />);
    await waitFor(() => screen.getByText('Download & Installeer'));
    await waitFor(() => expect(screen.getByText(/Totale downloadgrootte/).textContent).toBe('Totale downloadgrootte 2,5 GB'));
  });
});
