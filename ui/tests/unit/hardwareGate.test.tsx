// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import {
  checkEligibility,
  diskBlockText,
  permanentHeading,
  permanentReasons,
  type EligibilityAnswer,
  type EligibilityReason,
} from '../../src/setup/hardwareGate';
import { HardwareCheckGate } from '../../src/setup/HardwareGate';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const RAM = { type: 'insufficientRam', detected_gb: 4, required_gb: 8 };
const OS = { type: 'osVersionTooOld', detected: 'build 9600', required: 'build 10240' };
const ARM = { type: 'unsupportedArch', detected: 'ARM64' };
const DISK = { type: 'insufficientDisk', available_gb: 3.14159, required_gb: 12, drive: 'C:' };
const blocked = (reasons: EligibilityReason[], diskRecoverable = false): EligibilityAnswer => ({
  verdict: { verdict: 'blocked', reasons },
  diskRecoverable,
});

describe('gate decision', () => {
  it.each([
    ['supported', { verdict: { verdict: 'supported' }, diskRecoverable: false }, 'proceed'],
    ['disk only', blocked([DISK], true), 'blocked-disk'],
    ['disk and memory', blocked([DISK, RAM], false), 'blocked-permanent'],
    ['an unknown verdict counts as blocked', { verdict: { verdict: 'maybe' }, diskRecoverable: false }, 'blocked-permanent'],
    ['no verdict at all', {}, 'blocked-permanent'],
  ])('%s → %s', async (_, answer, view) => {
    expect((await checkEligibility(async () => answer as EligibilityAnswer)).view).toBe(view);
  });

  it.each([
    ['a failed call', () => Promise.reject('kapot')],
    ['a call that throws at once', () => {
      throw new Error('kapot');
    }],
  ])('%s proceeds', async (_, call) => {
    expect((await checkEligibility(call as () => Promise<EligibilityAnswer>)).view).toBe('proceed');
  });

  it('the timer proceeds and a late block has no effect', async () => {
    vi.useFakeTimers();
    let answer!: (a: EligibilityAnswer) => void;
    const outcome = checkEligibility(() => new Promise((resolve) => (answer = resolve)));
    await vi.advanceTimersByTimeAsync(4999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    answer(blocked([RAM]));
    expect(await outcome).toEqual({ view: 'proceed' });
  });
});

describe('block texts', () => {
  it.each([
    [DISK, 'Er is 3,1 GB vrije ruimte beschikbaar op uw C:-schijf. Scribolant heeft minimaal 12,0 GB nodig voor de AI-modellen.'],
    [
      { type: 'insufficientDisk' },
      'Er is ? GB vrije ruimte beschikbaar op uw lokale schijf-schijf. Scribolant heeft minimaal ? GB nodig voor de AI-modellen.',
    ],
  ])('disk %j', (reason, text) => {
    expect(diskBlockText(blocked([RAM, reason], true))).toBe(text);
  });

  it.each([
    [[RAM], 'Uw computer heeft te weinig werkgeheugen'],
    [[OS], 'Uw Windows-versie wordt niet ondersteund'],
    [[ARM], 'Uw processor wordt niet ondersteund'],
    [[DISK, RAM], 'Uw computer heeft te weinig werkgeheugen'],
    [[RAM, OS], 'Uw computer voldoet niet aan de minimumvereisten'],
    [[{ type: 'somethingNew' }], 'Uw computer voldoet niet aan de minimumvereisten'],
  ])('heading of %j', (reasons, heading) => {
    expect(permanentHeading(permanentReasons(blocked(reasons)))).toBe(heading);
  });
});

function gate(answers: (EligibilityAnswer | Error)[]) {
  let n = 0;
  fakeCore.on('check_hardware_eligibility', () => {
    const next = answers[Math.min(n++, answers.length - 1)];
    if (next instanceof Error) throw next.message;
    return next;
  });
  const onProceed = vi.fn();
  const onClose = vi.fn();
  render(<HardwareCheckGate onProceed={onProceed} onClose={onClose} />);
  return { onProceed, onClose };
}

describe('hardware gate', () => {
  it('checks, then proceeds on a supported machine', async () => {
    const { onProceed } = gate([{ verdict: { verdict: 'supported' }, diskRecoverable: false }]);
    expect(screen.getByText('Uw systeem wordt gecontroleerd…')).toBeTruthy();
    await waitFor(() => expect(onProceed).toHaveBeenCalledTimes(1));
  });

  it('a failing check fails open', async () => {
    const { onProceed } = gate([new Error('kapot')]);
    await waitFor(() => expect(onProceed).toHaveBeenCalledTimes(1));
  });

  it('a check that never answers proceeds after 5 s', async () => {
    vi.useFakeTimers();
    fakeCore.on('check_hardware_eligibility', () => new Promise(() => {}));
    const onProceed = vi.fn();
    render(<HardwareCheckGate onProceed={onProceed} onClose={() => {}} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4900);
    });
    expect(onProceed).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(100);
    });
    expect(onProceed).toHaveBeenCalledTimes(1);
  });

  it('a full disk: the numbers, "Opnieuw controleren" retries and then proceeds; "Afsluiten" closes', async () => {
    const { onProceed, onClose } = gate([blocked([DISK], true), { verdict: { verdict: 'supported' } }]);
    expect(await screen.findByRole('heading', { name: /Onvoldoende vrije schijfruimte/ })).toBeTruthy();
    expect(screen.getByText(/Er is 3,1 GB vrije ruimte beschikbaar op uw C:-schijf\. Scribolant heeft minimaal 12,0 GB/)).toBeTruthy();
    expect(screen.getByText('Opnieuw controleren', { selector: 'em' })).toBeTruthy();
    const retry = screen.getByRole('button', { name: 'Opnieuw controleren' });
    // Focus moves in an effect after the view is drawn.
    await waitFor(() => expect(document.activeElement).toBe(retry));
    fireEvent.click(screen.getByRole('button', { name: 'Afsluiten' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(retry);
    expect(screen.getByText('Uw systeem wordt gecontroleerd…')).toBeTruthy();
    await waitFor(() => expect(onProceed).toHaveBeenCalledTimes(1));
    expect(fakeCore.called('check_hardware_eligibility')).toHaveLength(2);
  });

  it('a permanent block lists the non-disk reasons, has no retry, and Escape closes', async () => {
    const { onClose, onProceed } = gate([blocked([DISK, RAM, { type: 'unsupportedArch', detected: 'x86' }, { type: 'other' }])]);
    expect(await screen.findByRole('heading', { name: /Uw computer voldoet niet aan de minimumvereisten/ })).toBeTruthy();
    const paragraphs = [...document.querySelectorAll('p')].map((p) => p.textContent);
    expect(paragraphs).toEqual([
      'Uw computer heeft 4 GB werkgeheugen. Scribolant heeft minimaal 16 GB werkgeheugen nodig en werkt niet met minder dan 8 GB.',
      'Scribolant is beschikbaar voor computers met een Intel- of AMD-processor. Uw computer gebruikt een 32-bits (x86) processor, waarvoor de AI-rekenmodules momenteel niet beschikbaar zijn.',
      'Bekijk de laptopadviespage op https://scribolant.nl, of neem contact op via support@scribolant.nl.',
    ]);
    expect(screen.getByText('32-bits (x86) processor', { selector: 'strong' })).toBeTruthy();
    expect(screen.getByText('support@scribolant.nl', { selector: 'strong' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Opnieuw controleren' })).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Afsluiten' })));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onProceed).not.toHaveBeenCalled();
  });

  it('one OS reason: its own heading and paragraph', async () => {
    gate([blocked([OS])]);
    expect(await screen.findByRole('heading', { name: /Uw Windows-versie wordt niet ondersteund/ })).toBeTruthy();
    expect(document.querySelector('p')?.textContent).toBe(
      'Scribolant vereist minimaal Windows 10. Uw computer gebruikt een oudere versie van Windows. Werk uw computer bij via Instellingen → Windows Update.',
    );
    expect(screen.getByText('Instellingen → Windows Update', { selector: 'em' })).toBeTruthy();
  });
});
