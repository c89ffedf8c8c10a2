// The full-window recording view: capture starts when it opens, every 25 s
// chunk of the audio worker is stored encrypted, and the stop (confirmed in
// the frame) waits for the final chunk before the meeting is marked stopped.
import { useEffect, useRef, useState } from 'react';

import { ask, errorText } from '../lib/bridge';
import { errorKind, logger } from '../lib/logger';
import { readKey, writeKey } from '../ui/localStore';
import { showToast, visuallyHidden } from '../ui/toast';
import { chunksAudioMs, getSessionChunks, saveAudioChunk, saveSessionSnapshot, type SessionRecord } from '../storage/records';
import { deleteIncompleteRecording } from '../storage/retention';
import {
  acquireDevice,
  acquireStream,
  buildCaptureGraph,
  RECORDING_WORKER_CONFIG,
  startErrorText,
  stopStream,
  type CaptureGraph,
} from './capture';
import { BlockTranscriptionManager, type BlockResults } from './blockTranscription';
import { ChunkPersistence, snapshotAt, stoppedSnapshot } from './chunkPersistence';
import { friendlyMicrophoneName, LevelMapper, SilenceDetector, type WarningLevel } from './levels';
import { MicController, type RebuildTag } from './micController';
import { announcementFor, bannerStack, FALLBACK_BUTTON, type Announcement, type Banner } from './micState';
import {
  deviceForNewRecording,
  listPhysicalMicrophones,
  microphoneListed,
  PREFERRED_MIC_KEY,
  probeMicrophones,
  resolveOriginalMicrophone,
} from './microphones';
import { MicrophoneErrorDialog } from './MicrophoneErrorDialog';
import { MicrophoneMenu } from './MicrophoneMenu';
import { StorageFullBanner, useHeldMs, useRecordHeld } from './StorageFullNotice';
import { SoundSettingsButton } from './SoundSettingsButton';
import type { WorkerInbound, WorkerOutbound } from './workerCore';
import { Icon } from '../ui/icons';

const TAG = 'RecordingView';
// How long a worker that missed the stop's time limit may still send its last chunk.
const LATE_STOP_CAP_MS = 120_000;
const TIP_KEY = 'recordingTipCount';
const WAVE_BARS = 80;
// How often a recording looks whether its microphone is still there.
const DEVICE_WATCH_MS = 2000;

export function formatElapsed(seconds: number): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
}

/** Shows the tip during the first three recordings; counts this one. */
export function takeRecordingTip(): boolean {
  const count = Number(readKey(TIP_KEY) ?? 0) || 0;
  if (count >= 3) return false;
  writeKey(TIP_KEY, String(count + 1));
  return true;
}

// What a finished recording left: a stopped meeting, or nothing at all when
// not one sample was stored (the empty meeting is removed, not listed).
export type RecordingOutcome = 'kept' | 'empty';
export type Finalize = () => Promise<RecordingOutcome>;

export interface RecordingScreenProps {
  initialName: string;
  deviceId?: string;
  onStopRequested: (sessionId: string, finalize: Finalize, blockResults: BlockResults | undefined) => void;
  onNameChange: (name: string) => void;
  /**
   * Capture runs and the meeting exists: how to end it from outside the
   * screen (the window's close). `landed` settles once the stop's last chunk
   * is in the meeting, however late the worker sends it, or when waiting
   * for it has run out.
   */
  onStarted?: (
    sessionId: string,
    finalize: Finalize,
    blockResults: () => BlockResults | undefined,
    landed: () => Promise<void>,
  ) => void;
  /**
   * The recording ended without the stop dialog, because no microphone can
   * go on with it: the id of the meeting it left (stopped, with its block
   * results), or null when it left none.
   */
  onEnded?: (sessionId: string | null, blockResults: BlockResults | undefined) => void;
  createWorker?: () => Worker;
  /** How the stop waits for its time limits (the stop's, and the late last chunk's); a test drives it. */
  stopWait?: (ms: number) => Promise<void>;
}

/**
 * Whether a recording that is over kept any audio. Only a recording whose
 * worker confirmed the end (`ended`), delivered no chunk and whose store
 * holds none counts as empty; a worker that has not answered the stop may
 * still send its last chunk, and a store that cannot be read counts as
 * holding audio, so nothing is removed on a guess.
 */
export async function recordingKeptAudio(sessionId: string, received: number, ended = true): Promise<boolean> {
  if (received > 0 || !ended) return true;
  try {
    return (await getSessionChunks(sessionId)).length > 0;
  } catch {
    return true;
  }
}

/** Marks a recording stopped, its length that of its audio once every chunk is in the store. */
async function saveStopped(record: SessionRecord, store: ChunkPersistence, stoppedAt: number): Promise<void> {
  const stopped = stoppedSnapshot(record, stoppedAt);
  // The meeting lasts as long as its audio plays, as the player shows it:
  // the pauses are not in it. Only when every chunk is in the store; a
  // chunk still held in memory keeps the clock's time.
  const chunks = await getSessionChunks(record.sessionId).catch(() => []);
  if (chunks.length > 0 && chunks.length >= store.received) stopped.totalDuration = chunksAudioMs(chunks);
  await saveSessionSnapshot({ ...stopped });
}

const newWorker = () => new Worker(new URL('./audioWorker.ts', import.meta.url), { type: 'module' });

const TONE_COLOURS: Record<Banner['tone'], { background: string; color: string }> = {
  success: { background: 'var(--success-50)', color: 'var(--success-900)' },
  warning: { background: 'var(--warning-50)', color: 'var(--warning-900)' },
  alarm: { background: 'var(--danger-50)', color: 'var(--danger-900)' },
  info: { background: 'var(--primary-50)', color: 'var(--primary-700)' },
};

export function RecordingScreen({
  initialName,
  deviceId,
  onStopRequested,
  onNameChange,
  onStarted,
  onEnded = () => {},
  createWorker = newWorker,
  stopWait,
}: RecordingScreenProps) {
  const [title, setTitle] = useState(initialName);
  const [editing, setEditing] = useState<string | null>(null);
  const [paused, setPaused] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [wave, setWave] = useState<number[]>(() => Array(WAVE_BARS).fill(0));
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<WarningLevel>(null);
  const [tip, setTip] = useState(false);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [, setMicVersion] = useState(0);
  const [spoken, setSpoken] = useState<Announcement | null>(null);
  const heldMs = useHeldMs(sessionId);
  const recordHeld = useRecordHeld(sessionId);

  const pausedRef = useRef(false);
  const captureRef = useRef(true);
  const level = useRef(0);
  const session = useRef<SessionRecord | null>(null);
  const worker = useRef<Worker | null>(null);
  const graph = useRef<CaptureGraph | null>(null);
  const persistence = useRef<ChunkPersistence | null>(null);
  const mapper = useRef(new LevelMapper());
  const silence = useRef(new SilenceDetector((l) => setWarning(l)));
  const stopping = useRef(false);
  const blocks = useRef<BlockTranscriptionManager | null>(null);
  const mic = useRef<MicController | null>(null);
  // Settles once a late last chunk has landed in the stopped meeting, or the wait for it ran out.
  const landed = useRef<Promise<void>>(Promise.resolve());

  const markPaused = (value: boolean) => {
    pausedRef.current = value;
    setPaused(value);
  };

  useEffect(() => {
    let cancelled = false;
    const w = createWorker();
    worker.current = w;
    // Blocks are built from the stored chunks by position: a chunk counts
    // once it and every earlier one are stored.
    const store = new ChunkPersistence({
      save: saveAudioChunk,
      onStoredInOrder: (count) => void blocks.current?.checkAndProcessNext(count),
      wait: stopWait,
    });
    persistence.current = store;
    w.onmessage = (event: MessageEvent<WorkerOutbound>) => store.handle(event.data);
    w.onerror = (event) => logger.error(TAG, 'Worker error', { error: String((event as ErrorEvent).message ?? event) });
    const post = (message: WorkerInbound) => w.postMessage(message);
    const id = `session-${Date.now()}`;
    let tipTimer: ReturnType<typeof setTimeout> | undefined;
    let deviceWatch: ReturnType<typeof setInterval> | undefined;
    let unwireTrack = () => {};

    const captureHooks = {
      active: () => captureRef.current && !pausedRef.current && !stopping.current,
      post,
      level: (f: number) => (level.current = f),
      mapper: mapper.current,
      silence: silence.current,
    };
    const teardown = () => {
      unwireTrack();
      unwireTrack = () => {};
      graph.current?.teardown();
      graph.current = null;
    };
    // Every graph after the first continues the worker's session: its chunk
    // numbers go on and the samples it holds are kept.
    const build = async (stream: MediaStream, tag: RebuildTag | null) => {
      graph.current = await buildCaptureGraph(
        stream,
        { type: 'init', sessionId: id, config: RECORDING_WORKER_CONFIG, nextChunk: store.nextChunk, continueSession: tag !== null },
        captureHooks,
      );
      if (tag !== null) mapper.current.reset();
      if (tag !== null) silence.current.reset();
      const track = stream.getAudioTracks()[0];
      const ended = () => {
        logger.debug(TAG, 'Audio track ended', { graph: tag ?? 'start' });
        controller.trackEnded();
      };
      track?.addEventListener('ended', ended);
      unwireTrack = () => track?.removeEventListener('ended', ended);
    };

    const controller = new MicController({
      acquire: (device) => acquireDevice(device),
      build: (stream, tag) => build(stream, tag),
      teardown,
      setCapture: (active) => (captureRef.current = active),
      capturing: () => captureRef.current && !pausedRef.current,
      setPaused: markPaused,
      stopWorker: () => post({ type: 'stop' }),
      saveSnapshot: async (state) => {
        const record = session.current;
        if (!record) return;
        await saveSessionSnapshot({ ...snapshotAt(record, state, Date.now()) });
      },
      probe: (original) => probeMicrophones(original),
      listed: (original) => microphoneListed(original),
      refreshDevices: () => listPhysicalMicrophones(),
      ask: (text, options) => ask(text, options),
      showError: setError,
      toast: (text, ms) => showToast(text, ms),
      storePreferred: (device) => writeKey(PREFERRED_MIC_KEY, device),
      onChange: () => setMicVersion((v) => v + 1),
      now: () => Date.now(),
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    });
    mic.current = controller;
    const deviceChanged = () => void controller.onDeviceChange();

    void (async () => {
      let stream: MediaStream | undefined;
      try {
        stream = await acquireStream(await deviceForNewRecording(deviceId));
        if (cancelled) {
          stopStream(stream);
          return;
        }
        await build(stream, null);
      } catch (failure) {
        stopStream(stream);
        logger.error(TAG, 'Start recording error', { error: errorText(failure), reason: errorKind(failure) });
        if (!cancelled) setError(startErrorText(failure));
        return;
      }
      const start = Date.now();
      if (takeRecordingTip()) {
        setTip(true);
        tipTimer = setTimeout(() => setTip(false), 15000);
      }
      const record: SessionRecord = {
        sessionId: id,
        startTime: start,
        lastUpdate: start,
        state: 'recording',
        chunks: [],
        totalDuration: 0,
        metadata: { name: initialName },
      };
      session.current = record;
      blocks.current = new BlockTranscriptionManager(id);
      setSessionId(id);
      await saveSessionSnapshot({ ...record }).catch((e: unknown) =>
        logger.error(TAG, 'Failed to save session snapshot', { error: errorText(e) }),
      );
      const track = stream.getAudioTracks()[0];
      if (track && !cancelled) {
        const { original, current } = await resolveOriginalMicrophone(track);
        if (cancelled) return;
        controller.setOriginal(original, current);
        await controller.refresh();
        navigator.mediaDevices?.addEventListener?.('devicechange', deviceChanged);
        // Not every engine reports a device that went away.
        deviceWatch = setInterval(() => void controller.checkOriginalListed(), DEVICE_WATCH_MS);
      }
      logger.info(TAG, 'Recording started', { sessionId: id });
    })();

    return () => {
      cancelled = true;
      clearTimeout(tipTimer);
      clearInterval(deviceWatch);
      void blocks.current?.cancel();
      navigator.mediaDevices?.removeEventListener?.('devicechange', deviceChanged);
      controller.dispose();
      teardown();
      // A worker that has not answered the stop yet still holds the last
      // chunk: it goes when that chunk is stored.
      void Promise.race([store.stopSettled, new Promise((resolve) => setTimeout(resolve, LATE_STOP_CAP_MS))]).then(() => w.terminate());
    };
    // The screen records one session for its whole life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!sessionId || paused) return;
    const timer = setInterval(() => setElapsed((s) => s + 1), 1000);
    let smoothed = 0;
    let last = 0;
    let frame = 0;
    const draw = (t: number) => {
      if (t - last >= 33) {
        last = t;
        smoothed = 0.85 * smoothed + 0.15 * level.current;
        setWave((values) => [...values.slice(1), smoothed * 100]);
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      clearInterval(timer);
      cancelAnimationFrame(frame);
    };
  }, [sessionId, paused]);

  const controller = mic.current;
  const micState = controller?.state ?? { kind: 'normal' as const };
  const waiting = micState.kind === 'waiting_for_original';
  const stack = bannerStack({ mic: micState, original: controller?.original ?? null, warning, paused, tip });
  const announcement = announcementFor(stack[0], micState);

  // Screen readers hear the first banner only when its key changes.
  useEffect(() => {
    setSpoken((previous) => (previous?.key === announcement?.key ? previous : announcement));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [announcement?.key]);

  const togglePause = () => {
    if (waiting) return;
    markPaused(!pausedRef.current);
    silence.current.reset();
    mapper.current.reset();
  };

  const blockResults = (): BlockResults | undefined => {
    const results = blocks.current?.stopResults(persistence.current?.received ?? 0);
    if (results) logger.debug(TAG, 'Passing results to stop handler', { segments: results.segments.length, offsetMs: results.offsetMs });
    return results;
  };

  const finalize: Finalize = async () => {
    const record = session.current;
    const store = persistence.current;
    if (!record || !store || !worker.current) return 'kept';
    const w = worker.current;
    stopping.current = true;
    const manager = blocks.current;
    if (manager) {
      await manager.cancel();
      await manager.waitForIdle();
    }
    const ended = await store.flush(() => w.postMessage({ type: 'stop' }));
    if (!(await recordingKeptAudio(record.sessionId, store.received, ended))) {
      // A meeting without a second of audio can be neither played nor
      // processed; listing it would only leave the user an empty entry.
      await deleteIncompleteRecording(record.sessionId);
      logger.info(TAG, 'Recording ended without audio; its empty meeting was removed', { sessionId: record.sessionId });
      return 'empty';
    }
    // A full store may refuse the stopped state too: it is then held with
    // the audio, and the meeting opens from what is in memory.
    const stoppedAt = Date.now();
    await saveStopped(record, store, stoppedAt).catch((error: unknown) =>
      logger.error(TAG, 'Failed to save session snapshot', { error: errorText(error) }),
    );
    if (!ended) {
      // The worker's last chunk comes after the stop's limit: it lands in
      // this meeting, which then takes its length again.
      const late = store.stopSettled
        .then(() => saveStopped(record, store, stoppedAt))
        .then(() => window.dispatchEvent(new CustomEvent('session-updated', { detail: { sessionId: record.sessionId } })))
        .catch((error: unknown) => logger.error(TAG, 'Failed to save session snapshot', { error: errorText(error) }));
      const wait = stopWait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
      landed.current = Promise.race([late, wait(LATE_STOP_CAP_MS)]).then(() => {});
    }
    return 'kept';
  };

  useEffect(() => {
    if (sessionId) onStarted?.(sessionId, finalize, blockResults, () => landed.current);
    // finalize and blockResults read only refs: the first ones serve the whole recording.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  // Closing the microphone error: while a microphone can still carry the
  // recording on (one being waited for, or capture running), the screen
  // stays; otherwise the recording is over and ends as a stop would.
  const closeError = async () => {
    const record = session.current;
    if (!record) {
      // Capture never began, so nothing was stored.
      onEnded(null, undefined);
      return;
    }
    if (captureRef.current || mic.current?.state.kind === 'waiting_for_original') {
      setError(null);
      return;
    }
    const results = blockResults();
    const outcome = await finalize().catch((failure: unknown) => {
      logger.error(TAG, 'Failed to end recording', { error: errorText(failure) });
      return 'kept' as const;
    });
    onEnded(outcome === 'kept' ? record.sessionId : null, outcome === 'kept' ? results : undefined);
  };

  const commitName = () => {
    const name = (editing ?? '').trim();
    if (name === '') return;
    setTitle(name);
    setEditing(null);
    onNameChange(name);
    if (session.current) {
      session.current.metadata = { ...session.current.metadata, name };
      void saveSessionSnapshot({ ...session.current }).catch((e: unknown) =>
        logger.error(TAG, 'Failed to save session snapshot', { error: errorText(e) }),
      );
    }
  };

  const actionButton = (action: Banner['actions'][number]) => {
    if (action === 'resume')
      return (
        <button key={action} type="button" className="button button-primary" onClick={() => void controller?.handleResumeWithOriginal()}>
          Hervatten
        </button>
      );
    if (action === 'fallback')
      return (
        <button key={action} type="button" className="button button-secondary" onClick={() => void controller?.handleSwitchToFallback()}>
          {FALLBACK_BUTTON}
        </button>
      );
    if (action === 'sound-settings')
      return (
        <SoundSettingsButton key={action} />
      );
    return (
      <button key={action} type="button" className="banner-close" aria-label="Tip sluiten" onClick={() => setTip(false)}>
        <Icon name="cancel" size={16} />
      </button>
    );
  };

  const looksPaused = paused || waiting;
  const devices = controller?.devices ?? [];

  const inUse = devices.find((d) => d.deviceId === controller?.current);
  const micName = friendlyMicrophoneName(inUse?.label ?? controller?.original?.label ?? '');

  return (
    <main className="recording-screen full-window" data-session={sessionId ?? ''} data-mic-state={micState.kind}>
      {/* Over the screen's top edge, not in its flow: a banner that comes or goes moves no button. */}
      <div className="banner-stack recording-banners">
        <StorageFullBanner heldMs={heldMs} recordHeld={recordHeld} />
        {stack.map((banner) => (
          <div
            key={banner.key}
            className="notice"
            data-banner={banner.key}
            data-tone={banner.tone}
            style={{ ...TONE_COLOURS[banner.tone], padding: '10px 16px', borderRadius: 'var(--radius-lg)', boxShadow: 'var(--shadow-md)' }}
          >
            {banner.key === 'near-silence-silent' && <Icon name="microphone-off" style={{ marginRight: 'var(--space-2)' }} />}
            {banner.text} {banner.actions.map(actionButton)}
          </div>
        ))}
        <div aria-live="polite" style={visuallyHidden} data-testid="recording-announce-polite">
          {spoken?.politeness === 'polite' ? spoken.text : ''}
        </div>
        <div aria-live="assertive" style={visuallyHidden} data-testid="recording-announce-assertive">
          {spoken?.politeness === 'assertive' ? spoken.text : ''}
        </div>
      </div>
      <section className="card recording-stage" aria-label="Opname">
        <header className="recording-header">
          {editing === null ? (
            <button type="button" className="recording-title" onClick={() => setEditing(title)}>
              {title} <Icon name="edit" size={16} />
            </button>
          ) : (
            <>
              <input
                autoFocus
                value={editing}
                aria-label="Titel gesprek"
                onFocus={(e) => e.target.select()}
                onChange={(e) => setEditing(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') commitName();
                  if (e.key === 'Escape') setEditing(null);
                }}
              />
              <button type="button" className="button button-primary icon-button" aria-label="Bevestigen" onClick={commitName}>
                <Icon name="check" />
              </button>
              <button type="button" className="button button-secondary icon-button" aria-label="Annuleren" onClick={() => setEditing(null)}>
                <Icon name="cancel" />
              </button>
            </>
          )}
        </header>
        <div className="recording-clock">
          {/* Until capture runs nothing is recorded: the mark keeps its room but does not show. */}
          <span
            role="img"
            aria-label={looksPaused ? 'Opname gepauzeerd' : 'Opname actief'}
            aria-hidden={sessionId ? undefined : true}
            className="recording-status"
            style={sessionId ? undefined : { visibility: 'hidden' }}
          >
            {looksPaused ? <Icon name="pause" color="var(--warning-500)" /> : <span className="recording-dot" />}
          </span>
          <span className="recording-timer" data-testid="elapsed">
            {formatElapsed(elapsed)}
          </span>
        </div>
        <div className="waveform" style={{ opacity: looksPaused ? 0.4 : 1 }}>
          {wave.map((v, k) => (
            <span key={k} style={{ height: `${Math.max(8, v)}%` }} />
          ))}
        </div>
        <div className="recording-controls">
          <button
            type="button"
            className="button button-secondary recording-pause"
            aria-label={paused ? 'Hervatten' : 'Pauzeren'}
            disabled={!sessionId || waiting}
            onClick={togglePause}
          >
            <Icon name={paused ? 'play' : 'pause'} />
          </button>
          <button
            type="button"
            className="button button-danger recording-stop"
            disabled={!sessionId}
            onClick={() => sessionId && onStopRequested(sessionId, finalize, blockResults())}
          >
            <Icon name="stop" size={16} />
            Opname stoppen
          </button>
        </div>
        <div className="recording-microphone">
          {controller && devices.length > 1 && !waiting ? (
            <MicrophoneMenu
              devices={devices}
              current={controller.current}
              disabled={paused || controller.switching}
              switching={controller.switching}
              level={(wave[wave.length - 1] ?? 0) / 100}
              onChoose={(device) => void controller.switchMicrophone(device)}
            />
          ) : (
            controller && (
              // Keeps its room before capture runs, so nothing below moves when it shows.
              <span data-testid="microphone-in-use" aria-hidden={sessionId ? undefined : true} style={sessionId ? undefined : { visibility: 'hidden' }}>
                <Icon name="microphone" size={16} /> Microfoon: {micName}
              </span>
            )
          )}
        </div>
      </section>
      {error && <MicrophoneErrorDialog text={error} onClose={closeError} />}
    </main>
  );
}
