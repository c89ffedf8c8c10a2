// Keeps a recording alive when its microphone goes away: it pauses and waits
// for the device, offers the built-in microphone, switches back on its own
// when the original returns, and runs the user's manual device switch.
//
// Everything the handlers touch outside themselves (streams, the capture
// graph, the worker, storage, dialogs, toasts) comes in through MicHooks, so
// the decisions can be driven with stand-ins. After every awaited stream the
// handler reads the state again and drops the stream when it has moved on.

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { stopStream } from './capture';
import {
  COOLDOWN_PROBE_MS,
  deviceChangeStep,
  FALLBACK_BUTTON,
  FALLBACK_QUESTION,
  FALLBACK_TITLE,
  NO_MICROPHONE_TEXT,
  NORMAL,
  SWITCH_BACK_NOTICE_MS,
  trackEndCounts,
  withProbe,
  type MicState,
} from './micState';
import { friendlyMicrophoneName, isSentinel } from './levels';
import type { OriginalMicrophone, PhysicalMicrophone, ProbeResult } from './microphones';

export type RebuildTag =
  | 'resumed-original'
  | 'switched-fallback'
  | 'auto-switch-back'
  | 'recover-after-switchback-failure'
  | 'mic-switch'
  | 'mic-switch-recovery';

export interface MicHooks {
  /** Opens exactly this device ("" or "default": the system default). */
  acquire(deviceId: string): Promise<MediaStream>;
  /** Builds the capture graph on the stream (the worker session continues); throws when it cannot. */
  build(stream: MediaStream, tag: RebuildTag): Promise<void>;
  teardown(): void;
  /** Lets audio reach the worker or holds it back. */
  setCapture(active: boolean): void;
  /** Whether audio reaches the worker now (capture on and no user pause). */
  capturing(): boolean;
  setPaused(paused: boolean): void;
  /** "stop" to the worker: its partial chunk is stored at once. */
  stopWorker(): void;
  saveSnapshot(state: 'paused' | 'recording'): Promise<void>;
  probe(original: OriginalMicrophone | null): Promise<ProbeResult>;
  /** Whether the device list still holds this device (yes when the list cannot be read). */
  listed(original: OriginalMicrophone): Promise<boolean>;
  refreshDevices(): Promise<PhysicalMicrophone[]>;
  ask(text: string, options: { title: string; kind: 'warning'; okLabel: string; cancelLabel: string }): Promise<boolean>;
  showError(text: string): void;
  toast(text: string, ms: number): void;
  storePreferred(deviceId: string): void;
  onChange(): void;
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

const TAG = 'RecordingView';

function failureMessage(error: unknown): string {
  return (error instanceof Error ? error.message : errorText(error)) || 'Onbekende fout';
}

export class MicController {
  state: MicState = NORMAL;
  original: OriginalMicrophone | null = null;
  /** The device the menu marks as current. */
  current = '';
  devices: PhysicalMicrophone[] = [];
  /** True while a manual switch runs (the menu shows "Wisselen…"). */
  switching = false;

  private m_disconnectAt: number | null = null;
  private m_probeTimer: unknown = null;
  private m_noticeTimer: unknown = null;
  private m_resumeOrFallbackRunning = false;
  private m_autoSwitchRunning = false;

  constructor(private readonly m_hooks: MicHooks) {}

  private set(next: MicState): void {
    this.state = next;
    this.m_hooks.onChange();
  }

  private save(state: 'paused' | 'recording'): Promise<void> {
    return this.m_hooks
      .saveSnapshot(state)
      .catch((e: unknown) => logger.error(TAG, 'Failed to save session snapshot', { error: errorText(e) }));
  }

  private cancelProbe(): void {
    if (this.m_probeTimer !== null) this.m_hooks.clearTimer(this.m_probeTimer);
    this.m_probeTimer = null;
  }

  private cancelNotice(): void {
    if (this.m_noticeTimer !== null) this.m_hooks.clearTimer(this.m_noticeTimer);
    this.m_noticeTimer = null;
  }

  /** The device the recording started on, once resolved. */
  setOriginal(original: OriginalMicrophone, current: string): void {
    this.original = original;
    this.current = current;
    this.m_hooks.onChange();
  }

  async refresh(): Promise<void> {
    this.devices = await this.m_hooks.refreshDevices();
    this.m_hooks.onChange();
  }

  trackEnded(): void {
    if (!trackEndCounts(this.m_hooks.capturing(), this.state)) return;
    logger.warn(TAG, 'Audio track ended — microphone disconnected');
    void this.handleExternalMicDisconnect();
  }

  async handleExternalMicDisconnect(): Promise<void> {
    if (this.state.kind === 'waiting_for_original') return;
    this.cancelNotice();
    const h = this.m_hooks;
    h.setCapture(false);
    h.setPaused(true);
    h.stopWorker();
    h.teardown();
    this.m_disconnectAt = h.now();
    this.set({ kind: 'waiting_for_original', laptopFallbackAvailable: false, originalHasReturned: false });
    await this.save('paused');
    const probe = await h.probe(this.original);
    // The state may have moved on while the snapshot and the probe ran.
    const now = this.state as MicState;
    if (now.kind === 'waiting_for_original' && now.laptopFallbackAvailable !== probe.fallbackPresent)
      this.set({ ...now, laptopFallbackAvailable: probe.fallbackPresent });
  }

  /**
   * The recording's device has left the device list: the same as an ended
   * track. The sound server may move the stream to another source when a
   * microphone is unplugged, so the track goes on (with silence, or another
   * microphone's sound) and never ends; only the list tells.
   */
  async checkOriginalListed(): Promise<void> {
    const original = this.original;
    const watched = () => this.state.kind === 'normal' || this.state.kind === 'just_switched_back';
    // An unresolved device (an alias) cannot be told apart from its replacement.
    if (!original || isSentinel(original.deviceId) || !watched()) return;
    if (await this.m_hooks.listed(original)) return;
    if (this.original !== original || !watched() || !trackEndCounts(this.m_hooks.capturing(), this.state)) return;
    logger.warn(TAG, 'Microphone left the device list — microphone disconnected', { deviceId: original.deviceId });
    await this.handleExternalMicDisconnect();
  }

  async onDeviceChange(): Promise<void> {
    await this.refresh();
    await this.checkOriginalListed();
    const step = deviceChangeStep(this.state, this.original !== null, this.m_disconnectAt, this.m_hooks.now());
    if (step === 'nothing') return;
    if (step === 'probe-later') {
      this.cancelProbe();
      this.m_probeTimer = this.m_hooks.setTimer(() => {
        this.m_probeTimer = null;
        void this.m_hooks.probe(this.original).then((probe) => this.applyProbe(probe));
      }, COOLDOWN_PROBE_MS);
      return;
    }
    const probe = await this.m_hooks.probe(this.original);
    if (this.state.kind === 'waiting_for_original') this.applyProbe(probe);
    else if (this.state.kind === 'switched_to_fallback' && probe.originalPresent) await this.handleAutoSwitchBack();
  }

  private applyProbe(probe: ProbeResult): void {
    const next = withProbe(this.state, probe);
    if (next !== this.state) this.set(next);
  }

  /** Back on the original device after a successful rebuild ("Hervatten" or the fallback). */
  private resumed(next: MicState, message: string): void {
    const h = this.m_hooks;
    h.setCapture(true);
    h.setPaused(false);
    this.set(next);
    this.m_disconnectAt = null;
    this.cancelProbe();
    void this.save('recording');
    logger.info(TAG, message);
  }

  async handleResumeWithOriginal(): Promise<void> {
    if (this.state.kind !== 'waiting_for_original' || this.m_resumeOrFallbackRunning) return;
    this.m_resumeOrFallbackRunning = true;
    let stream: MediaStream | undefined;
    try {
      stream = await this.m_hooks.acquire(this.original?.deviceId ?? '');
      if (this.state.kind !== 'waiting_for_original') {
        stopStream(stream);
        return;
      }
      await this.m_hooks.build(stream, 'resumed-original');
      this.resumed(NORMAL, 'Recording resumed on original mic');
    } catch (error) {
      stopStream(stream);
      logger.error(TAG, 'Resume on original failed', { error: errorText(error) });
      this.m_hooks.showError(`Hervatten mislukt: ${failureMessage(error)}`);
    } finally {
      this.m_resumeOrFallbackRunning = false;
    }
  }

  async handleSwitchToFallback(): Promise<void> {
    if (this.state.kind !== 'waiting_for_original' || this.m_resumeOrFallbackRunning) return;
    this.m_resumeOrFallbackRunning = true;
    let stream: MediaStream | undefined;
    try {
      const yes = await this.m_hooks.ask(FALLBACK_QUESTION, {
        title: FALLBACK_TITLE,
        kind: 'warning',
        okLabel: FALLBACK_BUTTON,
        cancelLabel: 'Annuleren',
      });
      if (!yes || this.state.kind !== 'waiting_for_original') return;
      stream = await this.m_hooks.acquire('default');
      if (this.state.kind !== 'waiting_for_original') {
        stopStream(stream);
        return;
      }
      await this.m_hooks.build(stream, 'switched-fallback');
      this.current = stream.getAudioTracks()[0]?.getSettings().deviceId ?? this.current;
      this.resumed({ kind: 'switched_to_fallback' }, 'Recording switched to laptop fallback');
    } catch (error) {
      stopStream(stream);
      logger.error(TAG, 'Switch to fallback failed', { error: errorText(error) });
      this.m_hooks.showError(`Overschakelen naar laptopmicrofoon mislukt: ${failureMessage(error)}`);
    } finally {
      this.m_resumeOrFallbackRunning = false;
    }
  }

  /** Capture is gone for good: paused, the worker's partial chunk stored, the error shown. */
  private giveUp(): void {
    const h = this.m_hooks;
    h.setCapture(false);
    h.setPaused(true);
    h.stopWorker();
    h.showError(NO_MICROPHONE_TEXT);
  }

  async handleAutoSwitchBack(): Promise<void> {
    if (this.m_autoSwitchRunning) return;
    this.m_autoSwitchRunning = true;
    const h = this.m_hooks;
    try {
      let stream: MediaStream;
      try {
        stream = await h.acquire(this.original?.deviceId ?? '');
      } catch (error) {
        logger.warn(TAG, 'Auto-switch-back acquireStream failed', { error: errorText(error) });
        return;
      }
      if (this.state.kind !== 'switched_to_fallback') {
        stopStream(stream);
        return;
      }
      h.setCapture(false);
      h.teardown();
      try {
        await h.build(stream, 'auto-switch-back');
      } catch (error) {
        logger.error(TAG, 'Build on original failed, attempting fallback recovery', { error: errorText(error) });
        stopStream(stream);
        let fallback: MediaStream | undefined;
        try {
          fallback = await h.acquire('default');
          await h.build(fallback, 'recover-after-switchback-failure');
          h.setCapture(true);
        } catch (again) {
          stopStream(fallback);
          logger.error(TAG, 'Fallback recovery failed', { error: errorText(again) });
          this.set(NORMAL);
          this.giveUp();
        }
        return;
      }
      h.setCapture(true);
      this.current = this.original?.deviceId || this.current;
      const back: MicState = { kind: 'just_switched_back' };
      this.set(back);
      this.cancelNotice();
      this.m_noticeTimer = h.setTimer(() => {
        this.m_noticeTimer = null;
        if (this.state === back) this.set(NORMAL);
      }, SWITCH_BACK_NOTICE_MS);
      logger.info(TAG, 'Auto-switched back to original mic');
    } finally {
      this.m_autoSwitchRunning = false;
    }
  }

  /** The user's choice in the device menu; only while recording normally. */
  async switchMicrophone(deviceId: string): Promise<void> {
    const h = this.m_hooks;
    if (this.state.kind !== 'normal' || !h.capturing() || this.switching) return;
    const entry = this.devices.find((d) => d.deviceId === deviceId);
    const name = entry ? friendlyMicrophoneName(entry.label) : 'de geselecteerde microfoon';
    this.switching = true;
    h.onChange();
    let stream: MediaStream | undefined;
    try {
      try {
        stream = await h.acquire(deviceId);
      } catch (error) {
        h.toast(`Wisselen naar ${name} mislukt`, 3000);
        logger.warn('Mic', 'Switch failed', { error: errorText(error) });
        return;
      }
      if (this.state.kind !== 'normal' || !h.capturing()) {
        stopStream(stream);
        return;
      }
      h.teardown();
      try {
        await h.build(stream, 'mic-switch');
      } catch (error) {
        logger.error('Mic', 'Build on new mic failed, attempting recovery', { error: errorText(error) });
        stopStream(stream);
        let previous: MediaStream | undefined;
        try {
          previous = await h.acquire(this.original?.deviceId || 'default');
          await h.build(previous, 'mic-switch-recovery');
          h.toast(`Wisselen naar ${name} mislukt — teruggeschakeld`, 3000);
        } catch (again) {
          stopStream(previous);
          logger.error('Mic', 'Recovery failed', { error: errorText(again) });
          this.giveUp();
        }
        return;
      }
      const track = stream.getAudioTracks()[0];
      const actual = track?.getSettings().deviceId || deviceId;
      this.current = actual;
      this.original = { deviceId: actual, label: track?.label || 'uw microfoon' };
      h.storePreferred(actual);
      h.toast(`Microfoon gewijzigd naar ${name}`, 2000);
    } finally {
      this.switching = false;
      h.onChange();
    }
  }

  /** Leaving the screen: back to normal, the device forgotten, every timer cancelled. */
  dispose(): void {
    this.cancelNotice();
    this.cancelProbe();
    this.state = NORMAL;
    this.original = null;
    this.m_disconnectAt = null;
  }
}
