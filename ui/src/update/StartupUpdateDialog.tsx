// The notice of an announced version, once per page life over the frame.

import { useRef, useState } from 'react';

import { dialogStyle, overlayStyle } from '../app/slots';
import { useDialogFocusTrap } from '../ui/DialogFocusTrap';
import { UpdateAvailableBlock } from './UpdateAvailableBlock';
import { updateCheckStore, useUpdateCheck, type UpdateCheckStore } from './updateCheck';

export interface StartupUpdateDialogProps {
  current: string;
  announced: string;
  text: string | null;
  onClose: () => void;
}

export function StartupUpdateDialog({ current, announced, text, onClose }: StartupUpdateDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const [downloaded, setDownloaded] = useState(false);
  useDialogFocusTrap({ open: true, dialogRef: ref, onClose, initialFocusRef: titleRef });
  return (
    <div className="dialog-overlay" style={{ ...overlayStyle, zIndex: 'var(--z-toast)' as unknown as number }}>
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-available-title"
        className="dialog"
        style={{ ...dialogStyle, width: 'calc(100% - 32px)' }}
      >
        <UpdateAvailableBlock
          current={current}
          announced={announced}
          text={text}
          titleId="update-available-title"
          headingLevel="h2"
          titleRef={titleRef}
          onDownloaded={() => setDownloaded(true)}
        />
        <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 16 }}>
          <button type="button" className="button button-secondary" onClick={onClose}>
            {downloaded ? 'Sluiten' : 'Later'}
          </button>
        </div>
      </div>
    </div>
  );
}

// The frame's gate: shows the dialog when an update was announced at
// start-up, it was not dismissed, and the frame does not defer it.
export function StartupUpdateNotice({ deferred, store = updateCheckStore }: { deferred: boolean; store?: UpdateCheckStore }) {
  const state = useUpdateCheck(store);
  const outcome = state.startupOutcome;
  if (deferred || state.startupDialogDismissed || outcome?.status !== 'update-available') return null;
  return (
    <StartupUpdateDialog
      current={outcome.current}
      announced={outcome.announced}
      text={outcome.text}
      onClose={() => store.dismissStartupUpdateNotice()}
    />
  );
}
