// Processing of the open meeting for the conversation screen: the starts it
// offers, the dialogs they open, and the local phase that follows the store.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';

import { confirmRegenerateMinutes } from '../conversation/regenerate';
import { normaliseSections } from '../conversation/minutes';
import { ModelsMissingDialog } from '../models/ModelUpdate';
import { modelGateFor } from '../models/client';
import { getSession } from '../storage/records';
import { LowMemoryDialog, MinutesOptionsDialog, ParticipantCountDialog } from './dialogs';
import { MeetingController, type LocalProcessing } from './client';
import { noteLeavingMeeting } from './ProcessingHost';
import { processingStore, useProcessing } from './store';

type OpenDialog =
  | { kind: 'participants'; initial: number | null | undefined }
  | { kind: 'minutes'; renew: boolean; sections: Record<string, boolean>; instructions: string }
  | { kind: 'models' }
  | null;

export interface MeetingProcessingState extends LocalProcessing {
  queued: boolean;
  // On battery power now; unknown counts as mains.
  onBattery: boolean;
  controller: MeetingController;
  dialogs: ReactNode;
  generateTranscript: () => void;
  regenerateTranscript: () => void;
  redetectSpeakers: () => void;
  generateMinutes: (renew: boolean) => void;
  retry: () => void;
  removeFromQueue: () => void;
}

export function useMeetingProcessingState(sessionId: string, onBattery: boolean | null): MeetingProcessingState {
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const [memoryAsk, setMemoryAsk] = useState<((go: boolean) => void) | null>(null);
  const [minutesBusy, setMinutesBusy] = useState(false);
  const pending = useRef(false);
  const batteryRef = useRef(onBattery);
  batteryRef.current = onBattery;

  const controller = useMemo(
    () =>
      new MeetingController(sessionId, {
        onBattery: () => batteryRef.current,
        showModelsMissing: () => setDialog({ kind: 'models' }),
        confirmLowMemory: () =>
          new Promise<boolean>((resolve) => {
            setDialog((d) => (d?.kind === 'minutes' ? null : d));
            setMemoryAsk(() => resolve);
          }),
      }),
    [sessionId],
  );
  const local = useSyncExternalStore(controller.subscribe, () => controller.state);
  const queued = useProcessing((s) => s.queue.some((q) => q.id === sessionId));

  useEffect(() => {
    const detach = controller.attach();
    void getSession(sessionId).then((record) => controller.open(record), () => controller.open(undefined));
    const onUpdated = (event: Event) => {
      if ((event as CustomEvent<{ sessionId?: string }>).detail?.sessionId === sessionId) controller.sessionUpdated();
    };
    window.addEventListener('session-updated', onUpdated);
    return () => {
      detach();
      window.removeEventListener('session-updated', onUpdated);
      noteLeavingMeeting(sessionId);
    };
  }, [controller, sessionId]);

  const askParticipants = useCallback(async (redetect: boolean) => {
    const record = await getSession(sessionId).catch(() => undefined);
    controller.setRedetect(redetect);
    setDialog({ kind: 'participants', initial: record?.expectedSpeakers ?? null });
  }, [controller, sessionId]);

  const generateMinutes = useCallback(
    async (renew: boolean) => {
      if (pending.current || controller.state.startCheck !== 'idle') return;
      pending.current = true;
      try {
        const record = await getSession(sessionId);
        if (!(await confirmRegenerateMinutes(sessionId, record?.editedSummary))) return;
        setDialog({
          kind: 'minutes',
          renew,
          sections: record ? normaliseSections(record) : normaliseSections({}),
          instructions: record?.customInstructions ?? '',
        });
      } finally {
        pending.current = false;
      }
    },
    [controller, sessionId],
  );

  let dialogs: ReactNode = null;
  if (dialog?.kind === 'participants')
    dialogs = (
      <ParticipantCountDialog
        initial={dialog.initial}
        onClose={() => {
          controller.setRedetect(false);
          setDialog(null);
        }}
        onConfirm={(count) => {
          setDialog(null);
          if (controller.state.redetect) void controller.startRedetect(count);
          else void controller.startFull(count);
        }}
      />
    );
  else if (dialog?.kind === 'minutes')
    dialogs = (
      <MinutesOptionsDialog
        renew={dialog.renew}
        initialSections={dialog.sections}
        initialInstructions={dialog.instructions}
        busy={minutesBusy}
        hidden={local.startCheck === 'starting'}
        onClose={() => setDialog(null)}
        onGenerate={async (sections, instructions) => {
          if (modelGateFor('summarize') === 'models') {
            setDialog({ kind: 'models' });
            return;
          }
          setMinutesBusy(true);
          const go = await controller.memoryCheck(sections, instructions);
          setMinutesBusy(false);
          setDialog((d) => (d?.kind === 'minutes' ? null : d));
          if (go) await controller.startMinutesWith(sections, instructions);
        }}
      />
    );
  else if (dialog?.kind === 'models') dialogs = <ModelsMissingDialog onClose={() => setDialog(null)} />;
  if (memoryAsk)
    dialogs = (
      <>
        {dialogs}
        <LowMemoryDialog
          onAnswer={(go) => {
            memoryAsk(go);
            setMemoryAsk(null);
          }}
        />
      </>
    );

  return {
    ...local,
    queued,
    onBattery: onBattery === true,
    controller,
    dialogs,
    generateTranscript: () => void askParticipants(false),
    regenerateTranscript: () => void askParticipants(false),
    redetectSpeakers: () => void askParticipants(true),
    generateMinutes: (renew) => void generateMinutes(renew),
    retry: () => void controller.startMinutes(),
    removeFromQueue: () => processingStore.removeFromQueue(sessionId),
  };
}
