// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { counterText, isValidAddress, pendingLine } from '../../src/feedback/feedback';
import { FeedbackModal } from '../../src/feedback/FeedbackModal';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('feedback form rules', () => {
  it('tests addresses the page way, counts with Dutch grouping and words the queue line', () => {
    const addresses: [string, boolean][] = [
      ['a@b.nl', true],
      ['jan.de.vries@voorbeeld.co.uk', true],
      ['a@b', false],
      ['@b.nl', false],
      ['a@.nl', false],
      ['a@b.', false],
      ['a b@c.nl', false],
      ['a@@b.nl', false],
      ['', false],
    ];
    for (const [address, valid] of addresses) expect(isValidAddress(address), address).toBe(valid);
    expect(counterText(5000)).toBe('5.000 / 5.000');
    expect(counterText(12)).toBe('12 / 5.000');
    expect(pendingLine(1)).toBe('Er staat nog 1 eerdere feedback in de wachtrij.');
    expect(pendingLine(3)).toBe('Er staan nog 3 eerdere feedbacks in de wachtrij.');
  });
});

function open(pending: unknown = { pendingCount: 0 }) {
  if (pending instanceof Error) fakeCore.fail('get_feedback_queue_status', pending.message);
  else fakeCore.on('get_feedback_queue_status', pending);
  const onClose = vi.fn();
  render(<FeedbackModal onClose={onClose} />);
  const send = () => screen.getByText(/^Verzenden/).closest('button') as HTMLButtonElement;
  const message = document.getElementById('feedback-message') as HTMLTextAreaElement;
  return { onClose, send, message };
}

describe('feedback dialog', () => {
  it('enables sending only for a message with text and, when asked for contact, a valid address', async () => {
    const { send, message } = open({ pendingCount: 3 });
    await screen.findByText('Er staan nog 3 eerdere feedbacks in de wachtrij.');
    expect(send().disabled).toBe(true);
    fireEvent.change(message, { target: { value: '   ' } });
    expect(send().disabled).toBe(true);
    fireEvent.change(message, { target: { value: 'x'.repeat(5000) } });
    expect(screen.getByText('5.000 / 5.000')).toBeTruthy();
    expect(send().disabled).toBe(false);
    fireEvent.click(screen.getByLabelText('Mogen wij contact met u opnemen?'));
    expect(send().disabled).toBe(true);
    const address = screen.getByLabelText('Uw e-mailadres');
    fireEvent.change(address, { target: { value: 'jan@voorbeeld' } });
    expect(address.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById('feedback-email-error')!.textContent).toBe('Voer een geldig e-mailadres in.');
    expect(send().disabled).toBe(true);
    fireEvent.change(address, { target: { value: 'jan@voorbeeld.nl' } });
    expect(document.getElementById('feedback-email-error')).toBeNull();
    expect(send().disabled).toBe(false);
  });

  it('sends the trimmed message and shows each answer as written', async () => {
    const cases: { answer: unknown; shown?: string; alert?: string; closes: boolean }[] = [
      { answer: { status: 'sent' }, shown: 'Feedback verzonden', closes: true },
      { answer: { status: 'queued_offline' }, shown: 'Feedback wordt verzonden zodra er verbinding is', closes: true },
      { answer: { status: 'queued' }, shown: 'Feedback opgeslagen — wordt later automatisch opnieuw geprobeerd', closes: true },
      { answer: { status: 'queue_full' }, alert: 'De feedbackwachtrij is vol. Probeer het later opnieuw.', closes: false },
      { answer: { status: 'failed' }, alert: 'Feedback kon niet worden verzonden. Controleer uw invoer en probeer het opnieuw.', closes: false },
      { answer: { status: 'iets anders' }, closes: true },
      { answer: new Error('Niet geauthenticeerd'), alert: 'Er is iets misgegaan. Probeer het opnieuw.', closes: false },
    ];
    for (const c of cases) {
      fakeCore.reset();
      vi.useFakeTimers({ shouldAdvanceTime: true });
      if (c.answer instanceof Error) fakeCore.fail('submit_feedback', c.answer.message);
      else fakeCore.on('submit_feedback', c.answer);
      const { onClose, send, message } = open(new Error('weg'));
      fireEvent.click(screen.getByLabelText('Er gaat iets mis'));
      fireEvent.change(message, { target: { value: '  Het scherm hangt  ' } });
      await act(async () => fireEvent.click(send()));
      expect(fakeCore.called('submit_feedback')).toEqual([
        { category: 'PROBLEM', message: 'Het scherm hangt', contactOptIn: false, contactEmail: null },
      ]);
      if (c.shown) await screen.findByText(c.shown);
      if (c.alert) await waitFor(() => expect(screen.getByText(c.alert!)).toBeTruthy());
      // A refusal for good leaves nothing to retry until the input changes.
      if (c.alert) expect(send().disabled).toBe((c.answer as { status?: string }).status === 'failed');
      await act(async () => vi.advanceTimersByTime(2100));
      expect(onClose).toHaveBeenCalledTimes(c.closes ? 1 : 0);
      expect(screen.queryByText(/eerdere feedback/)).toBeNull();
      cleanup();
      vi.useRealTimers();
    }
  });

  it('after a refusal for good, only changed input can be sent again', async () => {
    fakeCore.on('submit_feedback', { status: 'failed' });
    const { send, message } = open({ pendingCount: 0 });
    fireEvent.change(message, { target: { value: 'Te lang verhaal' } });
    await act(async () => fireEvent.click(send()));
    await waitFor(() => expect(send().disabled).toBe(true));
    await act(async () => fireEvent.submit(send().form!));
    expect(fakeCore.called('submit_feedback')).toHaveLength(1);

    fireEvent.change(message, { target: { value: 'Korter verhaal' } });
    expect(send().disabled).toBe(false);
    fireEvent.change(message, { target: { value: '  Te lang verhaal ' } });
    expect(send().disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('Ik mis iets / idee voor verbetering'));
    expect(send().disabled).toBe(false);
    fakeCore.on('submit_feedback', { status: 'sent' });
    await act(async () => fireEvent.click(send()));
    await screen.findByText('Feedback verzonden');
    expect(fakeCore.called('submit_feedback')).toHaveLength(2);
  });
});
