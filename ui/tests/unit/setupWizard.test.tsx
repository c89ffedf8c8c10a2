// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { MicrophoneStep } from '../../src/setup/MicrophoneStep';
import { SetupWizard } from '../../src/setup/SetupWizard';
import { NO_MICROPHONE_HINT } from '../../src/setup/micTest';
import {
  backStop,
  buildStepList,
  canGoBack,
  forwardAllowed,
  initialRetentionDays,
  retentionFromField,
  showsHeader,
  stepCountText,
} from '../../src/setup/wizardSteps';
import { fakeCore } from './fakeCore';
import { chooseOption, optionLabels, selectedValue } from './selectControl';

describe('step list and navigation', () => {
  it.each([
    [true, ['welcome', 'systemcheck', 'expectations', 'model', 'microphone', 'export', 'data'], 'Stap 2 van 7'],
    [false, ['welcome', 'vault', 'systemcheck', 'expectations', 'model', 'microphone', 'export', 'data'], 'Stap 3 van 8'],
  ])('registered user %s', (registered, steps, count) => {
    const list = buildStepList(registered);
    expect(list).toEqual(steps);
    const systemcheck = list.indexOf('systemcheck');
    expect(backStop(list)).toBe(systemcheck);
    expect(stepCountText(list, systemcheck)).toBe(count);
    expect(list.map((_, i) => canGoBack(list, i))).toEqual(list.map((_, i) => i > systemcheck));
    expect(list.map((_, i) => showsHeader(list, i))).toEqual(list.map((_, i) => i >= systemcheck));
  });

  it.each([
    ['systemcheck', { micDeviceId: '', exportPath: '', retentionDays: -1 }, true],
    ['expectations', { micDeviceId: '', exportPath: '', retentionDays: -1 }, true],
    ['microphone', { micDeviceId: '', exportPath: 'x', retentionDays: 1 }, false],
    ['microphone', { micDeviceId: 'mic', exportPath: '', retentionDays: 1 }, true],
    ['export', { micDeviceId: 'mic', exportPath: '', retentionDays: 1 }, false],
    ['export', { micDeviceId: '', exportPath: '/srv', retentionDays: 1 }, true],
    ['data', { micDeviceId: '', exportPath: '', retentionDays: 0 }, true],
    ['data', { micDeviceId: '', exportPath: '', retentionDays: -1 }, false],
    ['model', { micDeviceId: 'mic', exportPath: '/srv', retentionDays: 1 }, false],
  ] as const)('forward on %s with %j: %s', (step, values, allowed) => {
    expect(forwardAllowed(step, values)).toBe(allowed);
  });

  it.each([
    ['', 90, 90],
    ['   ', 90, 90],
    ['abc', 90, 90],
    ['45', 90, 45],
    ['2.6', 90, 3],
    ['0', 90, 1],
    ['-4', 90, 1],
    ['400', 90, 365],
  ])('retention field "%s" with %s kept gives %s', (text, current, days) => {
    expect(retentionFromField(text, current)).toBe(days);
  });

  it.each([
    [null, 365],
    ['', 365],
    ['0', 0],
    ['30', 30],
    ['abc', 365],
    ['-5', 365],
    ['1.5', 365],
  ])('stored retention %j opens as %s', (stored, days) => {
    expect(initialRetentionDays(stored)).toBe(days);
  });
});

const devices = [
  { kind: 'audioinput', deviceId: 'default', label: 'Default - Headset' },
  { kind: 'audioinput', deviceId: 'mic-a', label: 'Ingebouwde microfoon' },
  { kind: 'audioinput', deviceId: 'mic-b', label: 'Headset' },
];

const idleTrack = { stop: () => {} };

// The page's microphones: `list`, and a getUserMedia that opens a track unless told otherwise.
function stubMedia(
  list: object[] = devices,
  getUserMedia: (constraints: { audio: unknown }) => Promise<unknown> = async () => ({ getTracks: () => [idleTrack] }),
) {
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia, enumerateDevices: async () => list },
  });
}

function scriptCore(registered: boolean) {
  fakeCore
    .on('has_registered_user', registered)
    .on('get_default_export_path', '/home/anna/Documenten/Scribolant')
    .on('get_system_ram_gb', 32)
    .on('get_system_info', {})
    .on('get_model_file_status', (args: Record<string, unknown>) =>
      (args.modelIds as string[]).map((modelId) => ({ modelId, status: 'ok', expectedSize: 1_000_000_000 })),
    )
    .on('resolve_llm_model_path', '/models/qwen.gguf')
    .on('save_summarization_config', null)
    .on('select_folder', '/srv/notulen')
    .on('register_user', null);
}

const click = (name: string) => fireEvent.click(screen.getByRole('button', { name }));
const micChoice = () => screen.getByLabelText('Selecteer microfoon');
const footerCount = () => screen.queryByText(/^Stap \d+ van \d+$/)?.textContent ?? null;

async function throughWelcome() {
  await waitFor(() => screen.getByRole('heading', { name: 'Welkom bij Scribolant' }));
  click('Volgende');
  screen.getByRole('heading', { name: 'Wat doet Scribolant?' });
  click('Volgende');
  screen.getByRole('heading', { name: 'Hoe werkt het?' });
  expect(footerCount()).toBeNull();
  click('Aan de slag');
}

// With an account: the welcome slides, "Systeemcheck", the expectations and the models, to the microphone.
async function welcomeToMicrophone() {
  await throughWelcome();
  await waitFor(() => screen.getByRole('heading', { name: 'Systeemcheck' }));
  click('Volgende');
  click('Volgende');
  await waitFor(() => screen.getByText('Volgende'));
  await act(async () => click('Volgende'));
}

beforeEach(() => stubMedia());
afterEach(() => cleanup());

describe('wizard', () => {
  it('without an account: vault, "Stap 3 van 8", model, microphone, folder, retention; finishing stores the choices', async () => {
    scriptCore(false);
    let completed = 0;
    render(<SetupWizard onComplete={() => completed++} />);
    await throughWelcome();

    screen.getByRole('heading', { name: 'Toegangswachtwoord instellen' });
    expect(footerCount()).toBe('Stap 2 van 8');
    fireEvent.change(screen.getByLabelText('E-mailadres'), { target: { value: 'Anna@Example.nl' } });
    fireEvent.change(screen.getByLabelText('Wachtwoord'), { target: { value: 'Geheim!2024x' } });
    fireEvent.change(screen.getByLabelText('Bevestig wachtwoord'), { target: { value: 'Geheim!2024x' } });
    click('Opslaan en doorgaan');

    await waitFor(() => screen.getByRole('heading', { name: 'Systeemcheck' }));
    expect(fakeCore.called('register_user')).toEqual([{ email: 'anna@example.nl', password: 'Geheim!2024x' }]);
    screen.getByText('Scribolant instellen');
    screen.getByText('Laten we Scribolant configureren voor uw systeem');
    expect(footerCount()).toBe('Stap 3 van 8');
    expect((screen.getByRole('button', { name: 'Vorige' }) as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelectorAll('[data-testid="setup-progress"] [data-filled="true"]')).toHaveLength(3);
    click('Volgende');

    await waitFor(() => screen.getByRole('heading', { name: 'Wat kunt u verwachten?' }));
    expect((screen.getByRole('button', { name: 'Vorige' }) as HTMLButtonElement).disabled).toBe(false);
    click('Volgende');

    await waitFor(() => expect(document.querySelectorAll('.model-download-row[data-status="complete"]')).toHaveLength(2));
    await waitFor(() => screen.getByRole('button', { name: 'Volgende' }));
    expect(footerCount()).toBe('Stap 5 van 8');
    expect(screen.queryByText('Download & Installeer')).toBeNull();
    // Every model is there already: the step does not claim to download them.
    expect(document.body.textContent).not.toContain('Scribolant downloadt');
    screen.getByText('Geïnstalleerde modellen');
    click('Vorige');
    await waitFor(() => screen.getByRole('heading', { name: 'Wat kunt u verwachten?' }));
    click('Volgende');
    await waitFor(() => expect(document.querySelectorAll('.model-download-row[data-status="complete"]')).toHaveLength(2));
    await waitFor(() => screen.getByRole('button', { name: 'Volgende' }));
    click('Volgende');

    await waitFor(() => screen.getByRole('heading', { name: 'Audio-instellingen' }));
    const config = { engineType: 'qwen3-4b-instruct', modelPaths: ['/models/qwen.gguf'], maxContextLength: 32768, temperature: 0.7, topP: 0.8, topK: 20 };
    expect(fakeCore.called('resolve_llm_model_path')).toEqual([{ engineType: 'qwen3-4b-instruct' }]);
    expect(fakeCore.called('save_summarization_config')).toEqual([{ config }]);
    expect(JSON.parse(localStorage.getItem('summarizationConfigCache')!)).toEqual(config);
    await waitFor(() => expect(selectedValue(micChoice())).toBe('mic-a'));
    expect(optionLabels(micChoice())).toEqual([
      'Ingebouwde microfoon',
      'Headset',
    ]);
    chooseOption(micChoice(), 'Headset');

    // Back to the models: checked again, saved again, straight back here.
    click('Vorige');
    await waitFor(() => expect(document.querySelectorAll('.model-download-row[data-status="complete"]')).toHaveLength(2));
    await waitFor(() => click('Volgende'));
    await waitFor(() => screen.getByRole('heading', { name: 'Audio-instellingen' }));
    expect(fakeCore.called('save_summarization_config')).toHaveLength(2);
    await waitFor(() => expect(selectedValue(micChoice())).toBe('mic-a'));
    chooseOption(micChoice(), 'Headset');
    click('Volgende');
    expect(localStorage.getItem('preferredMicDeviceId')).toBe('mic-b');
    expect(localStorage.getItem('selectedMicrophone')).toBe('mic-b');

    screen.getByRole('heading', { name: 'Export-instellingen' });
    const folder = screen.getByLabelText('Standaard exportmap') as HTMLInputElement;
    expect(folder.value).toBe('/home/anna/Documenten/Scribolant');
    screen.getByText('De ‘Opslaan als’-dialoog voor Word, ODF en PDF opent standaard in deze map. U kiest bij elke export zelf de uiteindelijke bestemming.');
    expect(document.body.textContent).toContain('Tip: De map wordt automatisch aangemaakt als deze nog niet bestaat. U kunt deze map later wijzigen in de instellingen.');
    fireEvent.change(folder, { target: { value: '' } });
    expect((screen.getByRole('button', { name: 'Volgende' }) as HTMLButtonElement).disabled).toBe(true);
    click('Bladeren...');
    await waitFor(() => expect(folder.value).toBe('/srv/notulen'));
    expect(fakeCore.called('select_folder')).toEqual([{ startPath: null }]);
    click('Volgende');
    expect(localStorage.getItem('exportDefaultPath')).toBe('/srv/notulen');

    screen.getByRole('heading', { name: 'Databeheer' });
    expect(footerCount()).toBe('Stap 8 van 8');
    const days = screen.getByLabelText('Bewaartermijn opnames') as HTMLInputElement;
    expect(days.value).toBe('365');
    screen.getByText('Scribolant controleert dan bij elke start of er een nieuwe versie is op scribolant.nl. Er wordt geen informatie over u of uw gebruik verstuurd.');
    // A cleared field changes nothing: not unlimited, the field stays.
    fireEvent.change(days, { target: { value: '' } });
    screen.getByText('Opnames ouder dan 365 dagen worden automatisch verwijderd');
    expect(screen.getByLabelText('Bewaartermijn opnames')).toBeTruthy();
    fireEvent.change(days, { target: { value: '45' } });
    screen.getByText('Opnames ouder dan 45 dagen worden automatisch verwijderd');
    fireEvent.click(screen.getByLabelText('Bij het starten controleren op een nieuwe versie'));
    expect(localStorage.getItem('setupCompleted')).toBeNull();
    click('Afronden');
    expect(completed).toBe(1);
    expect([localStorage.getItem('dataRetentionDays'), localStorage.getItem('updateCheckEnabled'), localStorage.getItem('setupCompleted')]).toEqual(['45', 'false', 'true']);
  });

  it('with an account: no vault, "Stap 2 van 7"; "Onbeperkt" hides the field and finishing stores "0"', async () => {
    scriptCore(true);
    localStorage.setItem('dataRetentionDays', '30');
    localStorage.setItem('exportDefaultPath', '/srv/bewaard');
    let completed = 0;
    render(<SetupWizard onComplete={() => completed++} />);
    await throughWelcome();
    await waitFor(() => screen.getByRole('heading', { name: 'Systeemcheck' }));
    expect(footerCount()).toBe('Stap 2 van 7');
    click('Volgende');
    click('Volgende');
    await waitFor(() => screen.getByText('Volgende'));
    click('Volgende');
    await waitFor(() => expect(selectedValue(micChoice())).toBe('mic-a'));
    click('Volgende');
    expect((screen.getByLabelText('Standaard exportmap') as HTMLInputElement).value).toBe('/srv/bewaard');
    expect(fakeCore.called('get_default_export_path')).toEqual([]);
    click('Volgende');
    expect((screen.getByLabelText('Bewaartermijn opnames') as HTMLInputElement).value).toBe('30');
    expect(screen.getByRole('button', { name: '30d' }).getAttribute('aria-pressed')).toBe('true');
    click('Onbeperkt');
    expect(screen.queryByRole('spinbutton')).toBeNull();
    screen.getByText('Opnames worden niet automatisch verwijderd — u bent zelf verantwoordelijk voor tijdige verwijdering conform uw AVG-beleid.');
    click('Afronden');
    expect(completed).toBe(1);
    expect([localStorage.getItem('dataRetentionDays'), localStorage.getItem('updateCheckEnabled')]).toEqual(['0', 'true']);
  });

  it('a failing registered-user check counts as no account', async () => {
    scriptCore(true);
    fakeCore.fail('has_registered_user', 'kapot');
    render(<SetupWizard onComplete={() => {}} />);
    await throughWelcome();
    screen.getByRole('heading', { name: 'Toegangswachtwoord instellen' });
  });

  it('a failed summarization save goes on to the microphone; no inputs, and a refused permission, still let set-up go on', async () => {
    scriptCore(true);
    fakeCore.fail('save_summarization_config', 'schijf vol');
    stubMedia([{ kind: 'audioinput', deviceId: 'default', label: 'Standaard - Niets' }]);
    render(<SetupWizard onComplete={() => {}} />);
    await welcomeToMicrophone();
    await waitFor(() => screen.getByText('Geen microfoons gevonden op dit apparaat.'));
    expect(localStorage.getItem('summarizationConfigCache')).toBeNull();
    screen.getByText('Geen microfoon beschikbaar');
    expect(screen.queryByText('Microfoon toegang vereist')).toBeNull();
    screen.getByText(NO_MICROPHONE_HINT);
    expect((screen.getByRole('button', { name: 'Volgende' }) as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByRole('button', { name: 'Test microfoon' }) as HTMLButtonElement).disabled).toBe(true);
    expect(micChoice().textContent).toContain('Geen microfoons gevonden');

    stubMedia([], async () => Promise.reject(Object.assign(new Error('nee'), { name: 'NotAllowedError' })));
    click('Vorige');
    await waitFor(() => screen.getByText('Volgende'));
    await act(async () => click('Volgende'));
    await waitFor(() => screen.getByText('Microfoon toegang geweigerd. Klik op het slotje in de adresbalk en sta microfoon toe.'));
    screen.getByText('Microfoon toegang vereist');
    screen.getByText(NO_MICROPHONE_HINT);
    expect(micChoice().textContent).toContain('Wacht op toestemming...');
    expect((screen.getByRole('button', { name: 'Volgende' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('a machine without a capture device: the Dutch sentence, no English, and set-up completes without a stored microphone', async () => {
    scriptCore(true);
    localStorage.setItem('preferredMicDeviceId', 'weg');
    stubMedia([], async () => Promise.reject(new DOMException('Invalid constraint', 'OverconstrainedError')));
    let completed = 0;
    render(<SetupWizard onComplete={() => completed++} />);
    await welcomeToMicrophone();
    await waitFor(() => screen.getByText('Geen microfoon gevonden. Controleer of een microfoon is aangesloten.'));
    screen.getByText('Geen microfoon beschikbaar');
    screen.getByText(NO_MICROPHONE_HINT);
    expect(micChoice().textContent).toContain('Geen microfoons gevonden');
    expect(document.body.textContent).not.toContain('Invalid constraint');
    click('Volgende');
    expect([localStorage.getItem('preferredMicDeviceId'), localStorage.getItem('selectedMicrophone')]).toEqual([null, null]);
    screen.getByRole('heading', { name: 'Export-instellingen' });
    click('Volgende');
    click('Afronden');
    expect(completed).toBe(1);
    expect(localStorage.getItem('setupCompleted')).toBe('true');
  });

  it.each([
    ['an empty list', async () => ({ getTracks: () => [idleTrack] })],
    ['no device to open', async () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'))],
  ])('starting from %s, a microphone plugged in while the step is open is listed and chosen at once; pulled, it goes again', async (_name, none) => {
    const plugged: object[] = [];
    const listeners = new Set<() => void>();
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: {
        getUserMedia: async () => (plugged.length > 0 ? { getTracks: () => [idleTrack] } : none()),
        enumerateDevices: async () => [...plugged],
        addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
        removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
      },
    });
    let selected = '';
    const view = render(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
    const again = () => view.rerender(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
    await waitFor(() => screen.getByText('Geen microfoon beschikbaar'));
    expect(listeners.size).toBe(1);

    plugged.push({ kind: 'audioinput', deviceId: 'usb-1', label: 'USB-microfoon' });
    await act(async () => listeners.forEach((l) => l()));
    await waitFor(() => expect(selected).toBe('usb-1'));
    again();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(micChoice().textContent).toContain('USB-microfoon');
    expect((screen.getByRole('button', { name: 'Test microfoon' }) as HTMLButtonElement).disabled).toBe(false);

    plugged.length = 0;
    await act(async () => listeners.forEach((l) => l()));
    await waitFor(() => expect(selected).toBe(''));
    again();
    screen.getByText('Geen microfoon beschikbaar');
    expect((screen.getByRole('button', { name: 'Test microfoon' }) as HTMLButtonElement).disabled).toBe(true);

    view.unmount();
    expect(listeners.size).toBe(0);
  });

  it('a device change while the first listing still waits for the engine ends the loading all the same', async () => {
    let release = () => {};
    let probes = 0;
    const listeners = new Set<() => void>();
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: {
        getUserMedia: () =>
          ++probes === 1
            ? new Promise((resolve) => (release = () => resolve({ getTracks: () => [idleTrack] })))
            : Promise.resolve({ getTracks: () => [idleTrack] }),
        enumerateDevices: async () => devices,
        addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
        removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
      },
    });
    let selected = '';
    const view = render(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
    await waitFor(() => expect(listeners.size).toBe(1));
    // The engine reports a device change as the probe opens the microphone.
    await act(async () => listeners.forEach((l) => l()));
    await act(async () => release());
    await waitFor(() => expect(selected).toBe('mic-a'));
    view.rerender(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
    await waitFor(() => expect(document.querySelector('[role="status"]')).toBeNull());
    expect(optionLabels(micChoice())).toEqual(['Ingebouwde microfoon', 'Headset']);
    expect((screen.getByRole('button', { name: 'Test microfoon' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('a level test that cannot start shows the native "Microfoon fout" box; a stored choice still connected is taken', async () => {
    localStorage.setItem('preferredMicDeviceId', 'mic-b');
    fakeCore.on('plugin:dialog|message', null);
    const track = { stop: () => {} };
    stubMedia(devices, async (c) => {
      if (c.audio === true) return { getTracks: () => [track] };
      throw Object.assign(new Error('bezet'), { name: 'NotReadableError' });
    });
    let selected = '';
    const view = render(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
    await waitFor(() => expect(selected).toBe('mic-b'));
    view.rerender(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
    await act(async () => click('Test microfoon'));
    await waitFor(() =>
      expect(fakeCore.called('plugin:dialog|message')).toEqual([
        { message: 'Microfoon wordt gebruikt door een andere applicatie.', options: { title: 'Microfoon fout', kind: 'error' } },
      ]),
    );
    screen.getByRole('button', { name: 'Test microfoon' });
  });

  it('a running level test shows the meter and verdict; a device change and leaving the step stop it', async () => {
    const opened: { stopped: boolean }[] = [];
    const contexts: { closed: boolean }[] = [];
    stubMedia(devices, async () => {
      const track = { stopped: false, stop: () => (track.stopped = true) };
      opened.push(track);
      return { getTracks: () => [track] };
    });
    const links: { from: unknown; to: unknown }[] = [];
    function wire(this: unknown, to: unknown) {
      links.push({ from: this, to });
      return to;
    }
    // A −20 dBFS square frame: RMS 0.1, no clipping.
    class FakeContext {
      state = 'running';
      closed = false;
      constructor() {
        contexts.push(this);
      }
      // The window's engine runs only nodes that lead to the output: the
      // analyser must reach it, through a gain of 0 so nothing is heard.
      destination = { output: true };
      createAnalyser() {
        return { fftSize: 0, smoothingTimeConstant: 0, connect: wire, getFloatTimeDomainData: (out: Float32Array) => out.forEach((_, k) => (out[k] = k % 2 ? 0.1 : -0.1)) };
      }
      createGain() {
        return { gain: { value: 1 }, connect: wire };
      }
      createMediaStreamSource() {
        return { connect: () => {} };
      }
      async close() {
        this.closed = true;
      }
    }
    const frames: FrameRequestCallback[] = [];
    const saved = { AudioContext: globalThis.AudioContext, raf: globalThis.requestAnimationFrame, now: performance.now };
    let clock = 0;
    Object.assign(globalThis, { AudioContext: FakeContext, requestAnimationFrame: (cb: FrameRequestCallback) => frames.push(cb) });
    performance.now = () => clock;
    try {
      let selected = '';
      const view = render(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
      await waitFor(() => expect(selected).toBe('mic-a'));
      const again = () => view.rerender(<MicrophoneStep selected={selected} onSelect={(id) => (selected = id)} />);
      again();
      await act(async () => click('Test microfoon'));
      screen.getByText('Spreek in de microfoon...');
      // 2.5 s of frames, 20 ms apart: past the warm-up and the healthy dwell.
      for (clock = 0; clock <= 2500; clock += 20) act(() => frames.shift()!(clock));
      screen.getByText('Uw microfoonniveau is goed ingesteld.');
      const [toGain, toOutput] = links;
      expect(toGain.to).toMatchObject({ gain: { value: 0 } });
      expect(toOutput).toEqual({ from: toGain.to, to: contexts[0] && (contexts[0] as unknown as FakeContext).destination });
      expect(Number(screen.getByRole('meter').getAttribute('aria-valuenow'))).toBeCloseTo(((20 * Math.log10(0.1) + 60) / 54) * 100, -1);

      chooseOption(micChoice(), 'Headset');
      again();
      expect(opened.at(-1)!.stopped).toBe(true);
      await waitFor(() => expect(contexts.at(-1)!.closed).toBe(true));
      screen.getByText('Klik "Test microfoon" om te beginnen');
      expect(screen.queryByText('Uw microfoonniveau is goed ingesteld.')).toBeNull();
      expect(screen.getByRole('meter').getAttribute('aria-valuenow')).toBe('0');

      await act(async () => click('Test microfoon'));
      screen.getByRole('button', { name: 'Stop test' });
      view.unmount();
      expect(opened.at(-1)!.stopped).toBe(true);
      await waitFor(() => expect(contexts.at(-1)!.closed).toBe(true));
      expect(contexts).toHaveLength(2);
    } finally {
      Object.assign(globalThis, { AudioContext: saved.AudioContext, requestAnimationFrame: saved.raf });
      performance.now = saved.now;
    }
  });
});
