// The full-window recording view: capture starts when it opens, every 25 s
// chunk of the audio worker is stored encrypted, and the stop (confirmed in
// the frame) waits for the final chunk before the meeting is marked stopped.
import { useEffect, useRef, useState } from 'react';

import { errorText, openUrl } from '../lib/bridge';
import { logger } from '../lib/logger';
import { readKey, writeKey } from '../ui/localStore';
import { saveAudioChunk, saveSessionSnapshot, type SessionRecord } from '../storage/records';
import { acquireStream, buildCaptureGraph, RECORDING_WORKER_CONFIG, startErrorText, type CaptureGraph } from './capture';
import { BlockTranscriptionManager, type BlockResults } from './blockTranscription';
import { ChunkPersistence, stoppedSnapshot } from './chunkPersistence';
import { LevelMapper, SilenceDetector, type WarningLevel } from './levels';
import type { WorkerInbound, WorkerOutbound } from './workerCore';

const TAG = 'RecordingView';
const TIP_KEY = 'recordingTipCount';
const WAVE_BARS = 80;

export const RECORDING_TIP =
  'Tip: laat iedereen aan het begin zijn of haar naam noemen, bijvoorbeeld ‘Ik ben Eva’. Dit helpt bij de sprekersherkenning.';
export const SILENT_TEXT = 'Er wordt geen geluid opgenomen. Controleer of de juiste microfoon is aangesloten en niet gedempt is.';
export const FAINT_TEXT =
  'Het opgenomen geluid is erg zacht. Ga dichter bij de microfoon zitten of verhoog het microfoonvolume in Windows.';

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

export type Finalize = () => Promise<void>;

export interface RecordingScreenProps {
  initialName: string;
  deviceId?: string;
  onStopRequested: (sessionId: string, finalize: Finalize, blockResults: BlockResults | undefined) => void;
  onNameChange: (name: string) => void;
  createWorker?: () => Worker;
}

const newWorker = () => new Worker(new URL('./audioWorker.ts', import.meta.url), { type: 'module' });

export function RecordingScreen({ initialName, deviceId, onStopRequested, onNameChange, createWorker = newWorker }: RecordingScreenProps) {
  const [title, setTitle] = useState(initialName);
  const [editing, setEditing] = useState<string | null>(null);
  const [paused, setPaused] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [wave, setWave] = useState<number[]>(() => Array(WAVE_BARS).fill(0));
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<WarningLevel>(null);
  const [tip, setTip] = useState(false);
  const [sessionId, setSessionId] = useState<string | null>(null);

  const pausedRef = useRef(false);
  const level = useRef(0);
  const session = useRef<SessionRecord | null>(null);
  const worker = useRef<Worker | null>(null);
  const graph = useRef<CaptureGraph | null>(null);
  const persistence = useRef<ChunkPersistence | null>(null);
  const mapper = useRef(new LevelMapper());
  const silence = useRef(new SilenceDetector((l) => setWarning(l)));
  const stopping = useRef(false);
  const blocks = useRef<BlockTranscriptionManager | null>(null);

  useEffect(() => {
    let cancelled = false;
    const w = createWorker();
    worker.current = w;
    // Blocks are built from the stored chunks by position: a chunk counts
    // once it and every earlier one are stored.
    const store = new ChunkPersistence({ save: saveAudioChunk, onStoredInOrder: (count) => void blocks.current?.checkAndProcessNext(count) });
    persistence.current = store;
    w.onmessage = (event: MessageEvent<WorkerOutbound>) => store.handle(event.data);
    w.onerror = (event) => logger.error(TAG, 'Worker error', { error: String((event as ErrorEvent).message ?? event) });
    const post = (message: WorkerInbound) => w.postMessage(message);
    const id = `session-${Date.now()}`;
    let tipTimer: ReturnType<typeof setTimeout> | undefined;

    void (async () => {
      let stream: MediaStream | undefined;
      try {
        stream = await acquireStream(deviceId);
        if (cancelled) {
          stream.getTracks().forEach((t) => t.stop());
          return;
        }
        graph.current = await buildCaptureGraph(
          stream,
          { type: 'init', sessionId: id, config: RECORDING_WORKER_CONFIG, nextChunk: store.nextChunk },
          {
            active: () => !pausedRef.current && !stopping.current,
            post,
            level: (f) => (level.current = f),
            mapper: mapper.current,
            silence: silence.current,
          },
        );
      } catch (failure) {
        stream?.getTracks().forEach((t) => t.stop());
        logger.error(TAG, 'Start recording error', { error: errorText(failure) });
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
      logger.info(TAG, 'Recording started', { sessionId: id });
    })();

    return () => {
      cancelled = true;
      clearTimeout(tipTimer);
      void blocks.current?.cancel();
      graph.current?.teardown();
      graph.current = null;
      w.terminate();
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

  const togglePause = () => {
    pausedRef.current = !pausedRef.current;
    setPaused(pausedRef.current);
    silence.current.reset();
    mapper.current.reset();
  };

  const finalize: Finalize = async () => {
    const record = session.current;
    const store = persistence.current;
    if (!record || !store || !worker.current) return;
    const w = worker.current;
    stopping.current = true;
    const manager = blocks.current;
    if (manager) {
      await manager.cancel();
      await manager.waitForIdle();
    }
    await store.flush(() => w.postMessage({ type: 'stop' }));
    await saveSessionSnapshot(stoppedSnapshot(record, Date.now()));
  };

  const blockResults = (): BlockResults | undefined => {
    const results = blocks.current?.stopResults(persistence.current?.received ?? 0);
    if (results) logger.debug(TAG, 'Passing results to stop handler', { segments: results.segments.length, offsetMs: results.offsetMs });
    return results;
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

  const banner = !paused && warning === 'silent' ? 'silent' : !paused && warning === 'faint' ? 'faint' : null;

  return (
    <main className="recording-screen" data-session={sessionId ?? ''} style={{ minHeight: '100vh', padding: 24, display: 'flex', flexDirection: 'column', gap: 16 }}>
      <div className="banner-stack">
        {banner === 'silent' && (
          <div className="notice notice-alarm" data-banner="near-silence-silent">
            🎙̸ {SILENT_TEXT}
          </div>
        )}
        {banner === 'faint' && (
          <div className="notice notice-warning" data-banner="near-silence-faint">
            {FAINT_TEXT}{' '}
            <button
              type="button"
              className="button button-secondary"
              onClick={() => void openUrl('ms-settings:sound').catch((e: unknown) => logger.warn(TAG, 'Failed to open Windows sound settings', { error: errorText(e) }))}
            >
              Windows-geluidsinstellingen openen
            </button>
          </div>
        )}
        {tip && (
          <div className="notice notice-info" data-banner="recording-tip">
            {RECORDING_TIP}
            <button type="button" aria-label="Tip sluiten" onClick={() => setTip(false)}>
              ×
            </button>
          </div>
        )}
        <div aria-live="polite" className="visually-hidden">
          {banner ? 'Er wordt weinig of geen geluid opgenomen. Controleer of de juiste microfoon is geselecteerd.' : ''}
        </div>
      </div>
      <header style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        {editing === null ? (
          <button type="button" className="recording-title" onClick={() => setEditing(title)}>
            {title} ✎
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
            <button type="button" aria-label="Bevestigen" onClick={commitName}>
              ✓
            </button>
            <button type="button" aria-label="Annuleren" onClick={() => setEditing(null)}>
              ✕
            </button>
          </>
        )}
      </header>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <span role="img" aria-label={paused ? 'Opname gepauzeerd' : 'Opname actief'}>
          {paused ? '❚❚' : '●'}
        </span>
        <span className="recording-timer" data-testid="elapsed">
          {formatElapsed(elapsed)}
        </span>
      </div>
      <div className="waveform" style={{ display: 'flex', alignItems: 'center', gap: 2, height: 80, opacity: paused ? 0.4 : 1 }}>
        {wave.map((v, k) => (
          <span key={k} style={{ width: 3, height: `${Math.max(8, v)}%`, background: 'var(--color-primary, #2563eb)' }} />
        ))}
      </div>
      <div style={{ display: 'flex', gap: 12 }}>
        <button type="button" className="button button-secondary" aria-label={paused ? 'Hervatten' : 'Pauzeren'} disabled={!sessionId} onClick={togglePause}>
          {paused ? '▶' : '❚❚'}
        </button>
        <button
          type="button"
          className="button button-danger"
          disabled={!sessionId}
          onClick={() => sessionId && onStopRequested(sessionId, finalize, blockResults())}
        >
          Opname stoppen
        </button>
      </div>
      {error && (
        <div role="alertdialog" aria-labelledby="mic-error-title" className="dialog">
          <h2 id="mic-error-title">Fout bij microfoon</h2>
          <p>{error}</p>
          <button type="button" className="button button-secondary" onClick={() => setError(null)}>
            Sluiten
          </button>
        </div>
      )}
    </main>
  );
}
