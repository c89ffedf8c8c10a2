// The recording screen's microphone failure, modal over the screen like the
// page's other dialogs: a failure that leaves no way to record must be seen
// and answered, not read in a corner.
import { useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';

export function MicrophoneErrorDialog({ text, onClose }: { text: string; onClose: () => Promise<void> | void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [closing, setClosing] = useState(false);
  const close = () => {
    if (closing) return;
    setClosing(true);
    void Promise.resolve(onClose()).finally(() => setClosing(false));
  };
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose: close });
  return (
    <div className="dialog-overlay" style={overlayStyle}>
      <div
        ref={ref}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="mic-error-title"
        aria-describedby="mic-error-text"
        className="dialog"
        style={dialogStyle}
      >
        <h2 id="mic-error-title">Fout bij microfoon</h2>
        <p id="mic-error-text">{text}</p>
        <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
          <button type="button" className="button button-primary" disabled={closing} onClick={close}>
            Sluiten
          </button>
        </div>
      </div>
    </div>
  );
}
