// Which microphones exist, which one a recording uses, and the remembered
// choice. The operating system's aliases ("default", "communications" and
// their labelled twins) are never offered as devices of their own.

import { logger } from '../lib/logger';
import { readKey, removeKey, writeKey } from '../ui/localStore';
import { stopStream } from './capture';
import { isSentinel, stripSentinelPrefix } from './levels';

export const PREFERRED_MIC_KEY = 'preferredMicDeviceId';
export const SELECTED_MIC_KEY = 'selectedMicrophone';

export interface PhysicalMicrophone {
  deviceId: string;
  label: string;
}

/** The device whose loss starts the wait and whose return ends it. */
export interface OriginalMicrophone {
  deviceId: string;
  label: string;
}

export type MediaLike = Pick<MediaDevices, 'enumerateDevices' | 'getUserMedia'>;

const media = (): MediaLike => navigator.mediaDevices;

function physical(devices: MediaDeviceInfo[]): MediaDeviceInfo[] {
  return devices.filter((d) => d.kind === 'audioinput' && !isSentinel(d.deviceId, d.label));
}

export function asPhysicalMicrophone(device: Pick<MediaDeviceInfo, 'deviceId' | 'label'>): PhysicalMicrophone {
  return { deviceId: device.deviceId, label: device.label || `Microfoon ${device.deviceId.slice(0, 8)}` };
}

/** The real microphones, labels filled (a throw-away stream grants them); empty on any failure. */
export async function listPhysicalMicrophones(devices: MediaLike = media()): Promise<PhysicalMicrophone[]> {
  try {
    const probe = await devices.getUserMedia({ audio: true, video: false });
    stopStream(probe);
    return physical(await devices.enumerateDevices()).map(asPhysicalMicrophone);
  } catch (error) {
    logger.error('AudioDevices', 'Failed to enumerate audio devices', { error: String(error) });
    return [];
  }
}

/** The physical device behind the system's "default" alias, if it can be told. */
export async function resolveDefaultMicrophone(devices: MediaLike = media()): Promise<PhysicalMicrophone | undefined> {
  try {
    const inputs = (await devices.enumerateDevices()).filter((d) => d.kind === 'audioinput');
    const alias = inputs.find((d) => d.deviceId === 'default');
    if (!alias) return undefined;
    const candidates = physical(inputs);
    const found = alias.groupId
      ? candidates.find((d) => d.groupId === alias.groupId)
      : candidates.find((d) => d.label === stripSentinelPrefix(alias.label));
    return found ? asPhysicalMicrophone(found) : undefined;
  } catch {
    return undefined;
  }
}

/** The stored preference; absent or "default" means the system default. */
export function readPreferredMicrophone(): string | null {
  const stored = readKey(PREFERRED_MIC_KEY);
  return stored && stored !== 'default' ? stored : null;
}

/** Stores a chosen device under both keys, or forgets the choice (system default). */
export function storePreferredMicrophone(deviceId: string | null): void {
  if (deviceId === null || deviceId === 'default') {
    removeKey(PREFERRED_MIC_KEY);
    removeKey(SELECTED_MIC_KEY);
  } else {
    writeKey(PREFERRED_MIC_KEY, deviceId);
    writeKey(SELECTED_MIC_KEY, deviceId);
  }
}

/** The device a new recording opens: the caller's, the stored one, the one behind the default, else none. */
export async function deviceForNewRecording(passed: string | undefined, devices: MediaLike = media()): Promise<string | undefined> {
  if (passed) return passed;
  const stored = readPreferredMicrophone();
  if (stored) return stored;
  return (await resolveDefaultMicrophone(devices))?.deviceId;
}

/**
 * The physical entry behind a running track: same group first, else the same
 * id. An alias id is kept as the empty id.
 */
export async function resolveOriginalMicrophone(
  track: MediaStreamTrack,
  devices: MediaLike = media(),
): Promise<{ original: OriginalMicrophone; current: string }> {
  const settings = track.getSettings();
  const raw = settings.deviceId ?? '';
  const group = settings.groupId ?? '';
  let entry: MediaDeviceInfo | undefined;
  try {
    const candidates = physical(await devices.enumerateDevices());
    entry = (group ? candidates.find((d) => d.groupId === group) : undefined) ?? candidates.find((d) => d.deviceId === raw);
  } catch {
    entry = undefined;
  }
  if (!entry) {
    logger.error('MIC-DEBUG', 'Could not resolve concrete physical device entry', { rawSettingsDeviceId: raw, settingsGroupId: group });
    const id = isSentinel(raw) ? '' : raw;
    return { original: { deviceId: '', label: track.label }, current: id || raw };
  }
  return { original: { deviceId: entry.deviceId, label: entry.label }, current: entry.deviceId };
}

export interface ProbeResult {
  originalPresent: boolean;
  fallbackPresent: boolean;
}

/** Whether the lost device and some other real microphone are there now. */
export async function probeMicrophones(original: OriginalMicrophone | null, devices: MediaLike = media()): Promise<ProbeResult> {
  if (!original) return { originalPresent: false, fallbackPresent: false };
  try {
    const inputs = physical(await devices.enumerateDevices());
    if (isSentinel(original.deviceId)) return { originalPresent: false, fallbackPresent: inputs.length > 0 };
    return {
      originalPresent: inputs.some((d) => d.deviceId === original.deviceId),
      fallbackPresent: inputs.some((d) => d.deviceId !== original.deviceId),
    };
  } catch {
    return { originalPresent: false, fallbackPresent: false };
  }
}

/**
 * Whether the device list still holds the recording's device. A list that
 * cannot be read answers yes: a recording is never paused on a guess.
 */
export async function microphoneListed(original: OriginalMicrophone, devices: MediaLike = media()): Promise<boolean> {
  try {
    return physical(await devices.enumerateDevices()).some((d) => d.deviceId === original.deviceId);
  } catch {
    return true;
  }
}

/** What the settings row selects for a stored preference, and whether the stored one is gone. */
export function settingsSelection(stored: string | null, list: PhysicalMicrophone[]): { selected: string; missing: boolean } {
  if (!stored || stored === 'default') return { selected: 'default', missing: false };
  if (list.some((m) => m.deviceId === stored)) return { selected: stored, missing: false };
  return { selected: 'default', missing: true };
}
