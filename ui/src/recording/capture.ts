// The microphone layer: opening the stream with the engine's speech
// processing off and releasing it, the Web Audio graph that hands 48 kHz
// blocks to the audio worker together with the level for the meters, and
// the way to the system's sound settings.

import { errorText, openUrl } from '../lib/bridge';
import { logger } from '../lib/logger';
import { frameLevels, LevelMapper, SilenceDetector, type WarningLevel } from './levels';
import { DEFAULT_WORKER_CONFIG, type WorkerConfig, type WorkerInbound } from './workerCore';

export const CAPTURE_CONSTRAINTS = { echoCancellation: false, noiseSuppression: false, autoGainControl: false } as const;

// A recording's chunks follow each other without overlap.
export const RECORDING_WORKER_CONFIG: WorkerConfig = { ...DEFAULT_WORKER_CONFIG, overlapDuration: 0 };

export function constraintsFor(deviceId?: string): MediaTrackConstraints {
  return deviceId && deviceId !== 'default' ? { ...CAPTURE_CONSTRAINTS, deviceId: { exact: deviceId } } : { ...CAPTURE_CONSTRAINTS };
}

/** Ends every track of the stream, which frees its device; nothing without one. */
export function stopStream(stream: MediaStream | null | undefined): void {
  stream?.getTracks().forEach((t) => t.stop());
}

/** Opens exactly this device ("" or "default": the system default), speech hint set. */
export async function acquireDevice(deviceId?: string, media: MediaDevices = navigator.mediaDevices): Promise<MediaStream> {
  const stream = await media.getUserMedia({ audio: constraintsFor(deviceId) });
  const track = stream.getAudioTracks()[0] as (MediaStreamTrack & { contentHint?: string }) | undefined;
  if (track && 'contentHint' in track) track.contentHint = 'speech-recognition';
  return stream;
}

/** Opens the microphone at a recording's start; a given device that is gone falls back to the system default. */
export async function acquireStream(deviceId?: string, media: MediaDevices = navigator.mediaDevices): Promise<MediaStream> {
  logger.debug('Mic', 'getUserMedia constraint', constraintsFor(deviceId));
  try {
    return await acquireDevice(deviceId, media);
  } catch (error) {
    const name = (error as { name?: string })?.name;
    if (!deviceId || (name !== 'OverconstrainedError' && name !== 'NotFoundError')) throw error;
    logger.warn('Mic', 'Device unavailable, falling back to system default', { deviceId });
    return acquireDevice(undefined, media);
  }
}

// Where a too faint or distorted microphone is turned up or down: the
// recording screen's banner and the set-up's level test offer it. The core
// opens the desktop's own sound panel for the settings address.
export const SOUND_SETTINGS_BUTTON = 'Geluidsinstellingen openen';
const SOUND_SETTINGS_ADDRESS = 'ms-settings:sound';

// Shown when no sound panel could be started, so the click never does nothing.
export const SOUND_SETTINGS_UNAVAILABLE =
  'De geluidsinstellingen konden op deze computer niet worden geopend. Open ze via het instellingenmenu van uw bureaublad.';

/** Opens the system's sound settings; resolves to the Dutch text to show when that failed, else null. */
export async function openSoundSettings(open: (url: string) => Promise<void> = openUrl): Promise<string | null> {
  try {
    await open(SOUND_SETTINGS_ADDRESS);
    return null;
  } catch (e) {
    logger.warn('RecordingView', 'Failed to open the sound settings', { error: errorText(e) });
    return SOUND_SETTINGS_UNAVAILABLE;
  }
}

// What went wrong when the engine would not open a microphone, read from
// the error's name. The engine's own message is English and never shown.
export type MicFailure = 'denied' | 'missing' | 'busy' | 'other';

const FAILURE_BY_NAME: Record<string, MicFailure> = {
  NotAllowedError: 'denied',
  SecurityError: 'denied',
  PermissionDeniedError: 'denied',
  NotFoundError: 'missing',
  OverconstrainedError: 'missing',
  DevicesNotFoundError: 'missing',
  NotReadableError: 'busy',
  AbortError: 'busy',
  TrackStartError: 'busy',
};

export function micFailure(error: unknown): MicFailure {
  const name = (error as { name?: unknown })?.name;
  return (typeof name === 'string' && FAILURE_BY_NAME[name]) || 'other';
}

// True for the engine's failures (a DOMException or a TypeError from a media
// call), whose message is the engine's English; false for the page's own errors.
export function isEngineFailure(error: unknown): boolean {
  return (typeof DOMException !== 'undefined' && error instanceof DOMException) || error instanceof TypeError || micFailure(error) !== 'other';
}

// Said of a microphone that failed in a way without a text of its own.
export const MIC_OPEN_FAILED = 'de microfoon kon niet worden geopend';

/** The overlay text of a failed start. */
export function startErrorText(error: unknown): string {
  switch (micFailure(error)) {
    case 'denied':
      return 'Microfoon toegang geweigerd. Sta microfoon toegang toe in uw browserinstellingen.';
    case 'missing':
      return 'Geen microfoon gevonden. Controleer of uw microfoon correct is aangesloten.';
    case 'busy':
      return 'Microfoon wordt gebruikt door een andere applicatie.';
    default: {
      const message = (error as { message?: string })?.message;
      if (isEngineFailure(error)) return `Opname starten mislukt: ${MIC_OPEN_FAILED}.`;
      return `Opname starten mislukt: ${message || 'Onbekende fout'}`;
    }
  }
}

export interface CaptureGraph {
  context: AudioContext;
  stream: MediaStream;
  teardown(): void;
}

export interface CaptureHooks {
  active: () => boolean;
  post: (message: WorkerInbound) => void;
  level: (fraction: number) => void;
  mapper: LevelMapper;
  silence: SilenceDetector;
}

export async function buildCaptureGraph(
  stream: MediaStream,
  init: Extract<WorkerInbound, { type: 'init' }>,
  hooks: CaptureHooks,
): Promise<CaptureGraph> {
  const context = new AudioContext({ sampleRate: 48000 });
  if (context.state === 'suspended') await context.resume();
  const source = context.createMediaStreamSource(stream);
  hooks.post(init);
  const processor = context.createScriptProcessor(4096, 1, 1);
  const gain = context.createGain();
  gain.gain.value = 0;
  source.connect(processor);
  processor.connect(gain);
  gain.connect(context.destination);
  processor.onaudioprocess = (event) => {
    if (!hooks.active()) return;
    const samples = event.inputBuffer.getChannelData(0);
    const { rms } = frameLevels(samples);
    const fraction = hooks.mapper.map(rms, samples.length / context.sampleRate);
    hooks.level(fraction);
    hooks.silence.report(rms, fraction > 0);
    hooks.post({ type: 'process', data: { audioData: new Float32Array(samples), sampleRate: context.sampleRate, timestamp: Date.now() } });
  };
  return {
    context,
    stream,
    teardown() {
      for (const node of [processor, gain, source]) {
        try {
          node.disconnect();
        } catch {
          // already disconnected
        }
      }
      processor.onaudioprocess = null;
      stopStream(stream);
      void context.close().catch(() => {});
      hooks.level(0);
      hooks.silence.reset();
      hooks.mapper.reset();
    },
  };
}

export type { WarningLevel };
