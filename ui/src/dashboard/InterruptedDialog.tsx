// At start-up: processing of a meeting was cut off. Only "Begrepen"; processing is started again by the user.
import { useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { interruptedMessage, type InterruptedOffer } from './dashboard';

const TAG = 'MainApp';

export function InterruptedDialog({
  offer,
  onClose,
  clear = (sessionId) => invoke('clear_pipeline_checkpoint', { sessionId }),
}: {
  offer: InterruptedOffer;
  onClose: () => void;
  clear?: (sessionId: string) => Promise<unknown>;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  const dismiss = async () => {
    setBusy(true);
    try {
      await clear(offer.sessionId);
      logger.info(TAG, 'Dismissed interrupted pipeline', { sessionId: offer.sessionId });
      onClose();
    } catch (error) {
      logger.error(TAG, 'Failed to dismiss interrupted pipeline', { sessionId: offer.sessionId, error: errorText(error) });
      setBusy(false);
    }
  };
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: () => {}, closeOnEscape: false });
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div ref={ref} role="alertdialog" aria-modal="true" aria-labelledby="interrupted-title" aria-describedby="interrupted-text" className="dialog" style={dialogStyle}>
        <h2 id="interrupted-title">Verwerking onderbroken</h2>
        <p id="interrupted-text">{interruptedMessage(offer)}</p>
        <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
          <button type="button" className="button button-primary" disabled={busy} onClick={() => void dismiss()}>
            Begrepen
          </button>
        </div>
      </div>
    </div>
  );
}
