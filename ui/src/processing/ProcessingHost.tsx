// Processing as the main frame runs it: the event bridge for the life of the
// main screen, the queue request dialog and the queue starter, the job clock
// and the power source watch.

import { useEffect, useRef, useState } from 'react';

import { invoke } from '../lib/bridge';
import { sessionStore } from '../conversation/sessionStore';
import { showToast } from '../ui/toast';
import { QueueRequestDialog } from './dialogs';
import { PipelineEventBridge } from './eventBridge';
import { QUEUE_REQUEST_EVENT, type QueueRequestDetail } from './client';
import { confirmQueueRequest, startQueueItem, type QueueDeps } from './queue';
import { processingStore, useProcessing } from './store';

interface BatteryLike {
  charging: boolean;
  addEventListener(type: 'chargingchange', listener: () => void): void;
  removeEventListener(type: 'chargingchange', listener: () => void): void;
}

// The power source: the page's battery status when there is one (and its
// changes), else one answer of the core; null when neither answers.
export function watchPower(onReading: (onBattery: boolean) => void): () => void {
  let stopped = false;
  let off = () => {};
  const nav = navigator as Navigator & { getBattery?: () => Promise<BatteryLike> };
  const fallback = () =>
    invoke<boolean>('is_on_battery').then(
      (b) => !stopped && typeof b === 'boolean' && onReading(b),
      () => {},
    );
  if (typeof nav.getBattery === 'function') {
    nav.getBattery().then(
      (battery) => {
        if (stopped) return;
        const read = () => onReading(!battery.charging);
        read();
        battery.addEventListener('chargingchange', read);
        off = () => battery.removeEventListener('chargingchange', read);
      },
      () => void fallback(),
    );
  } else void fallback();
  return () => {
    stopped = true;
    off();
  };
}

export function usePowerSource(): boolean | null {
  const [onBattery, setOnBattery] = useState<boolean | null>(null);
  useEffect(() => watchPower(setOnBattery), []);
  return onBattery;
}

export function ProcessingHost({ openConversation, markTranscribed }: { openConversation: (id: string) => void; markTranscribed?: (id: string) => void }) {
  const [request, setRequest] = useState<QueueRequestDetail | null>(null);
  const phase = useProcessing((s) => s.phase);
  const openRef = useRef(openConversation);
  openRef.current = openConversation;
  const markRef = useRef(markTranscribed);
  markRef.current = markTranscribed;

  useEffect(() => {
    const deps: QueueDeps = { toast: showToast, openConversation: (id) => openRef.current(id) };
    const bridge = new PipelineEventBridge({
      toast: showToast,
      markTranscribed: (id) => markRef.current?.(id),
      startQueueItem: (item) => void startQueueItem(item, deps),
      reloadSession: (id) => {
        if (sessionStore.state.session?.sessionId === id) void sessionStore.loadSession(id);
      },
    });
    void bridge.mount();
    const onRequest = (event: Event) => {
      const detail = (event as CustomEvent<QueueRequestDetail>).detail;
      if (detail && typeof detail.sessionId === 'string') setRequest(detail);
    };
    window.addEventListener(QUEUE_REQUEST_EVENT, onRequest);
    return () => {
      bridge.unmount();
      window.removeEventListener(QUEUE_REQUEST_EVENT, onRequest);
    };
  }, []);

  const active = phase === 'preparing' || phase === 'running';
  useEffect(() => {
    if (!active) return;
    const tick = setInterval(() => processingStore.tickElapsed(), 1000);
    const stopWatch = watchPower((b) => processingStore.notifyPowerChange(b));
    return () => {
      clearInterval(tick);
      stopWatch();
    };
  }, [active]);

  if (!request) return null;
  return (
    <QueueRequestDialog
      type={request.type}
      onAnswer={(queue) => {
        setRequest(null);
        if (queue) void confirmQueueRequest(request, { toast: showToast, openConversation: (id) => openRef.current(id) });
      }}
    />
  );
}

let leftNoticeShown = false;

// Leaving the screen of the meeting being processed: say once per job that
// it goes on in the background.
export function noteLeavingMeeting(sessionId: string): void {
  const s = processingStore.get();
  if (s.sessionId !== sessionId || (s.phase !== 'preparing' && s.phase !== 'running') || leftNoticeShown) return;
  leftNoticeShown = true;
  showToast(
    'De verwerking loopt door op de achtergrond. Scribolant reageert mogelijk iets trager.',
    5000,
    'De verwerking loopt door op de achtergrond.',
  );
}

// The notice may show again once the next job starts.
let previousPhase = processingStore.get().phase;
processingStore.subscribe(() => {
  const phase = processingStore.get().phase;
  if (previousPhase === 'idle' && phase !== 'idle') leftNoticeShown = false;
  previousPhase = phase;
});
