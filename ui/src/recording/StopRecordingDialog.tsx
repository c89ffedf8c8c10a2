// Confirmation before a recording ends; recording goes on while it is open.
import { useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { logger } from '../lib/logger';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';

export function StopRecordingDialog({ onConfirm, onCancel }: { onConfirm: () => Promise<void>; onCancel: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  const cancel = () => {
    if (busy) return;
    logger.debug('RecordingView', 'Stop cancelled, recording continues');
    onCancel();
  };
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: cancel });
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div ref={ref} role="dialog" aria-modal="true" aria-labelledby="stop-title" className="dialog" style={dialogStyle}>
        <h2 id="stop-title">Opname stoppen?</h2>
        <p>Weet u zeker dat u de opname wilt stoppen? De opname wordt opgeslagen en is beschikbaar in uw recente gesprekken.</p>
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" className="button button-secondary" disabled={busy} onClick={cancel}>
            Annuleren
          </button>
          <button
            type="button"
            className="button button-danger"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              void onConfirm();
            }}
          >
            Opname stoppen
          </button>
        </div>
      </div>
    </div>
  );
}
