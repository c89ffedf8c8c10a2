// What the user is told when the store refuses recorded audio: on the
// recording screen at once, and after the stop for as long as audio of a
// stopped meeting is held in memory. Both say how much is not on disk yet and
// what the user can do about it.
import { useState, useSyncExternalStore } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { exportSessionWav, WavExportCancelledError, wavExportFileName } from '../audio/wav';
import { todayDateKey } from '../storage/dates';
import { heldWrites, MAKE_ROOM_TEXT, type HeldWrites } from '../storage/heldAudio';
import { useHeldMeetingNames } from './heldMeetingNames';
import { showToast } from '../ui/toast';

const TAG = 'RecordingView';

export const STORAGE_FULL_TITLE = 'De opname kan niet op de schijf worden opgeslagen';
export const HELD_AFTER_STOP_TITLE = 'Audio nog niet opgeslagen';
export const RETRY_BUTTON = 'Opnieuw proberen';
export const SAVE_WAV_BUTTON = 'Opname als WAV opslaan';

const unit = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** A duration in Dutch words, whole seconds rounded up: nothing held is understated. */
export function dutchDuration(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const parts: string[] = [];
  if (hours > 0) parts.push(unit(hours, 'uur', 'uur'));
  if (minutes > 0) parts.push(unit(minutes, 'minuut', 'minuten'));
  if (seconds > 0 || parts.length === 0) parts.push(unit(seconds, 'seconde', 'seconden'));
  return parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(', ')} en ${parts[parts.length - 1]}`;
}

const CLOSE_WARNING = 'Sluit Scribolant niet af zolang deze melding er staat.';

/** The recording screen's alert; `recordHeld` when the store refused the meeting itself too. */
export function storageFullText(heldMs: number, recordHeld = false): string {
  const state =
    heldMs > 0
      ? `De opname loopt door: ${dutchDuration(heldMs)} audio staat nog niet op de schijf en wordt in het geheugen bewaard en steeds opnieuw opgeslagen.`
      : 'De opname loopt door, maar kan niet op de schijf worden opgeslagen: ze wordt in het geheugen bewaard en steeds opnieuw opgeslagen.';
  const meeting = recordHeld && heldMs > 0 ? ' Ook het gesprek zelf staat nog niet op de schijf.' : '';
  return `De opslag is vol. ${state}${meeting} ${MAKE_ROOM_TEXT} ${CLOSE_WARNING}`;
}

export function heldAfterStopText(name: string, heldMs: number, recordHeld = false): string {
  const what = recordHeld
    ? `Het gesprek ‘${name}’${heldMs > 0 ? ` met ${dutchDuration(heldMs)} audio` : ''} staat nog niet op de schijf, omdat de opslag vol is. ` +
      'Het is alleen in het geheugen bewaard en gaat verloren als u Scribolant afsluit.'
    : `Van de opname ‘${name}’ staat ${dutchDuration(heldMs)} audio nog niet op de schijf, omdat de opslag vol is. ` +
      'Deze audio is alleen in het geheugen bewaard en gaat verloren als u Scribolant afsluit.';
  return `${what} ${MAKE_ROOM_TEXT} Kies daarna ‘${RETRY_BUTTON}’, of sla de hele opname op als WAV-bestand.`;
}

/** What a meeting says when audio of it was lost because the application ended before it was stored. */
export function lostAudioText(lost: { ms: number; all: boolean }): string {
  if (lost.all)
    return (
      `De audio van deze opname is verloren gegaan${lost.ms > 0 ? ` (${dutchDuration(lost.ms)})` : ''}: Scribolant werd afgesloten ` +
      'voordat de opname op de schijf stond. Er is niets om te beluisteren of te verwerken.'
    );
  return (
    `Van deze opname is ${lost.ms > 0 ? `${dutchDuration(lost.ms)} audio` : 'een deel van de audio'} verloren gegaan: Scribolant ` +
    'werd afgesloten voordat die op de schijf stond. De rest van de opname is bewaard.'
  );
}

/** Milliseconds of held audio, for one meeting or for all, kept current. */
export function useHeldMs(sessionId?: string | null, held: HeldWrites = heldWrites): number {
  return useSyncExternalStore(
    (listener) => held.subscribe(listener),
    () => (sessionId === null ? 0 : held.heldMs(sessionId)),
  );
}

/** Whether the store refused the meeting's own record, kept current. */
export function useRecordHeld(sessionId: string | null, held: HeldWrites = heldWrites): boolean {
  return useSyncExternalStore(
    (listener) => held.subscribe(listener),
    () => sessionId !== null && held.record(sessionId) !== undefined,
  );
}

/** The recording screen's alert while some of its audio, or its record, is held. */
export function StorageFullBanner({ heldMs, recordHeld = false }: { heldMs: number; recordHeld?: boolean }) {
  if (heldMs <= 0 && !recordHeld) return null;
  return (
    <div role="alert" className="notice storage-full-notice" data-banner="storage-full" data-tone="alarm">
      <strong>{STORAGE_FULL_TITLE}</strong>
      <p>{storageFullText(heldMs, recordHeld)}</p>
    </div>
  );
}

function HeldMeeting({ sessionId, held }: { sessionId: string; held: HeldWrites }) {
  const heldMs = useHeldMs(sessionId, held);
  const recordHeld = useRecordHeld(sessionId, held);
  const name = useHeldMeetingNames([sessionId], held)[sessionId];
  const [busy, setBusy] = useState(false);
  // Held back briefly while its name is read, so it never names the wrong meeting.
  if ((heldMs <= 0 && !recordHeld) || name === undefined) return null;

  const retry = async () => {
    setBusy(true);
    const allStored = await held.retryNow();
    setBusy(false);
    if (allStored) showToast('De opname is alsnog volledig opgeslagen.', 5000);
  };
  const saveWav = async () => {
    setBusy(true);
    try {
      const path = await exportSessionWav(sessionId, wavExportFileName(name, todayDateKey()));
      if (path) showToast(`Opname opgeslagen als ${path}`, 5000);
    } catch (error) {
      if (!(error instanceof WavExportCancelledError)) {
        logger.error(TAG, 'Held audio export failed', { error: errorText(error) });
        showToast(`Opslaan als WAV mislukt: ${errorText(error)}`, 8000);
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="storage-held-meeting" data-session={sessionId}>
      <p>{heldAfterStopText(name, heldMs, recordHeld)}</p>
      <div className="storage-held-actions">
        <button type="button" className="button button-primary" disabled={busy} onClick={() => void retry()}>
          {RETRY_BUTTON}
        </button>
        <button type="button" className="button button-secondary" disabled={busy} onClick={() => void saveWav()}>
          {SAVE_WAV_BUTTON}
        </button>
      </div>
    </div>
  );
}

/** The page's alert, outside the recording screen, while stopped meetings have audio held. */
export function HeldAudioNotice({ held = heldWrites }: { held?: HeldWrites }) {
  useHeldMs(undefined, held);
  const sessions = held.sessions();
  if (sessions.length === 0) return null;
  return (
    <div role="alert" className="notice storage-full-notice storage-held-notice" data-tone="alarm">
      <strong>{HELD_AFTER_STOP_TITLE}</strong>
      {sessions.map((id) => (
        <HeldMeeting key={id} sessionId={id} held={held} />
      ))}
    </div>
  );
}
