// @vitest-environment happy-dom
import './setupPage';

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { ErrorBoundary } from '../../src/app/ErrorBoundary';
import { Root } from '../../src/app/Root';
import { Startup } from '../../src/app/startup';
import { buildMeetingSummary } from '../../src/storage/records';
import { defaultRecordingDate, isValidDateKey, todayDateKey, toDateKey } from '../../src/storage/dates';

afterEach(cleanup);

function Broken(): never {
  throw new Error('kapot');
}

describe('error boundary', () => {
  it('replaces a failing page with the message, the stack and a reload button', () => {
    const reload = vi.fn();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary reload={reload}>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByText('Er is een fout opgetreden')).toBeTruthy();
    expect(screen.getByText('De applicatie kon niet worden geladen. Probeer de pagina te vernieuwen.')).toBeTruthy();
    expect(document.querySelector('pre')!.textContent).toMatch(/^kapot\n\nError: kapot\n/);
    fireEvent.click(screen.getByText('Pagina vernieuwen'));
    expect(reload).toHaveBeenCalledTimes(1);
  });
});

describe('frame', () => {
  it('starts into the main screen, navigates, and signs out back to the sign-in screen', async () => {
    for (const [k, v] of Object.entries({ setupCompleted: 'true', _appVersion: '1.0.0', currentUser: '{"email":"a@b.nl"}', pipelineRtf_v3: 'x' }))
      localStorage.setItem(k, v);
    fakeCore
      .on('get_version_info', { version: '1.0.0', build_type: 'release' })
      .on('check_persistent_session', null)
      .on('check_auth_session', true)
      .on('find_interrupted_pipelines', [])
      .on('logout', null)
      .on('has_registered_user', true)
      .on('check_windows_hello_available', { available: false })
      .on('get_system_info', { ramInstalledKnown: true, totalRamGb: 16, gpuDetected: false });
    fakeCore.keyStore();
    render(<Root startup={new Startup({ reload: () => {}, search: () => '', clearCaches: async () => {} })} />);
    const nav = await screen.findByRole('navigation', { name: 'Hoofdnavigatie' });
    expect(fakeCore.called('backup_import_abandon')).toHaveLength(1);
    expect(localStorage.getItem('pipelineRtf_v3')).toBeNull();
    const current = () => nav.querySelector('[aria-current="page"]')!.textContent;
    expect(current()).toContain('Dashboard');
    fireEvent.click(screen.getByText('Instellingen'));
    expect(current()).toContain('Instellingen');
    // The hardware section holds the system panel.
    expect((await screen.findByText('Niet gedetecteerd')).closest('[data-section]')!.getAttribute('data-section')).toBe('hardware');
    window.dispatchEvent(new CustomEvent('scribolant:navigate', { detail: { page: 'help' } }));
    await waitFor(() => expect(current()).toContain('Helpcentrum'));

    fireEvent.click(screen.getByText('Uitloggen'));
    await screen.findByText('Log in bij Scribolant');
    expect(localStorage.getItem('currentUser')).toBeNull();
  });
});

describe('record helpers', () => {
  it.each([
    ['zero', 0],
    ['a time in 1985', new Date(1985, 5, 1).getTime()],
    ['tomorrow', Date.now() + 86_400_000],
    ['not a number', Number.NaN],
  ])('defaultRecordingDate of %s is today', (_n, time) => {
    expect(defaultRecordingDate(time)).toBe(todayDateKey());
  });

  it.each([
    ['2024-02-29', true],
    ['2023-02-29', false],
    ['2024-02-30', false],
    ['2024-2-01', false],
    [' 2024-02-01', false],
  ])('isValidDateKey(%j) is %s', (key, valid) => {
    expect(isValidDateKey(key)).toBe(valid);
  });

  it('keeps a past date key of a file', () => {
    const t = new Date(2020, 0, 15, 9).getTime();
    expect(defaultRecordingDate(t)).toBe(toDateKey(t));
  });

  it('writes the default owner and deadline of an action item into its lines', () => {
    const built = buildMeetingSummary({
      summary: 'Kort overleg',
      decisions: ['Budget akkoord'],
      action_items: [{ item: 'Offerte opvragen' }],
      topics: [{ thema: 'Begroting', beschrijving: 'Besproken' }, 'los'],
      generated_at: 1_700_000_000,
    });
    expect(built.results.map((r) => [r.agendaId, r.title, r.summary])).toEqual([
      ['summary', 'Notulen', 'Kort overleg'],
      ['decisions', 'Beslissingen', '1. Budget akkoord'],
      ['actions', 'Actiepunten', '1. Offerte opvragen — niet afgesproken (geen deadline afgesproken)'],
      ['topics', "Belangrijkste thema's", '1. **Begroting**: Besproken\n2. los'],
    ]);
    expect(built.results[2].actions).toEqual(['Offerte opvragen (niet afgesproken) - deadline: geen deadline afgesproken']);
    expect(built.generatedAt).toBe('2023-11-14T22:13:20.000Z');
  });
});
