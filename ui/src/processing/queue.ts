// The processing queue: a start while another meeting is processed becomes a
// request the user may queue; queued meetings start one after another, in the
// background, as each job ends. The queue lives in the page's memory only.

import { errorText, invoke as coreInvoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { isAuthExpiredError } from '../auth/client';
import { handOffSessionWav } from '../audio/wav';
import { isModelsMissing } from '../models/integrity';
import { recordingDateLabel } from '../storage/dates';
import { applyExpectedSpeakers, changeSession, getSession, type SessionRecord } from '../storage/records';
import { minutesSegments, redetectionSegments, type Invoke, type QueueRequestDetail } from './client';
import { DEFAULT_STAGES, processingStore, type ProcessingStore, type QueueItem } from './store';

const TAG = 'Pipeline';

export function queueQuestion(type: string): string {
  if (type === 'summarization')
    return 'Scribolant verwerkt één vergadering tegelijk voor de beste kwaliteit. Wilt u de notulen daarna automatisch genereren?';
  if (type === 'rediarize')
    return 'Scribolant verwerkt één vergadering tegelijk voor de beste kwaliteit. Wilt u de sprekersherkenning daarna automatisch herstarten?';
  return 'Scribolant verwerkt één vergadering tegelijk voor de beste kwaliteit. Wilt u deze vergadering daarna automatisch starten?';
}

export interface QueueDeps {
  store?: ProcessingStore;
  invoke?: Invoke;
  handOff?: (sessionId: string) => Promise<string>;
  toast: (text: string, durationMs: number, announcement?: string) => void;
  openConversation: (sessionId: string) => void;
}

function resolved(deps: QueueDeps) {
  return {
    store: deps.store ?? processingStore,
    invoke: deps.invoke ?? ((c: string, a?: Record<string, unknown>) => coreInvoke(c, a)),
    handOff: deps.handOff ?? ((id: string) => handOffSessionWav(id)),
  };
}

// "Voeg toe aan wachtrij" on a request.
export async function confirmQueueRequest(request: QueueRequestDetail, deps: QueueDeps): Promise<void> {
  const { store } = resolved(deps);
  if (isModelsMissing()) return;
  let record: SessionRecord | undefined;
  try {
    record = await getSession(request.sessionId);
  } catch {
    record = undefined;
  }
  if (record) {
    const hasTranscript = request.type === 'full_pipeline' && Array.isArray(record.transcript) && record.transcript.length > 0;
    const patch: Partial<SessionRecord> = {};
    if (request.customInstructions !== undefined) patch.customInstructions = request.customInstructions;
    if (request.summarySections !== undefined) Object.assign(patch, { summarySections: request.summarySections, summarySectionsExplicit: true });
    if (request.expectedSpeakers !== undefined && !hasTranscript) patch.expectedSpeakers = request.expectedSpeakers;
    if (Object.keys(patch).length > 0)
      record = await changeSession(request.sessionId, (r) => ({ ...r, ...patch, lastUpdate: Date.now() })).catch(() => record);
  }
  const item: QueueItem = {
    id: request.sessionId,
    name: request.sessionName,
    type: request.type,
    options: {
      customInstructions: request.customInstructions ?? record?.customInstructions,
      summarySections: request.summarySections ?? record?.summarySections,
      recordingDate: recordingDateLabel(record),
      expectedSpeakers: request.expectedSpeakers,
    },
  };
  if (store.get().phase === 'idle') {
    await startQueueItem(item, deps);
    return;
  }
  if (store.isQueued(item.id)) {
    deps.toast(`"${item.name}" staat al in de wachtrij.`, 5000, 'Deze vergadering staat al in de wachtrij.');
    return;
  }
  store.enqueue(item);
  deps.toast(`"${item.name}" is toegevoegd aan de wachtrij.`, 5000, 'Vergadering toegevoegd aan de wachtrij.');
}

async function onBattery(invoke: Invoke): Promise<boolean | null> {
  try {
    const answer = await invoke('is_on_battery');
    return typeof answer === 'boolean' ? answer : null;
  } catch {
    return null;
  }
}

// Starts a queued item; a failed start passes on to the next item at once.
export async function startQueueItem(first: QueueItem, deps: QueueDeps): Promise<void> {
  const { store, invoke, handOff } = resolved(deps);
  let item: QueueItem | undefined = first;
  while (item) {
    if (isModelsMissing()) {
      logger.warn(TAG, 'Dropping queued pipeline — AI models missing', { sessionId: item.id });
      store.removeFromQueue(item.id);
      return;
    }
    const mode = item.type === 'summarization' ? 'summarize' : 'transcribe';
    const stages = item.type === 'rediarize' ? (['diarizing'] as const) : DEFAULT_STAGES[mode];
    store.setActive(item.id, item.name, 0, null, true, mode, [...stages]);
    deps.toast(`Vergadering "${item.name}" wordt nu verwerkt.`, 5000, 'Vergadering wordt nu verwerkt.');
    try {
      const record = await getSession(item.id);
      if (!record) throw new Error(`Session not found: ${item.id}`);
      store.setActive(item.id, item.name, record.totalDuration ?? 0, await onBattery(invoke), true, mode, [...stages]);
      const wavPath = await handOff(item.id);
      const o = item.options;
      if (item.type === 'full_pipeline') {
        const latest = (await getSession(item.id)) ?? record;
        if (Array.isArray(latest.transcript) && latest.transcript.length > 0)
          await changeSession(item.id, (r) => ({ ...applyExpectedSpeakers(r, o.expectedSpeakers ?? null), lastUpdate: Date.now() }));
        await invoke('start_background_pipeline', {
          sessionId: item.id,
          wavPath,
          priority: 'background',
          customInstructions: o.customInstructions ?? null,
          summarySections: o.summarySections ?? null,
          recordingDate: o.recordingDate ?? null,
          existingSegments: null,
          whisperOffsetMs: null,
          bl6CompletionPct: null,
          bl6ChunkBoundaries: null,
          expectedSpeakers: o.expectedSpeakers ?? null,
        });
      } else {
        const transcript = Array.isArray(record.transcript) ? record.transcript : [];
        if (transcript.length === 0) throw new Error('Geen transcriptsegmenten gevonden.');
        const rediarize = item.type === 'rediarize';
        await invoke('continue_pipeline_summarization', {
          sessionId: item.id,
          wavPath,
          existingSegments: rediarize ? redetectionSegments(transcript, record.speakerMap) : minutesSegments(record),
          customInstructions: o.customInstructions ?? null,
          summarySections: o.summarySections ?? null,
          resumeStage: rediarize ? 'diarizing' : null,
          recordingDate: o.recordingDate ?? null,
          expectedSpeakers: rediarize ? (o.expectedSpeakers ?? null) : null,
          priority: 'background',
        });
      }
      store.setRunning();
      deps.openConversation(item.id);
      return;
    } catch (error) {
      logger.error(TAG, 'Failed to start queued pipeline', { sessionId: item.id, error: errorText(error) });
      isAuthExpiredError(error);
      store.setIdle();
      deps.toast(`Kon "${item.name}" niet starten vanuit de wachtrij.`, 5000, 'Een vergadering kon niet starten vanuit de wachtrij.');
      item = store.dequeue();
    }
  }
}
