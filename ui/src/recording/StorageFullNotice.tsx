// What the user is told when the store refuses recorded audio: on the
// recording screen at once, and after the stop for as long as audio of a
// stopped meeting is held in memory. Both say how much is not on disk yet and
// what the user can do about it.
import { useEffect, useState, useSyncExternalStore } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { exportSessionWav, WavExportCancelledError, wavExportFileName } from '../audio/wav';
import { todayDateKey } from '../storage/dates';
import { heldWrites, MAKE_ROOM_TEXT, type HeldWrites } from '../storage/heldAudio';
import { getSession } from '../storage/records';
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

export function storageFullText(heldMs: number): string {
  return (
    `De opslag is vol. De opname loopt door: ${dutchDuration(heldMs)} audio staat nog niet op de schijf en wordt in het ` +
    `geheugen bewaard en steeds opnieuw opgeslagen. ${MAKE_ROOM_TEXT} Sluit Scribolant niet af zolang deze melding er staat.`
  );
}

export function heldAfterStopText(name: string, heldMs: number): string {
  return (
    `Van de opname ‘${name}’ staat ${dutchDuration(heldMs)} audio nog niet op de schijf, omdat de opslag vol is. ` +
    `Deze audio is alleen in het geheugen bewaard en gaat verloren als u Scribolant afsluit. ${MAKE_ROOM_TEXT} ` +
    `Kies daarna ‘${RETRY_BUTTON}’, of sla de hele opname op als WAV-bestand.`
  );
}

/** Milliseconds of held audio, for one meeting or for all, kept current. */
export function useHeldMs(sessionId?: string | null, held: HeldWrites = heldWrites): number {
  return useSyncExternalStore(
    (listener) => held.subscribe(listener),
    () => (sessionId === null ? 0 : held.heldMs(sessionId)),
  );
}

/** The recording screen's alert while some of its audio is held. */
export function StorageFullBanner({ heldMs }: { heldMs: number }) {
  if (heldMs <= 0) return null;
  return (
    <div role="alert" className="notice storage-full-notice" data-banner="storage-full" data-tone="alarm">
      <strong>{STORAGE_FULL_TITLE}</strong>
      <p>{storageFullText(heldMs)}</p>
    </div>
  );
}

function HeldMeeting({ sessionId, held }: { sessionId: string; held: HeldWrites }) {
  const heldMs = useHeldMs(sessionId, held);
  const [name, setName] = useState('Vergadering');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let alive = true;
    getSession(sessionId)
      .then((record) => {
        const stored = record?.metadata?.name;
        if (alive && typeof stored === 'string' && stored !== '') setName(stored);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [sessionId]);
  if (heldMs <= 0) return null;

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
      <p>{heldAfterStopText(name, heldMs)}</p>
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
