// @vitest-environment happy-dom
// The settings row "Microfoon": the default named after its device, a stored device that is gone,
// and the choice stored under both keys.
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it } from 'vitest';

import { MicrophoneRow } from '../../src/recording/MicrophoneRow';
import type { MediaLike } from '../../src/recording/microphones';
import { chooseOption, optionLabels, selectedValue } from './selectControl';

afterEach(cleanup);
beforeEach(() => localStorage.clear());

const devices = (withDefault: boolean): MediaLike => ({
  getUserMedia: async () => ({ getTracks: () => [] }) as unknown as MediaStream,
  enumerateDevices: async () =>
    [
      ...(withDefault ? [{ kind: 'audioinput', deviceId: 'default', label: 'Standaard - USB Audio Device', groupId: 'g1' }] : []),
      { kind: 'audioinput', deviceId: 'usb-1', label: 'USB Audio Device', groupId: 'g1' },
      { kind: 'audioinput', deviceId: 'laptop-1', label: 'Microfoonmatrix (Realtek Audio)', groupId: 'g2' },
      { kind: 'videoinput', deviceId: 'cam', label: 'Camera', groupId: 'g3' },
    ] as MediaDeviceInfo[],
});

const keys = () => [localStorage.getItem('preferredMicDeviceId'), localStorage.getItem('selectedMicrophone')];

it.each([
  ['nothing stored', null, true, 'default', ['Systeem standaard (USB Audio Device)', 'USB Audio Device', 'Microfoonmatrix (Realtek Audio)'], false],
  ['a stored device that is there', 'laptop-1', false, 'laptop-1', ['Systeem standaard', 'USB Audio Device', 'Microfoonmatrix (Realtek Audio)'], false],
  ['a stored device that is gone', 'gone-9', true, 'default', expect.any(Array), true],
])('%s', async (_name, stored, withDefault, selected, options, missing) => {
  if (stored) {
    localStorage.setItem('preferredMicDeviceId', stored);
    localStorage.setItem('selectedMicrophone', stored);
  }
  render(<MicrophoneRow devices={devices(withDefault)} />);
  expect(screen.getByText('Laden...')).toBeTruthy();
  const select = await screen.findByLabelText('Microfoon');
  expect(selectedValue(select)).toBe(selected);
  expect(optionLabels(select)).toEqual(options);
  const text = 'De eerder geselecteerde microfoon is niet beschikbaar. De standaard systeemmicrofoon wordt gebruikt.';
  expect(screen.queryByText(text) !== null).toBe(missing);
  if (missing) expect(keys()).toEqual([null, null]);
  else expect(keys()).toEqual([stored, stored]);

  chooseOption(select, 'USB Audio Device');
  expect(keys()).toEqual(['usb-1', 'usb-1']);
  expect(screen.queryByText(text)).toBeNull();
  chooseOption(select, optionLabels(select)[0]);
  expect(keys()).toEqual([null, null]);
});
