// At start-up: recordings that were cut off (the application closed while
// recording). Each can be made an ordinary stopped meeting or deleted.
import { useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { ask, errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { recoverIncompleteRecording, type IncompleteRecording } from '../storage/records';
import { deleteIncompleteRecording } from '../storage/retention';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { Icon } from '../ui/icons';

const TAG = 'RecoveryDialog';

export function recoveryText(count: number): string {
  return `De app werd afgesloten tijdens ${count === 1 ? 'een opname' : `${count} opnames`}. Wilt u deze herstellen?`;
}

export function recoveryEntryLine(entry: IncompleteRecording): string {
  const when = new Intl.DateTimeFormat('nl-NL', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(
    new Date(entry.session.startTime),
  );
  const total = Math.floor(Math.max(0, entry.totalDurationMs) / 1000);
  return `${when} · ${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

export interface RecoveryActions {
  recover: (entry: IncompleteRecording) => Promise<unknown>;
  remove: (sessionId: string) => Promise<void>;
  ask: typeof ask;
}

const defaultActions: RecoveryActions = {
  // The chunks' summed duration replaces the last saved one (often 0).
  recover: (entry) => recoverIncompleteRecording(entry.session.sessionId, entry.totalDurationMs),
  remove: async (sessionId) => {
    await deleteIncompleteRecording(sessionId);
    try {
      await invoke('clear_pipeline_checkpoint', { sessionId });
    } catch {
      // A meeting without a checkpoint is the usual case.
    }
  },
  ask,
};

type Busy = null | { kind: 'recover' | 'delete'; id: string } | { kind: 'all' };

export function RecoveryDialog({
  recordings,
  onRecovered,
  onDismiss,
  actions = defaultActions,
}: {
  recordings: IncompleteRecording[];
  onRecovered: (sessionId: string) => void;
  onDismiss: () => void;
  actions?: RecoveryActions;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [entries, setEntries] = useState(recordings);
  const [busy, setBusy] = useState<Busy>(null);
  const busyRef = useRef(false);
  busyRef.current = busy !== null;
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: onDismiss, closeOnEscape: () => !busyRef.current });

  const dropEntry = (id: string) =>
    setEntries((list) => {
      const next = list.filter((e) => e.session.sessionId !== id);
      if (next.length === 0) queueMicrotask(onDismiss);
      return next;
    });

  const recover = async (entry: IncompleteRecording) => {
    const id = entry.session.sessionId;
    setBusy({ kind: 'recover', id });
    try {
      await actions.recover(entry);
      logger.info(TAG, 'Recording recovered', { sessionId: id });
      onRecovered(id);
      dropEntry(id);
    } catch (error) {
      logger.error(TAG, 'Recovery failed', { sessionId: id, error: errorText(error) });
    } finally {
      setBusy(null);
    }
  };

  const remove = async (id: string) => {
    const yes = await actions.ask('Weet u zeker dat u deze opname wilt verwijderen? Dit kan niet ongedaan worden gemaakt.', {
      title: 'Verwijderen',
      kind: 'warning',
    });
    if (!yes) return;
    setBusy({ kind: 'delete', id });
    try {
      await actions.remove(id);
      dropEntry(id);
    } catch (error) {
      logger.error(TAG, 'Delete failed', { sessionId: id, error: errorText(error) });
    } finally {
      setBusy(null);
    }
  };

  const removeAll = async () => {
    const yes = await actions.ask(
      'Weet u zeker dat u ALLE onvoltooide opnames wilt verwijderen? Dit kan niet ongedaan worden gemaakt.',
      { title: 'Alles verwijderen', kind: 'warning' },
    );
    if (!yes) return;
    setBusy({ kind: 'all' });
    try {
      for (const entry of entries) {
        await actions.remove(entry.session.sessionId);
        setEntries((list) => list.filter((e) => e !== entry));
      }
      setBusy(null);
      onDismiss();
    } catch (error) {
      logger.error(TAG, 'Delete all failed', { error: errorText(error) });
      setBusy(null);
    }
  };

  const disabled = busy !== null;
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="recovery-title" className="dialog" style={dialogStyle}>
        <h2 id="recovery-title" style={{ display: 'flex', alignItems: 'center', gap: 'var(--space-2)' }}>
          <Icon name="warning" size={22} color="var(--warning-500)" />
          Onvoltooide Opnames Gevonden
        </h2>
        <p>{recoveryText(entries.length)}</p>
        <ul style={{ listStyle: 'none', padding: 0 }}>
          {entries.map((entry) => {
            const id = entry.session.sessionId;
            return (
              <li key={id} data-session={id} style={{ display: 'flex', gap: 8, alignItems: 'center', marginBottom: 8 }}>
                <div style={{ flex: 1 }}>
                  <strong>{entry.session.metadata?.name || 'Vergadering'}</strong>
                  <div>{recoveryEntryLine(entry)}</div>
                </div>
                <button type="button" className="button button-primary" disabled={disabled} onClick={() => void recover(entry)}>
                  {busy?.kind === 'recover' && busy.id === id ? 'Herstellen...' : 'Herstellen'}
                </button>
                <button type="button" className="button button-secondary" disabled={disabled} onClick={() => void remove(id)}>
                  {busy?.kind === 'delete' && busy.id === id ? 'Verwijderen...' : 'Verwijderen'}
                </button>
              </li>
            );
          })}
        </ul>
        <div style={{ display: 'flex', justifyContent: 'space-between', gap: 8 }}>
          <button type="button" className="button button-secondary" disabled={disabled} onClick={() => void removeAll()}>
            {busy?.kind === 'all' ? 'Verwijderen...' : 'Alles verwijderen'}
          </button>
          <button type="button" className="button button-secondary" disabled={disabled} onClick={onDismiss}>
            Later beslissen
          </button>
        </div>
      </div>
    </div>
  );
}
