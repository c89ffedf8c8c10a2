// Dashboard and meeting list: status badges, the heading and the three figures.
import type { Conversation } from '../storage/records';

export type BadgeTone = 'warning' | 'success' | 'information' | 'danger' | 'neutral';

export interface Badge {
  label: string;
  tone: BadgeTone;
  className: string;
}

/** The first rule that applies gives the badge. */
export function statusBadge(status: Conversation['status']): Badge {
  if (status.transcribing) return { label: 'Bezig...', tone: 'warning', className: 'badge badge-processing' };
  if (status.summarized) return { label: 'Notulen klaar', tone: 'success', className: 'badge badge-summary-ready' };
  if (status.transcribed && status.diarized)
    return { label: 'Transcript klaar', tone: 'information', className: 'badge badge-transcript-ready' };
  if (status.transcribed && status.transcriptionError)
    return { label: 'Verwerking mislukt', tone: 'danger', className: 'badge badge-processing' };
  if (status.transcribed) return { label: 'Bezig...', tone: 'warning', className: 'badge badge-processing' };
  if (status.audioLost) return { label: 'Audio verloren', tone: 'danger', className: 'badge badge-error' };
  return { label: 'Nog niet getranscribeerd', tone: 'neutral', className: 'badge badge-unprocessed' };
}

export function dashboardHeading(list: Conversation[] | null): { title?: string; subtitle: string } {
  if (list === null) return { subtitle: 'Gesprekken laden...' };
  if (list.length === 0)
    return {
      title: 'Welkom',
      subtitle: 'In dit overzicht kunt u een nieuwe opname starten en ziet u straks uw recente gesprekken.',
    };
  const unprocessed = list.filter((c) => !c.status.transcribed && !c.status.summarized);
  // A meeting without audio (all of it lost, or deleted) cannot be processed: it waits for nothing.
  const waiting = unprocessed.filter((c) => !c.status.audioLost && !c.audioDeletedAt).length;
  if (waiting === 0)
    return { title: 'Welkom terug', subtitle: unprocessed.length === 0 ? 'Alle gesprekken zijn verwerkt' : 'Er wachten geen gesprekken op verwerking' };
  return {
    title: 'Welkom terug',
    subtitle: `${waiting} ${waiting === 1 ? 'gesprek wacht' : 'gesprekken wachten'} op verwerking`,
  };
}

/** Whole minutes of a duration text such as "1h 30m", "45m 10s" or "12s". */
export function durationMinutes(text: string): number {
  const part = (unit: string) => {
    const m = new RegExp(`(\\d+)\\s*${unit}`).exec(text);
    return m ? Number(m[1]) : 0;
  };
  return Math.round(part('h') * 60 + part('m') + part('s') / 60);
}

export function formatTotalMinutes(total: number): string {
  if (total < 60) return `${total}m`;
  const h = Math.floor(total / 60);
  const m = total % 60;
  return m === 0 ? `${h}u` : `${h}u ${m}m`;
}

export interface Figures {
  total: number;
  summarized: number;
  processedLine?: string;
  recordingTime: string;
  averageLine?: string;
}

export function dashboardFigures(list: Conversation[]): Figures {
  const total = list.length;
  const summarized = list.filter((c) => c.status.summarized).length;
  const minutes = list.reduce((sum, c) => sum + durationMinutes(c.duration), 0);
  const average = total > 0 ? Math.round(minutes / total) : 0;
  return {
    total,
    summarized,
    processedLine: total > 0 ? `${Math.round((summarized / total) * 100)}% verwerkt` : undefined,
    recordingTime: formatTotalMinutes(minutes),
    averageLine: average > 0 ? `Gem. ${average}m per gesprek` : undefined,
  };
}

export function foundLine(n: number): string {
  return `${n} ${n === 1 ? 'gesprek' : 'gesprekken'} gevonden`;
}

/** Rows of 82 px with 10 px between them below a 56 px heading; 4 before the first measurement. */
export function recentRowCount(height: number | null): number {
  if (height === null) return 4;
  return Math.max(1, Math.floor((height - 56 + 10) / (82 + 10)));
}

export interface Checkpoint {
  session_id?: string;
  sessionId?: string;
  stage?: { stage?: string; data?: { was_in?: { stage?: string } } };
  [key: string]: unknown;
}

export interface InterruptedOffer {
  sessionId: string;
  name: string;
  summarizing: boolean;
}

export function interruptedMessage(offer: InterruptedOffer): string {
  return offer.summarizing
    ? `Het notuleren van '${offer.name}' is onderbroken. Druk op 'Notulen genereren' om de notulen opnieuw te genereren.`
    : `Het transcriberen van '${offer.name}' is onderbroken. Druk op 'Transcriberen' om het opnieuw te starten.`;
}

export interface InterruptedDeps {
  find: () => Promise<Checkpoint[]>;
  read: (sessionId: string) => Promise<{ metadata?: { name?: unknown } } | undefined>;
  clear: (sessionId: string) => Promise<unknown>;
  discardStaged: (sessionId: string) => Promise<unknown>;
  log: (level: 'info' | 'warn' | 'error', message: string, data?: unknown) => void;
}

/**
 * Goes through the interrupted checkpoints: clears those of deleted meetings, drops staged transcripts,
 * and returns the first meeting that still exists (only one is offered per start).
 */
export async function checkInterrupted(deps: InterruptedDeps): Promise<InterruptedOffer | null> {
  let offer: InterruptedOffer | null = null;
  try {
    const checkpoints = await deps.find();
    for (const cp of Array.isArray(checkpoints) ? checkpoints : []) {
      const sessionId = String(cp.session_id ?? cp.sessionId ?? '');
      const stage = cp.stage?.stage === 'Interrupted' ? cp.stage?.data?.was_in?.stage : cp.stage?.stage;
      deps.log('info', 'Found interrupted pipeline', { sessionId, stage: cp.stage?.stage });
      const record = await deps.read(sessionId);
      if (!record) {
        deps.log('warn', 'Orphan checkpoint — session gone, clearing', { sessionId });
        await deps.clear(sessionId).catch(() => undefined);
        continue;
      }
      await deps.discardStaged(sessionId).catch(() => undefined);
      if (offer) continue;
      const name = typeof record.metadata?.name === 'string' && record.metadata.name !== '' ? record.metadata.name : 'Vergadering';
      offer = { sessionId, name, summarizing: stage === 'Summarizing' || stage === 'Reducing' };
    }
  } catch (e) {
    deps.log('error', 'Failed to check interrupted pipelines', { error: String(e) });
  }
  return offer;
}
