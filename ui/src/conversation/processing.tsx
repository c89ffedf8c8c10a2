// Processing of one meeting as the conversation screen sees it: its phase, the running stage, the
// last error and the starts, with the banner, the player and the audio export that go with them.
import { useEffect, useRef, type ReactNode } from 'react';

import type { Conversation } from '../storage/records';
import { AudioPlayer, ExportAudio, type ExportAudioProps } from '../audio/AudioPlayer';
import { ProcessingNotices, ProgressPanel } from '../processing/ProcessingPanel';
import { usePowerSource } from '../processing/ProcessingHost';
import { useMeetingProcessingState, type MeetingProcessingState } from '../processing/useMeetingProcessing';

export type ProcessingPhase = 'idle' | 'preparing' | 'running';
export type ProcessingStage = 'transcribing' | 'diarizing' | 'summarizing' | null;
export type StartCheck = 'idle' | 'checking' | 'starting';

export interface MeetingProcessing {
  phase: ProcessingPhase;
  stage: ProcessingStage;
  /** The last processing error text, handed to the minutes tab. */
  error: string | null;
  queued: boolean;
  startCheck: StartCheck;
  /** On battery power: the hints beside a start or a run say mains power is faster. */
  onBattery: boolean;
  generateTranscript: () => void;
  regenerateTranscript: () => void;
  redetectSpeakers: () => void;
  /** Opens the minutes dialog; `renew` for a new generation over existing minutes. */
  generateMinutes: (renew: boolean) => void;
  /** Continues processing after a failure ("Opnieuw proberen"). */
  retry: () => void;
}

export interface ProcessingHostProps {
  sessionId: string;
  conversation: Conversation | null;
  /** Re-reads the meeting summary (after a stage finished, a deletion, ...). */
  reload: () => void;
}

/** The open meeting's processing: starts, dialogs and the local phase that follows the store. */
export function useMeetingProcessing({ sessionId, reload }: ProcessingHostProps): MeetingProcessing {
  const state = useMeetingProcessingState(sessionId, usePowerSource());
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  // Results stored by the event bridge reach the open screen.
  useEffect(() => {
    const onUpdated = (event: Event) => {
      if ((event as CustomEvent<{ sessionId?: string }>).detail?.sessionId === sessionId) reloadRef.current();
    };
    window.addEventListener('session-updated', onUpdated);
    return () => window.removeEventListener('session-updated', onUpdated);
  }, [sessionId]);
  return state;
}

/** The processing banner above the active tab: progress panel, notices and the starts' dialogs. */
export function ProcessingBanner({
  sessionId,
  processing,
  tab = 'transcript',
}: {
  sessionId: string;
  processing: MeetingProcessing;
  tab?: 'transcript' | 'minutes';
}): ReactNode {
  const state = processing as MeetingProcessingState;
  if (!state.controller) return null;
  return (
    <>
      <ProgressPanel
        sessionId={sessionId}
        local={state}
        onBattery={processing.onBattery}
        onSpeedUp={() => void state.controller.speedUp()}
        onCancel={() => void state.controller.cancel()}
      />
      <ProcessingNotices sessionId={sessionId} local={state} tab={tab} onRemoveFromQueue={state.removeFromQueue} />
      {state.dialogs}
    </>
  );
}

/** The audio player above the transcript, while the audio is stored. */
export function AudioPlayerSlot({
  sessionId,
  onTime,
  visibleRange,
  onTranscriptTab,
}: {
  sessionId: string;
  onTime?: (t: number) => void;
  visibleRange: [number, number] | null;
  onTranscriptTab: boolean;
}): ReactNode {
  return <AudioPlayer sessionId={sessionId} scrollToTime={onTime} visibleRange={visibleRange} onTranscriptTab={onTranscriptTab} />;
}

/** Slot: the transcript pane while processing makes or waits for the transcript. */
export function TranscriptProcessingState({ processing, transcribed }: { processing: MeetingProcessing; transcribed: boolean }): ReactNode {
  if (processing.stage === 'transcribing') return null;
  if (processing.queued) return <p className="muted">In wachtrij — wordt automatisch verwerkt</p>;
  if (transcribed) return null;
  return (
    <div className="empty-state">
      <p>Nog geen transcript</p>
      <button type="button" className="button button-primary" disabled={processing.phase !== 'idle'} onClick={processing.generateTranscript}>
        Transcript genereren
      </button>
    </div>
  );
}

/** The export dialog's "Audio" entry (WAV), held by the dialog's running state. */
export function ExportAudioGroup(props: ExportAudioProps): ReactNode {
  return <ExportAudio {...props} />;
}
