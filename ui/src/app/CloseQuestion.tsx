// The page's question when the window is asked to close while a recording
// runs or recorded audio is only in memory: save the recording as a WAV file
// first, close anyway, or stay. A running recording is stopped as the stop
// button would stop it before the window closes, so its last chunk is kept.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { exportSessionWav, wavExportFileName } from '../audio/wav';
import { dutchDuration, SAVE_WAV_BUTTON } from '../recording/StorageFullNotice';
import { todayDateKey } from '../storage/dates';
import { heldWrites as pageHeldWrites, type HeldWrites } from '../storage/heldAudio';
import { getSession } from '../storage/records';
import { heldMeetingName, useHeldMeetingNames } from '../recording/heldMeetingNames';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { showToast } from '../ui/toast';
import { closeGuard, type CloseGuard } from './closeRequest';
import { dialogStyle, overlayStyle } from './slots';

const TAG = 'CloseQuestion';

export const CLOSE_TITLE = 'Scribolant afsluiten?';
export const CLOSE_ANYWAY_BUTTON = 'Toch afsluiten';
export const SAVE_WAVS_BUTTON = 'Opnames als WAV opslaan';
export const SAVE_CANCELLED_TOAST = 'Er is niets opgeslagen. Scribolant blijft geopend.';
// Said while a recording ends, which may wait for the worker's late last chunk.
export const FINISHING_TEXT = 'De opname wordt afgerond…';

export interface AtRisk {
  name: string;
  heldMs: number;
  /** The store refused the meeting's own record too: it lives only in memory. */
  recordHeld?: boolean;
}

// Said of a stopped recording whose last chunk is still on its way; `then` is what follows it.
export function finishingLine(name: string, then: string): string {
  return `De opname ‘${name}’ is gestopt. Het laatste stuk audio wordt nog bewaard; daarna ${then}.`;
}

/**
 * What the question says: each stopped recording whose last chunk is still
 * on its way, the running recording, then each meeting held in memory.
 */
export function closeQuestionLines(recording: AtRisk | null, held: AtRisk[], landing: string[] = []): string[] {
  const lines: string[] = [];
  // With nothing else at risk the window closes by itself once the chunk is in.
  const alone = recording === null && held.length === 0;
  for (const name of landing)
    lines.push(
      alone
        ? `${finishingLine(name, 'wordt Scribolant afgesloten')} Als u toch afsluit, gaat dat stuk verloren.`
        : `${finishingLine(name, 'is het veilig om af te sluiten')} Als u toch afsluit, gaat dat stuk verloren.`,
    );
  if (recording)
    lines.push(
      recording.heldMs > 0
        ? `Er loopt nog een opname: ‘${recording.name}’. Daarvan staat ${dutchDuration(recording.heldMs)} audio nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, wordt de opname gestopt en gaat die audio verloren.`
        : `Er loopt nog een opname: ‘${recording.name}’. Als u afsluit, wordt de opname eerst gestopt en bewaard bij uw gesprekken.`,
    );
  for (const meeting of held)
    lines.push(
      meeting.recordHeld
        ? `Het gesprek ‘${meeting.name}’${meeting.heldMs > 0 ? ` met ${dutchDuration(meeting.heldMs)} audio` : ''} staat nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat het verloren.`
        : `Van de opname ‘${meeting.name}’ staat ${dutchDuration(meeting.heldMs)} audio nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat die audio verloren.`,
    );
  // Only audio can be saved as WAV: a meeting whose only held item is its record has none.
  const withAudio = held.filter((meeting) => meeting.heldMs > 0).length;
  const meetings = withAudio + (recording ? 1 : 0);
  if (withAudio > 0 || (recording?.heldMs ?? 0) > 0)
    lines.push(meetings > 1 ? 'Sla de opnames op als WAV-bestanden om niets te verliezen.' : 'Sla de opname op als WAV-bestand om niets te verliezen.');
  return lines;
}

export interface CloseQuestionProps {
  guard?: CloseGuard;
  held?: HeldWrites;
  exportWav?: typeof exportSessionWav;
  readSession?: typeof getSession;
}

export function CloseQuestion({
  guard = closeGuard,
  held = pageHeldWrites,
  exportWav = exportSessionWav,
  readSession = getSession,
}: CloseQuestionProps) {
  const asking = useSyncExternalStore(guard.subscribe, () => guard.asking);
  if (!asking) return null;
  return <Question guard={guard} held={held} exportWav={exportWav} readSession={readSession} />;
}

function Question({ guard, held, exportWav, readSession }: Required<CloseQuestionProps>) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // The recording being finished, and what follows: the window's close, or a save first.
  const [finishing, setFinishing] = useState<{ sessionId: string; name: string; then: string } | null>(null);
  // Kept current: the held audio grows while a recording runs on a full store.
  useSyncExternalStore(
    (listener) => held.subscribe(listener),
    () => held.heldMs(),
  );
  useSyncExternalStore(guard.subscribe, () => guard.recording);
  // The recording this question stops says its own finishing line.
  const landings = useSyncExternalStore(guard.subscribe, () => guard.landings).filter((l) => l.sessionId !== finishing?.sessionId);

  const recording = guard.recording;
  const heldIds = held.sessions().filter((id) => id !== recording?.sessionId);
  const names = useHeldMeetingNames(heldIds, held, readSession);
  // A line is shown once its meeting's name is known; until then the answer
  // that would lose it waits too.
  const named = heldIds.filter((id) => names[id] !== undefined);
  const naming = named.length < heldIds.length;

  const cancel = () => {
    if (busy === null) guard.dismiss();
  };
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: cancel });

  const lines = closeQuestionLines(
    recording ? { name: recording.name(), heldMs: held.heldMs(recording.sessionId) } : null,
    named.map((id) => ({ name: names[id], heldMs: held.heldMs(id), recordHeld: held.record(id) !== undefined })),
    landings.map((l) => l.name),
  );
  // Once stopped, the recording is no longer running; its last chunk may still be on its way.
  if (!recording && finishing) lines.unshift(finishingLine(finishing.name, finishing.then));
  // Only meetings with audio in memory can be saved as WAV.
  const wavIds = heldIds.filter((id) => held.heldMs(id) > 0);
  const offersWav = recording !== null || wavIds.length > 0;
  const several = wavIds.length + (recording ? 1 : 0) > 1;

  const closeNow = async () => {
    try {
      await guard.close();
    } catch (error) {
      logger.error(TAG, 'Closing the window failed', { error: errorText(error) });
      setBusy(null);
      setFailure(`Afsluiten mislukt: ${errorText(error)}`);
    }
  };

  // A close request met only a last chunk still on its way: once it is in
  // (or waiting for it ran out), the window closes as it was asked to,
  // unless something else is still at risk.
  const waitedForLanding = useRef(false);
  const landingCount = landings.length;
  useEffect(() => {
    if (landingCount > 0) {
      waitedForLanding.current = true;
      return;
    }
    if (!waitedForLanding.current || busy !== null || guard.atRisk()) return;
    waitedForLanding.current = false;
    setBusy('Scribolant wordt afgesloten…');
    void closeNow();
    // closeNow reads only the guard.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [landingCount, busy, guard]);

  // Each answer is carried out with the window kept: a recording's end may
  // wait for the worker's last chunk, and a close request meanwhile must
  // not cut it off.
  const closeAnyway = () =>
    guard.carryOut(async () => {
      setFailure(null);
      if (recording) {
        setBusy(FINISHING_TEXT);
        setFinishing({ sessionId: recording.sessionId, name: recording.name(), then: 'wordt Scribolant afgesloten' });
        await recording.stop();
      }
      setBusy('Scribolant wordt afgesloten…');
      await closeNow();
    });

  const saveWav = () => guard.carryOut(saveWavNow);
  const saveWavNow = async () => {
    setFailure(null);
    const ids: string[] = [];
    const meetingNames: Record<string, string> = { ...names };
    if (recording) {
      setBusy(FINISHING_TEXT);
      setFinishing({ sessionId: recording.sessionId, name: recording.name(), then: 'wordt de opname als WAV-bestand opgeslagen' });
      const kept = await recording.stop();
      if (kept !== null) {
        ids.push(kept);
        meetingNames[kept] = recording.name();
      }
    }
    for (const id of wavIds) if (!ids.includes(id)) ids.push(id);
    setBusy('De opname wordt opgeslagen…');
    for (const id of ids) {
      try {
        const path = await exportWav(id, wavExportFileName(meetingNames[id] ?? (await heldMeetingName(id, held, readSession)), todayDateKey()));
        if (path === null) {
          // The user left the save dialog: the window stays, nothing else changes.
          setBusy(null);
          guard.dismiss();
          showToast(SAVE_CANCELLED_TOAST, 5000);
          return;
        }
      } catch (error) {
        logger.error(TAG, 'Saving as WAV before closing failed', { error: errorText(error) });
        setBusy(null);
        setFailure(`Opslaan als WAV mislukt: ${errorText(error)}`);
        return;
      }
    }
    // A stopped recording's last chunk still on its way is kept too.
    if (guard.landings.length > 0) {
      setBusy(FINISHING_TEXT);
      await guard.landed();
    }
    setBusy('Scribolant wordt afgesloten…');
    await closeNow();
  };

  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div
        ref={ref}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="close-question-title"
        aria-describedby="close-question-text"
        className="dialog close-question"
        // Room for the three answers on one line.
        style={{ ...dialogStyle, maxWidth: 620 }}
      >
        <h2 id="close-question-title">{CLOSE_TITLE}</h2>
        <div id="close-question-text">
          {lines.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
        {busy && (
          <p role="status" className="hint">
            {busy}
          </p>
        )}
        {failure && (
          <p role="alert" className="field-error">
            {failure}
          </p>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', flexWrap: 'wrap', gap: 8 }}>
          <button type="button" className="button button-secondary" disabled={busy !== null} onClick={cancel}>
            Annuleren
          </button>
          <button type="button" className="button button-danger" disabled={busy !== null || naming} onClick={() => void closeAnyway()}>
            {CLOSE_ANYWAY_BUTTON}
          </button>
          {offersWav && (
            <button type="button" className="button button-primary" disabled={busy !== null} onClick={() => void saveWav()}>
              {several ? SAVE_WAVS_BUTTON : SAVE_WAV_BUTTON}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
