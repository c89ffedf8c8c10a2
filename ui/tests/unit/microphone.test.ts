// A lost microphone during a recording: the banners and what a screen reader
// hears, when device changes probe, the fallback's ask, the automatic switch
// back and its notice, and the manual switch — driven through stand-in hooks.
import { describe, expect, it } from 'vitest';

import { MicController, type MicHooks, type RebuildTag } from '../../src/recording/micController';
import {
  announcementFor,
  bannerStack,
  deviceChangeStep,
  meterSegments,
  menuKeyTarget,
  NO_MICROPHONE_TEXT,
  type BannerInputs,
  type MicState,
} from '../../src/recording/micState';
import { microphoneListed, probeMicrophones, resolveDefaultMicrophone, settingsSelection, type MediaLike } from '../../src/recording/microphones';

const waiting = (laptopFallbackAvailable: boolean, originalHasReturned: boolean): MicState => ({
  kind: 'waiting_for_original',
  laptopFallbackAvailable,
  originalHasReturned,
});
const USB = { deviceId: 'usb-1', label: 'Microfoon (USB Audio Device) (0d8c:0014)' };

describe('banner stack and announcements', () => {
  const base: BannerInputs = { mic: { kind: 'normal' }, original: USB, warning: null, paused: false, tip: false };
  it.each<[string, Partial<BannerInputs>, Array<[string, string, string, string[]]>, [string, string, string] | null]>([
    ['nothing to say', {}, [], null],
    [
      'lost, no fallback',
      { mic: waiting(false, false), paused: true },
      [['mic-status', 'warning', 'Uw microfoon USB Audio Device is losgekoppeld. Sluit deze opnieuw aan om verder te gaan.', []]],
      ['mic-disconnected', 'assertive', 'Microfoon losgekoppeld. De opname is gepauzeerd.'],
    ],
    [
      'lost with a fallback; near-silence and tip below it, silence hidden while waiting',
      { mic: waiting(true, false), paused: true, warning: 'silent', tip: true },
      [
        [
          'mic-status',
          'warning',
          'Uw microfoon USB Audio Device is losgekoppeld. Sluit deze opnieuw aan om verder te gaan, of ga door met de laptopmicrofoon.',
          ['fallback'],
        ],
        ['recording-tip', 'info', 'Tip: laat iedereen aan het begin zijn of haar naam noemen, bijvoorbeeld ‘Ik ben Eva’. Dit helpt bij de sprekersherkenning.', ['close-tip']],
      ],
      ['mic-disconnected', 'assertive', 'Microfoon losgekoppeld. De opname is gepauzeerd.'],
    ],
    [
      'returned, unlabelled device',
      { mic: waiting(true, true), original: { deviceId: '', label: '' } },
      [['mic-status', 'success', 'Externe microfoon weer verbonden. Klik op Hervatten om door te gaan.', ['resume', 'fallback']]],
      ['mic-disconnected', 'assertive', 'Microfoon losgekoppeld. De opname is gepauzeerd.'],
    ],
    [
      'returned without a fallback',
      { mic: waiting(false, true) },
      [['mic-status', 'success', 'Microfoon USB Audio Device weer verbonden. Klik op Hervatten om door te gaan.', ['resume']]],
      ['mic-disconnected', 'assertive', 'Microfoon losgekoppeld. De opname is gepauzeerd.'],
    ],
    [
      'switched back, then faint sound',
      { mic: { kind: 'just_switched_back' }, warning: 'faint' },
      [
        ['mic-status', 'success', 'Uw microfoon USB Audio Device is weer verbonden en wordt nu gebruikt voor het vervolg van de opname.', []],
        [
          'near-silence-faint',
          'warning',
          'Het opgenomen geluid is erg zacht. Ga dichter bij de microfoon zitten of verhoog het microfoonvolume in de geluidsinstellingen.',
          ['sound-settings'],
        ],
      ],
      ['mic-reconnected', 'polite', 'Microfoon weer verbonden. U kunt de opname hervatten.'],
    ],
    [
      'on the fallback, silent',
      { mic: { kind: 'switched_to_fallback' }, warning: 'silent', tip: true },
      [
        ['near-silence-silent', 'alarm', 'Er wordt geen geluid opgenomen. Controleer of de juiste microfoon is aangesloten en niet gedempt is.', []],
        ['recording-tip', 'info', 'Tip: laat iedereen aan het begin zijn of haar naam noemen, bijvoorbeeld ‘Ik ben Eva’. Dit helpt bij de sprekersherkenning.', ['close-tip']],
      ],
      ['near-silence', 'polite', 'Er wordt weinig of geen geluid opgenomen. Controleer of de juiste microfoon is geselecteerd.'],
    ],
    ['user pause hides near-silence; the tip says nothing', { paused: true, warning: 'faint', tip: true }, [['recording-tip', 'info', expect.any(String) as unknown as string, ['close-tip']]], null],
  ])('%s', (_name, inputs, banners, spoken) => {
    const stack = bannerStack({ ...base, ...inputs });
    expect(stack.map((b) => [b.key, b.tone, b.text, b.actions])).toEqual(banners);
    const a = announcementFor(stack[0], { ...base, ...inputs }.mic);
    expect(a && [a.key, a.politeness, a.text]).toEqual(spoken);
  });
});

describe('device change steps, meter and menu keys', () => {
  it.each<[string, MicState, boolean, number | null, number, string]>([
    ['normal', { kind: 'normal' }, true, null, 0, 'nothing'],
    ['just switched back', { kind: 'just_switched_back' }, true, null, 0, 'nothing'],
    ['no original', waiting(false, false), false, 0, 5000, 'nothing'],
    ['within the cool-down', waiting(false, false), true, 1000, 2999, 'probe-later'],
    ['after the cool-down', waiting(false, false), true, 1000, 3000, 'probe'],
    ['on the fallback', { kind: 'switched_to_fallback' }, true, null, 0, 'probe'],
  ])('%s → %s', (_name, mic, hasOriginal, at, now, step) => {
    expect(deviceChangeStep(mic, hasOriginal, at, now)).toBe(step);
  });

  it.each([
    [0, [0, 0, 0], false],
    [0.04, [0.48, 0, 0], true],
    [0.125, [1, 0.5, 0], true],
    [1, [1, 1, 1], true],
  ])('level %f fills the first segments %j', (level, first, active) => {
    const { fills, active: on } = meterSegments(level);
    expect(fills).toHaveLength(12);
    fills.slice(0, 3).forEach((f, i) => expect(f).toBeCloseTo(first[i], 5));
    expect(on).toBe(active);
  });

  it.each([
    ['ArrowDown', 2, 0],
    ['ArrowUp', 0, 2],
    ['Home', 1, 0],
    ['End', 0, 2],
    ['a', 0, null],
  ])('%s from %i → %s', (key, from, to) => expect(menuKeyTarget(key, from, 3)).toBe(to));
});

function devices(list: Array<Partial<MediaDeviceInfo>>, fail = false): MediaLike {
  return {
    enumerateDevices: async () => {
      if (fail) throw new Error('weg');
      return list.map((d) => ({ kind: 'audioinput', groupId: '', label: '', deviceId: '', ...d }) as MediaDeviceInfo);
    },
    getUserMedia: async () => ({ getTracks: () => [] }) as unknown as MediaStream,
  };
}

describe('device lookups', () => {
  const inputs = [
    { deviceId: 'default', label: 'Standaard - Headset (Bluetooth)', groupId: 'g2' },
    { deviceId: 'communications', label: 'Communicatie - Headset (Bluetooth)', groupId: 'g2' },
    { deviceId: 'usb-1', label: 'USB Audio Device', groupId: 'g1' },
    { deviceId: 'bt-1', label: 'Headset (Bluetooth)', groupId: 'g2' },
  ];
  it.each([
    ['the original and another device', { deviceId: 'usb-1', label: '' }, inputs, false, { originalPresent: true, fallbackPresent: true }],
    ['only the original', { deviceId: 'usb-1', label: '' }, inputs.slice(0, 3), false, { originalPresent: true, fallbackPresent: false }],
    ['original gone, aliases do not count', { deviceId: 'usb-1', label: '' }, [inputs[0], inputs[1], inputs[3]], false, { originalPresent: false, fallbackPresent: true }],
    ['unresolved original', { deviceId: '', label: 'x' }, inputs, false, { originalPresent: false, fallbackPresent: true }],
    ['no original', null, inputs, false, { originalPresent: false, fallbackPresent: false }],
    ['enumeration fails', { deviceId: 'usb-1', label: '' }, inputs, true, { originalPresent: false, fallbackPresent: false }],
  ])('probe: %s', async (_name, original, list, fail, expected) => {
    expect(await probeMicrophones(original, devices(list, fail))).toEqual(expected);
  });

  it.each([
    ['listed', inputs, false, true],
    ['gone, only its alias is left', [inputs[0], inputs[3]], false, false],
    ['the list cannot be read: no pause on a guess', [], true, true],
  ])('the recording\'s device %s', async (_name, list, fail, listed) => {
    expect(await microphoneListed({ deviceId: 'usb-1', label: '' }, devices(list, fail))).toBe(listed);
  });

  it.each([
    ['same group wins', inputs, 'bt-1'],
    ['no group: the label behind the prefix', [{ deviceId: 'default', label: 'Default - USB Audio Device' }, inputs[2]], 'usb-1'],
    ['no default entry', inputs.slice(2), undefined],
  ])('default microphone: %s', async (_name, list, id) => {
    expect((await resolveDefaultMicrophone(devices(list)))?.deviceId).toBe(id);
  });

  it.each([
    [null, 'default', false],
    ['default', 'default', false],
    ['usb-1', 'usb-1', false],
    ['gone-2', 'default', true],
  ])('settings row: stored %s → %s, missing %s', (stored, selected, missing) => {
    expect(settingsSelection(stored, [{ deviceId: 'usb-1', label: 'USB' }])).toEqual({ selected, missing });
  });
});

// ---- the handlers ----

interface FakeTrack {
  id: string;
  stopped: boolean;
  label: string;
  stop(): void;
  getSettings(): { deviceId: string };
}

function fakeStream(deviceId: string): MediaStream {
  const track: FakeTrack = {
    id: deviceId,
    stopped: false,
    label: `label of ${deviceId}`,
    stop() {
      this.stopped = true;
    },
    getSettings: () => ({ deviceId }),
  };
  return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
}

interface Rig {
  mic: MicController;
  calls: string[];
  builds: RebuildTag[];
  errors: string[];
  toasts: string[];
  snapshots: string[];
  streams: MediaStream[];
  capture: { active: boolean; paused: boolean };
  /** devices that acquire refuses, builds that fail (by tag) */
  refuse: Set<string>;
  failBuild: Set<RebuildTag>;
  present: { original: boolean; fallback: boolean };
  /** whether the device list holds the recording's device */
  listed: boolean;
  answer: boolean;
  asked: Array<[string, unknown]>;
  clock: { now: number };
  advance(ms: number): Promise<void>;
  preferred: string[];
}

function rig(): Rig {
  const timers: Array<{ at: number; run: () => void; id: number }> = [];
  let nextId = 1;
  const r = {
    calls: [] as string[],
    builds: [] as RebuildTag[],
    errors: [] as string[],
    toasts: [] as string[],
    snapshots: [] as string[],
    streams: [] as MediaStream[],
    capture: { active: true, paused: false },
    refuse: new Set<string>(),
    failBuild: new Set<RebuildTag>(),
    present: { original: false, fallback: true },
    listed: true,
    answer: true,
    asked: [] as Array<[string, unknown]>,
    clock: { now: 10_000 },
    preferred: [] as string[],
  } as Omit<Rig, 'mic' | 'advance'> as Rig;
  const hooks: MicHooks = {
    acquire: async (id) => {
      r.calls.push(`acquire ${id}`);
      if (r.refuse.has(id)) throw Object.assign(new Error(id === 'default' ? '' : `${id} bezet`), { name: 'NotFoundError' });
      const s = fakeStream(id === 'default' ? 'laptop-1' : id);
      r.streams.push(s);
      return s;
    },
    build: async (_stream, tag) => {
      r.builds.push(tag);
      if (r.failBuild.has(tag)) throw new Error('graph');
    },
    teardown: () => r.calls.push('teardown'),
    setCapture: (a) => (r.capture.active = a),
    capturing: () => r.capture.active && !r.capture.paused,
    setPaused: (p) => (r.capture.paused = p),
    stopWorker: () => r.calls.push('stop worker'),
    saveSnapshot: async (s) => void r.snapshots.push(s),
    probe: async (original) => ({ originalPresent: !!original && r.present.original, fallbackPresent: !!original && r.present.fallback }),
    listed: async () => r.listed,
    refreshDevices: async () => [
      { deviceId: 'usb-1', label: USB.label },
      { deviceId: 'laptop-1', label: 'Microfoonmatrix (Realtek(R) Audio)' },
    ],
    ask: async (text, options) => {
      r.asked.push([text, options]);
      return r.answer;
    },
    showError: (t) => r.errors.push(t),
    toast: (t, ms) => r.toasts.push(`${t} (${ms})`),
    storePreferred: (id) => r.preferred.push(id),
    onChange: () => {},
    now: () => r.clock.now,
    setTimer: (run, ms) => {
      const t = { at: r.clock.now + ms, run, id: nextId++ };
      timers.push(t);
      return t.id;
    },
    clearTimer: (id) => {
      const k = timers.findIndex((t) => t.id === id);
      if (k >= 0) timers.splice(k, 1);
    },
  };
  r.mic = new MicController(hooks);
  r.mic.setOriginal({ deviceId: 'usb-1', label: USB.label }, 'usb-1');
  r.advance = async (ms) => {
    r.clock.now += ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= r.clock.now).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers.splice(timers.indexOf(due), 1);
      due.run();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  };
  return r;
}

async function unplug(r: Rig) {
  r.mic.trackEnded();
  await new Promise((resolve) => setTimeout(resolve, 0));
}

describe('losing the microphone', () => {
  it('an ended track pauses, flushes the worker and waits; the probe offers the laptop', async () => {
    const r = rig();
    await unplug(r);
    expect(r.mic.state).toEqual(waiting(true, false));
    expect(r.calls).toEqual(['stop worker', 'teardown']);
    expect(r.capture).toEqual({ active: false, paused: true });
    expect(r.snapshots).toEqual(['paused']);
    await unplug(r); // a second end while waiting changes nothing
    expect(r.calls).toEqual(['stop worker', 'teardown']);
  });

  it('a track that ends during a user pause in the normal state is ignored', async () => {
    const r = rig();
    r.capture.paused = true;
    await unplug(r);
    expect(r.mic.state).toEqual({ kind: 'normal' });
  });

  it.each([
    ['within 2 s: only the probe after 2100 ms sets the flags', 1500, [waiting(true, false), waiting(true, false), waiting(true, true)]],
    ['after 2 s: the device change itself sets them', 2500, [waiting(true, true), waiting(true, true), waiting(true, true)]],
  ])('re-plugged %s', async (_name, after, states) => {
    const r = rig();
    await unplug(r);
    r.present.original = true;
    await r.advance(after);
    await r.mic.onDeviceChange();
    const seen = [r.mic.state];
    await r.advance(2000);
    seen.push(r.mic.state);
    await r.advance(200);
    seen.push(r.mic.state);
    expect(seen).toEqual(states);
    expect(r.builds).toEqual([]); // the recording waits for "Hervatten"
  });
});

describe('a microphone that leaves the device list while its stream goes on', () => {
  it.each<[string, (r: Rig) => void, 'waiting' | 'recording']>([
    ['recording: pauses and waits as for an ended track', () => {}, 'waiting'],
    ['back on the original after the fallback', (r) => (r.mic.state = { kind: 'just_switched_back' }), 'waiting'],
    ['still listed', (r) => (r.listed = true), 'recording'],
    ['during a user pause (seen again once it ends)', (r) => (r.capture.paused = true), 'recording'],
    ['an alias that cannot be told from its replacement', (r) => r.mic.setOriginal({ deviceId: '', label: 'Standaard' }, 'default'), 'recording'],
  ])('%s', async (_name, arrange, outcome) => {
    const r = rig();
    r.listed = false;
    arrange(r);
    await r.mic.onDeviceChange();
    if (outcome === 'waiting') {
      expect(r.mic.state).toEqual(waiting(true, false));
      expect(r.calls).toEqual(['stop worker', 'teardown']);
      expect(r.capture).toEqual({ active: false, paused: true });
      expect(r.snapshots).toEqual(['paused']);
    } else {
      expect(r.mic.state).toEqual({ kind: 'normal' });
      expect(r.calls).toEqual([]);
    }
  });

  it('the watch finds it without a device event, once; re-plugging then offers "Hervatten"', async () => {
    const r = rig();
    r.listed = false;
    await r.mic.checkOriginalListed();
    await r.mic.checkOriginalListed();
    expect(r.mic.state).toEqual(waiting(true, false));
    expect(r.calls).toEqual(['stop worker', 'teardown']);
    r.present.original = true;
    r.listed = true;
    await r.advance(2500);
    await r.mic.onDeviceChange();
    expect(r.mic.state).toEqual(waiting(true, true));
    expect(bannerStack({ mic: r.mic.state, original: r.mic.original, warning: null, paused: true, tip: false })[0].actions).toContain('resume');
  });
});

describe('resume and fallback', () => {
  it.each<[string, Partial<Pick<Rig, 'answer'>> & { refuse?: string[]; failBuild?: RebuildTag[] }, string, MicState['kind'], string[], RebuildTag[], string[]]>([
    ['"Hervatten" rebuilds on the original', {}, 'resume', 'normal', ['acquire usb-1'], ['resumed-original'], []],
    ['"Hervatten" fails: the reason is shown', { refuse: ['usb-1'] }, 'resume', 'waiting_for_original', ['acquire usb-1'], [], ['Hervatten mislukt: usb-1 bezet']],
    ['the fallback, confirmed', {}, 'fallback', 'switched_to_fallback', ['acquire default'], ['switched-fallback'], []],
    ['the fallback, declined', { answer: false }, 'fallback', 'waiting_for_original', [], [], []],
    [
      'the fallback fails without a message',
      { refuse: ['default'] },
      'fallback',
      'waiting_for_original',
      ['acquire default'],
      [],
      ['Overschakelen naar laptopmicrofoon mislukt: Onbekende fout'],
    ],
  ])('%s', async (_name, setup, action, kind, acquires, builds, errors) => {
    const r = rig();
    if (setup.answer !== undefined) r.answer = setup.answer;
    setup.refuse?.forEach((d) => r.refuse.add(d));
    await unplug(r);
    r.calls.length = 0;
    await (action === 'resume' ? r.mic.handleResumeWithOriginal() : r.mic.handleSwitchToFallback());
    expect(r.mic.state.kind).toBe(kind);
    expect(r.calls.filter((c) => c.startsWith('acquire'))).toEqual(acquires);
    expect(r.builds).toEqual(builds);
    expect(r.errors).toEqual(errors);
    const resumed = builds.length > 0;
    expect(r.capture).toEqual({ active: resumed, paused: !resumed });
    expect(r.snapshots).toEqual(resumed ? ['paused', 'recording'] : ['paused']);
    if (action === 'fallback')
      expect(r.asked).toEqual([
        [
          'De ingebouwde laptopmicrofoon kan een lagere geluidskwaliteit leveren dan uw externe microfoon. Dit kan invloed hebben op de nauwkeurigheid van het transcript. Weet u zeker dat u wilt doorgaan?',
          { title: 'Doorgaan met laptopmicrofoon?', kind: 'warning', okLabel: 'Doorgaan met laptopmicrofoon', cancelLabel: 'Annuleren' },
        ],
      ]);
  });
});

async function onFallback(r: Rig) {
  await unplug(r);
  await r.mic.handleSwitchToFallback();
  r.calls.length = 0;
  r.builds.length = 0;
}

describe('switching back on its own', () => {
  it.each<[string, { refuse?: string[]; failBuild?: RebuildTag[] }, MicState['kind'], RebuildTag[], string[], boolean]>([
    ['the original returns: rebuilt on it', {}, 'just_switched_back', ['auto-switch-back'], [], true],
    ['the original cannot be opened: nothing changes', { refuse: ['usb-1'] }, 'switched_to_fallback', [], [], true],
    ['the rebuild fails: back on the laptop', { failBuild: ['auto-switch-back'] }, 'switched_to_fallback', ['auto-switch-back', 'recover-after-switchback-failure'], [], true],
    [
      'both fail: capture stops',
      { failBuild: ['auto-switch-back', 'recover-after-switchback-failure'] },
      'normal',
      ['auto-switch-back', 'recover-after-switchback-failure'],
      [NO_MICROPHONE_TEXT],
      false,
    ],
  ])('%s', async (_name, setup, kind, builds, errors, capturing) => {
    const r = rig();
    await onFallback(r);
    setup.refuse?.forEach((d) => r.refuse.add(d));
    setup.failBuild?.forEach((t) => r.failBuild.add(t));
    r.present.original = true;
    await r.advance(3000);
    await r.mic.onDeviceChange();
    expect(r.mic.state.kind).toBe(kind);
    expect(r.builds).toEqual(builds);
    expect(r.errors).toEqual(errors);
    expect(r.capture.active && !r.capture.paused).toBe(capturing);
    if (!capturing) expect(r.calls).toContain('stop worker');
  });

  it('the notice lasts 5 s; two quick device changes switch back once', async () => {
    const r = rig();
    await onFallback(r);
    r.present.original = true;
    await Promise.all([r.mic.onDeviceChange(), r.mic.onDeviceChange()]);
    expect(r.builds).toEqual(['auto-switch-back']);
    expect(r.mic.state.kind).toBe('just_switched_back');
    await r.advance(4999);
    expect(r.mic.state.kind).toBe('just_switched_back');
    await r.advance(1);
    expect(r.mic.state.kind).toBe('normal');
  });

  it('losing the original again during the notice waits and the notice does not end the wait', async () => {
    const r = rig();
    await onFallback(r);
    r.present.original = true;
    await r.mic.onDeviceChange();
    r.present.original = false;
    await unplug(r);
    await r.advance(6000);
    expect(r.mic.state.kind).toBe('waiting_for_original');
  });
});

describe('manual switch', () => {
  it.each<[string, { refuse?: string[]; failBuild?: RebuildTag[]; state?: 'waiting' }, RebuildTag[], string[], string | null]>([
    ['succeeds', {}, ['mic-switch'], ['Microfoon gewijzigd naar Realtek Audio (2000)'], 'laptop-1'],
    ['the device refuses', { refuse: ['laptop-1'] }, [], ['Wisselen naar Realtek Audio mislukt (3000)'], null],
    ['the graph fails, the previous device returns', { failBuild: ['mic-switch'] }, ['mic-switch', 'mic-switch-recovery'], ['Wisselen naar Realtek Audio mislukt — teruggeschakeld (3000)'], null],
    ['only while recording normally', { state: 'waiting' }, [], [], null],
  ])('%s', async (_name, setup, builds, toasts, preferred) => {
    const r = rig();
    await r.mic.refresh();
    if (setup.state === 'waiting') await unplug(r);
    setup.refuse?.forEach((d) => r.refuse.add(d));
    setup.failBuild?.forEach((t) => r.failBuild.add(t));
    r.builds.length = 0;
    await r.mic.switchMicrophone('laptop-1');
    expect(r.builds).toEqual(builds);
    expect(r.toasts).toEqual(toasts);
    expect(r.preferred).toEqual(preferred ? [preferred] : []);
    if (preferred) expect([r.mic.current, r.mic.original]).toEqual(['laptop-1', { deviceId: 'laptop-1', label: 'label of laptop-1' }]);
    if (setup.failBuild) expect(r.calls).toContain('acquire usb-1');
    expect(r.mic.switching).toBe(false);
  });
});
