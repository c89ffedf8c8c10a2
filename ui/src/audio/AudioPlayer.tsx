// The player above the transcript, and the WAV export of the export dialog.

import { useEffect, useRef, useState, useSyncExternalStore } from 'react';

import { closeGuard } from '../app/closeRequest';
import { errorText, message } from '../lib/bridge';
import { errorKind, logger } from '../lib/logger';
import { ProgressBar } from '../ui/layout';
import { getSession } from '../storage/records';
import { sessionStore } from '../conversation/sessionStore';
import { recordingDateKey } from '../storage/dates';
import { barCount, barHeights, formatPlayerTime, nextRate, playStart, PlaybackManager, rateLabel, seekForKey } from './player';
import { exportSessionWav, wavExportFileName, WavExportCancelledError, type WavExportProgress } from './wav';

export const LANDING_TEXT = 'De laatste audio wordt nog opgeslagen…';

export interface AudioPlayerProps {
  sessionId: string;
  // Visible transcript range in seconds, reported by the transcript view.
  visibleRange?: [number, number] | null;
  onTranscriptTab?: boolean;
  scrollToTime?: (seconds: number) => void;
}

export function AudioPlayer({ sessionId, visibleRange = null, onTranscriptTab = true, scrollToTime }: AudioPlayerProps) {
  const manager = useRef<PlaybackManager | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [rate, setRate] = useState(1);
  const [muted, setMuted] = useState(false);
  const [width, setWidth] = useState(400);
  const strip = useRef<HTMLDivElement>(null);
  const lastFollow = useRef(0);
  // The time callback is set once per meeting; it reads the latest props here.
  const latest = useRef({ visibleRange, onTranscriptTab, scrollToTime });
  latest.current = { visibleRange, onTranscriptTab, scrollToTime };

  useEffect(() => {
    const m = new PlaybackManager();
    manager.current = m;
    m.onTimeUpdate((t) => {
      setTime(t);
      const { visibleRange: range, onTranscriptTab: following, scrollToTime: scroll } = latest.current;
      if (following && range && t > range[1] && Date.now() - lastFollow.current >= 1000) {
        lastFollow.current = Date.now();
        scroll?.(t);
      }
    });
    m.onDurationChange(setDuration);
    m.onEnded(() => {
      setPlaying(false);
      setTime(m.getDuration());
    });
    setLoading(true);
    m.loadAudio(sessionId).then(
      () => setLoading(false),
      (e) => {
        logger.error('ConversationDetail', 'Audio loading failed', { error: errorText(e), reason: errorKind(e) });
        setLoading(false);
        setError('Fout bij laden van audio');
      },
    );
    return () => m.cleanup();
    // The callbacks read the latest props through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  useEffect(() => {
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const seek = (t: number) => {
    manager.current?.seek(t);
    setTime(t);
    scrollToTime?.(t);
  };
  const toggle = async () => {
    const m = manager.current;
    if (!m) return;
    if (m.isPlaying()) {
      m.pause();
      setPlaying(false);
      return;
    }
    if (onTranscriptTab) {
      const start = playStart(m.getCurrentTime(), duration, visibleRange);
      if (start !== null) m.seek(start);
    }
    await m.play();
    setPlaying(m.isPlaying());
  };

  const n = barCount(width);
  const heights = barHeights(sessionId, n);
  const total = n * 3 + (n - 1) * 2;
  const colour = (i: number) => {
    if (!(duration > 0)) return 'var(--neutral-100)';
    if (playing) return i < (time / duration) * n ? 'var(--primary-400)' : 'var(--neutral-200)';
    if (visibleRange) {
      const t = ((i + 0.5) / n) * duration;
      if (t >= visibleRange[0] && t <= visibleRange[1]) return 'var(--primary-400)';
    }
    return 'var(--neutral-200)';
  };
  // A stopped recording's last chunk may still be on its way; the player reads
  // the meeting anew once it has landed, so until then nothing has failed.
  const landing = useSyncExternalStore(closeGuard.subscribe, () => closeGuard.landings).some((l) => l.sessionId === sessionId);
  const shownError = error && landing ? LANDING_TEXT : error;
  const clock = duration > 0 ? `${formatPlayerTime(time)} / ${formatPlayerTime(duration)}` : '00:00';

  return (
    <div className="audio-player" style={{ display: 'flex', alignItems: 'center', gap: 8, padding: 8 }}>
      <button type="button" className="button button-secondary" disabled={loading || !!error} aria-busy={loading || undefined} onClick={() => void toggle()}>
        {loading ? '…' : playing ? 'Pauzeren' : 'Afspelen'}
      </button>
      <div ref={strip} style={{ flex: 1, minWidth: 0, overflow: 'hidden' }}>
        {shownError ? (
          <span className="muted">{shownError}</span>
        ) : (
          <div
            role="slider"
            tabIndex={0}
            aria-label="Zoek in audio"
            aria-valuemin={0}
            aria-valuemax={Math.round(duration)}
            aria-valuenow={Math.round(time)}
            aria-valuetext={formatPlayerTime(time)}
            style={{ display: 'flex', alignItems: 'center', gap: 2, height: 28, cursor: 'pointer' }}
            onClick={(e) => {
              if (!(duration > 0)) return;
              const box = e.currentTarget.getBoundingClientRect();
              seek(Math.min(1, Math.max(0, (e.clientX - box.left) / total)) * duration);
            }}
            onKeyDown={(e) => {
              const t = seekForKey(e.key, time, duration);
              if (t === null) return;
              e.preventDefault();
              seek(t);
            }}
          >
            {heights.map((h, i) => (
              <span key={i} style={{ width: 3, height: h, flex: 'none', background: colour(i), borderRadius: 1 }} />
            ))}
          </div>
        )}
      </div>
      <span className="audio-time">{clock}</span>
      <button
        type="button"
        className="button button-secondary"
        aria-label={`Afspeelsnelheid ${rateLabel(rate)}`}
        onClick={() => {
          const r = nextRate(rate);
          setRate(r);
          manager.current?.setPlaybackRate(r);
        }}
      >
        {rateLabel(rate)}
      </button>
      <button
        type="button"
        className="button button-secondary"
        onClick={() => {
          manager.current?.setMuted(!muted);
          setMuted(!muted);
        }}
      >
        {muted ? 'Geluid aan' : 'Geluid uit'}
      </button>
    </div>
  );
}

// ---- WAV export from the export dialog --------------------------------------------

// The save dialog's suggestion: the meeting name and the recording day, from
// the open working copy, else the stored record.
export async function defaultWavFileName(sessionId: string): Promise<string> {
  const held = sessionStore.state.session;
  const record = held && held.sessionId === sessionId ? held : await getSession(sessionId).catch(() => undefined);
  const day = record ? recordingDateKey(record) : null;
  const name = record?.metadata?.name;
  return wavExportFileName(typeof name === 'string' ? name : undefined, day ?? '');
}

/** The export dialog's hold on the WAV export: the other entries wait while it runs. */
export interface ExportAudioProps {
  sessionId: string;
  /** Another export of the dialog runs. */
  disabled?: boolean;
  onRunning?: (running: boolean) => void;
}

export function ExportAudio({ sessionId, disabled = false, onRunning }: ExportAudioProps) {
  const [progress, setProgress] = useState<WavExportProgress | null>(null);
  const [running, setRunning] = useState(false);
  const cancelled = useRef(false);
  const start = async () => {
    if (running || disabled) return;
    setRunning(true);
    onRunning?.(true);
    cancelled.current = false;
    try {
      const file = await defaultWavFileName(sessionId);
      const path = await exportSessionWav(sessionId, file, { onProgress: setProgress, isCancelled: () => cancelled.current });
      if (path) await message(`Audio opgeslagen:\n${path}`, { title: 'Export geslaagd', kind: 'info' });
    } catch (error) {
      if (error instanceof WavExportCancelledError)
        await message('De audio-export is geannuleerd. Er is geen bestand opgeslagen.', { title: 'Export geannuleerd', kind: 'info' });
      else await message(`Export mislukt: ${errorText(error)}`, { title: 'Export mislukt', kind: 'error' });
    } finally {
      setProgress(null);
      setRunning(false);
      onRunning?.(false);
      cancelled.current = false;
    }
  };
  const finishing = progress?.phase === 'finishing';
  const percent = progress?.percent ?? 0;
  return (
    <div className="export-audio">
      <button type="button" className="button button-secondary" disabled={running || disabled} aria-busy={running || undefined} onClick={() => void start()}>
        {running && <span className="spinner" aria-hidden="true" />}
        {!running ? 'WAV (.wav)' : finishing ? 'Afronden…' : `Exporteren… ${percent}%`}
      </button>
      {running && !finishing && (
        <button type="button" className="button button-secondary" onClick={() => (cancelled.current = true)}>
          Annuleren
        </button>
      )}
      {running && (
        <ProgressBar label="Voortgang audio-export" percent={percent} />
      )}
    </div>
  );
}
