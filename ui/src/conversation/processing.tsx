// Processing of one meeting as the conversation screen sees it: its phase, the running stage, the
// last error and the starts. The processing client fills these in; until then a meeting is idle
// and the starts do nothing, so the screen stays fully usable for review and export.
import type { ReactNode } from 'react';

import type { Conversation } from '../storage/records';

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

/** Idle slot: no processing client yet. */
export function useMeetingProcessing(_props: ProcessingHostProps): MeetingProcessing {
  const none = () => {};
  return {
    phase: 'idle',
    stage: null,
    error: null,
    queued: false,
    startCheck: 'idle',
    generateTranscript: none,
    regenerateTranscript: none,
    redetectSpeakers: none,
    generateMinutes: none,
    retry: none,
  };
}

/** Slot: the processing banner above the active tab. */
export function ProcessingBanner(_props: { sessionId: string; processing: MeetingProcessing; onBattery: boolean }): ReactNode {
  return null;
}

/** Slot: the audio player above the transcript, while the audio is stored. */
export function AudioPlayerSlot(_props: { sessionId: string; onTime?: (t: number) => void }): ReactNode {
  return null;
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

/** Slot: the export dialog's "Audio" group (WAV). */
export function ExportAudioGroup(_props: { sessionId: string }): ReactNode {
  return null;
}
