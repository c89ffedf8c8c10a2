// The feedback dialog behind the side bar's "Feedback geven": category,
// message, optional contact address; the core queues the item and tries to
// send it at once. Every opening starts with an empty form.

import { useEffect, useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { visuallyHidden } from '../ui/toast';
import {
  CATEGORIES,
  counterText,
  isValidAddress,
  MAX_MESSAGE,
  pendingLine,
  SUBMIT_FAILED,
  submitView,
  type FeedbackCategory,
} from './feedback';
import { Checkbox, Radio } from '../ui/controls';

const TAG = 'FeedbackModal';
const CLOSE_AFTER_MS = 2000;

export function FeedbackModal({ onClose }: { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose });
  const [category, setCategory] = useState<FeedbackCategory>('GENERAL');
  const [text, setText] = useState('');
  const [contact, setContact] = useState(false);
  const [address, setAddress] = useState('');
  const [sending, setSending] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const [done, setDone] = useState<string | null | undefined>(undefined);
  const [pendingCount, setPendingCount] = useState(0);
  // The input the server refused for good: sending it unchanged again would
  // only be refused again.
  const [refused, setRefused] = useState<string | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    let live = true;
    invoke<{ pendingCount?: unknown }>('get_feedback_queue_status')
      .then((status) => {
        if (live && typeof status?.pendingCount === 'number') setPendingCount(status.pendingCount);
      })
      .catch(() => {});
    return () => {
      live = false;
      if (closeTimer.current) clearTimeout(closeTimer.current);
    };
  }, []);

  const addressInvalid = contact && address !== '' && !isValidAddress(address);
  const input = JSON.stringify([category, text.trim(), contact, contact ? address : null]);
  const canSend =
    text.trim() !== '' && (!contact || isValidAddress(address)) && !sending && done === undefined && input !== refused;

  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    if (!canSend) return;
    setAlert(null);
    setSending(true);
    try {
      const answer = await invoke<{ status?: unknown }>('submit_feedback', {
        category,
        message: text.trim(),
        contactOptIn: contact,
        contactEmail: contact ? address : null,
      });
      const view = submitView(answer?.status);
      if (view.kind === 'error') {
        setSending(false);
        setAlert(view.text);
        if (answer?.status === 'failed') setRefused(input);
        return;
      }
      setSending(false);
      setDone(view.text);
      closeTimer.current = setTimeout(() => latestClose.current(), CLOSE_AFTER_MS);
    } catch (error) {
      logger.error(TAG, 'Submit failed', { error: errorText(error) });
      setSending(false);
      setAlert(SUBMIT_FAILED);
    }
  };

  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby="feedback-title"
        className="dialog"
        style={{ ...dialogStyle, maxWidth: 480, width: 'calc(100% - 32px)' }}
      >
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
          <h2 id="feedback-title" style={{ margin: 0, fontSize: 'var(--text-heading-size)' }}>
            Feedback geven
          </h2>
          <button type="button" aria-label="Sluiten" onClick={onClose} style={{ background: 'none', border: 'none', cursor: 'pointer', fontSize: 18 }}>
            ×
          </button>
        </div>
        {done !== undefined ? (
          done !== null && (
            <p role="status" style={{ textAlign: 'center', margin: '32px 0' }}>
              {done}
            </p>
          )
        ) : (
          <form onSubmit={(event) => void submit(event)} style={{ display: 'flex', flexDirection: 'column', gap: 12, marginTop: 16 }}>
            <fieldset style={{ border: 'none', padding: 0, margin: 0, display: 'flex', flexDirection: 'column', gap: 4 }}>
              <legend style={visuallyHidden}>Waar gaat uw feedback over?</legend>
              {CATEGORIES.map((c) => (
                <Radio
                  key={c.value}
                  name="feedback-category"
                  value={c.value}
                  checked={category === c.value}
                  onChange={() => setCategory(c.value)}
                  label={c.label}
                />
              ))}
            </fieldset>
            <div>
              <label htmlFor="feedback-message" style={visuallyHidden}>
                Uw feedback
              </label>
              <textarea
                id="feedback-message"
                required
                maxLength={MAX_MESSAGE}
                rows={6}
                placeholder="Beschrijf uw feedback..."
                value={text}
                onChange={(event) => setText(event.target.value)}
                style={{ width: '100%', boxSizing: 'border-box', fontFamily: 'inherit' }}
              />
              <div className="feedback-counter" style={{ textAlign: 'right', fontSize: 'var(--text-caption-size)', color: 'var(--text-secondary)' }}>
                {counterText(text.length)}
              </div>
            </div>
            <Checkbox checked={contact} onChange={setContact} label="Mogen wij contact met u opnemen?" />
            {/* The field keeps its room while hidden, so ticking the box moves
                nothing, "Verzenden" least of all, from under the pointer. */}
            <div style={contact ? undefined : { visibility: 'hidden' }} aria-hidden={!contact || undefined}>
              <label htmlFor="feedback-email">Uw e-mailadres</label>
              <input
                id="feedback-email"
                type="email"
                required={contact}
                disabled={!contact}
                placeholder="uw.naam@voorbeeld.nl"
                value={address}
                aria-invalid={addressInvalid || undefined}
                aria-describedby={addressInvalid ? 'feedback-email-error' : undefined}
                onChange={(event) => setAddress(event.target.value)}
                style={{ width: '100%', boxSizing: 'border-box' }}
              />
              {addressInvalid && (
                <p id="feedback-email-error" role="alert" style={{ margin: '4px 0 0', color: 'var(--danger-600)' }}>
                  Voer een geldig e-mailadres in.
                </p>
              )}
            </div>
            <p role="alert" style={{ margin: 0, color: 'var(--danger-600)' }}>
              {alert ?? ''}
            </p>
            {pendingCount > 0 && (
              <p className="feedback-pending" style={{ margin: 0, fontStyle: 'italic', fontSize: 'var(--text-caption-size)' }}>
                {pendingLine(pendingCount)}
              </p>
            )}
            <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
              <button type="button" className="button button-secondary" onClick={onClose}>
                Annuleren
              </button>
              <button type="submit" className="button button-primary" disabled={!canSend}>
                {sending ? 'Verzenden...' : 'Verzenden'}
              </button>
            </div>
          </form>
        )}
      </div>
    </div>
  );
}
