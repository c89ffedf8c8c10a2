// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { ProgressPanel, ProcessingNotices, queueBannerText } from '../../src/processing/ProcessingPanel';
import { ProcessingStore } from '../../src/processing/store';
import { initialLocal, type LocalProcessing } from '../../src/processing/client';
import { ParticipantCountDialog } from '../../src/processing/dialogs';

afterEach(cleanup);

const local = (patch: Partial<LocalProcessing>): LocalProcessing => ({ ...initialLocal(), phase: 'running', stage: 'transcribing', ...patch });

function panel(store: ProcessingStore, l: LocalProcessing, onBattery = false) {
  return render(<ProgressPanel sessionId="m" local={l} onBattery={onBattery} onSpeedUp={() => {}} onCancel={() => {}} store={store} />);
}

describe('progress panel', () => {
  it('preparing: step 1 current, audio prepared, no buttons', () => {
    const store = new ProcessingStore();
    store.setActive('m', 'Overleg', 40 * 60_000, false);
    panel(store, local({ phase: 'preparing', stage: null }));
    expect(screen.getByText('Audio wordt voorbereid...')).toBeTruthy();
    expect(screen.queryByText('Annuleer')).toBeNull();
    expect(document.querySelector('[aria-current="step"]')?.getAttribute('data-step')).toBe('transcribing');
  });

  it('running without an estimate, then with progress, a queued start and the battery hint', () => {
    const store = new ProcessingStore();
    store.setActive('m', 'Overleg', 40 * 60_000, false, true);
    store.setRunning();
    store.updateStage('transcribing');
    act(() => store.tickElapsed());
    const { rerender } = panel(store, local({}), true);
    expect(screen.getByText('0:01 · Inschatting resterende tijd volgt...')).toBeTruthy();
    expect(screen.getByText(/Transcriptie bezig\.\.\./)).toBeTruthy();
    expect(screen.getByText('Versnellen')).toBeTruthy();
    expect(screen.getByText('De verwerking gaat sneller, maar uw laptop kan tijdelijk trager reageren.')).toBeTruthy();
    expect(screen.getByText('Let op: op netstroom gaat het transcriberen sneller.')).toBeTruthy();
    act(() => {
      store.updateStage('diarizing');
      store.updateProgress(42);
    });
    rerender(<ProgressPanel sessionId="m" local={local({ stage: 'diarizing', priority: 'foreground', cancelling: true })} onBattery={true} onSpeedUp={() => {}} onCancel={() => {}} store={store} />);
    expect(screen.getByText(/Sprekerherkenning 42%/)).toBeTruthy();
    expect(screen.getByText('✓')).toBeTruthy();
    expect(screen.queryByText('Versnellen')).toBeNull();
    expect((screen.getByText('Annuleren...') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Let op: op netstroom gaat de sprekerherkenning sneller.')).toBeTruthy();
    expect(screen.getByRole('progressbar', { name: 'Voortgang verwerking' }).getAttribute('aria-valuenow')).toBe('42');
  });

  it('another meeting’s job shows no clock or estimate', () => {
    const store = new ProcessingStore();
    store.setActive('other', 'Ander', 40 * 60_000, false);
    act(() => store.tickElapsed());
    panel(store, local({}));
    expect(document.querySelector('.processing-time')).toBeNull();
  });
});

describe('notices', () => {
  it('queue banner by tab and type; first-run and processor notices close', () => {
    const store = new ProcessingStore();
    store.setActive('run', 'Lopend', 0, null);
    store.enqueue({ id: 'x', name: 'X', type: 'full_pipeline', options: {} });
    store.enqueue({ id: 'm', name: 'M', type: 'summarization', options: {} });
    store.setFirstRunNotice(true);
    store.setCpuFallbackNotice({ sessionId: 'run' });
    const idle = local({ phase: 'idle', stage: null });
    const { rerender } = render(<ProcessingNotices sessionId="m" local={idle} tab="transcript" onRemoveFromQueue={() => {}} store={store} />);
    expect(screen.queryByText(queueBannerText(2))).toBeNull();
    rerender(<ProcessingNotices sessionId="m" local={idle} tab="minutes" onRemoveFromQueue={() => {}} store={store} />);
    expect(screen.getByText('In wachtrij (positie 2) — wordt automatisch verwerkt')).toBeTruthy();
    expect(screen.getByText('Uit wachtrij verwijderen')).toBeTruthy();
    // The first-run notice belongs to a run in progress: none while this meeting is idle.
    expect(screen.queryByText(/De eerste keer duurt het genereren langer/)).toBeNull();
    rerender(<ProcessingNotices sessionId="m" local={local({ phase: 'running', stage: 'transcribing' })} tab="minutes" onRemoveFromQueue={() => {}} store={store} />);
    expect(screen.getByText(/De eerste keer duurt het genereren langer/)).toBeTruthy();
    expect(screen.getByText(/De verwerking draait op de processor in plaats van de grafische kaart/)).toBeTruthy();
    for (const close of screen.getAllByLabelText('Sluiten')) act(() => close.click());
    expect(store.get()).toMatchObject({ firstRunNotice: false, cpuFallbackNotice: null });
  });
});

describe('participant count dialog', () => {
  it('"Annuleren" closes it without a count; "Transcript genereren" hands over the count', () => {
    const closed: number[] = [];
    const confirmed: (number | null)[] = [];
    const view = render(<ParticipantCountDialog initial={4} onConfirm={(n) => confirmed.push(n)} onClose={() => closed.push(1)} />);
    act(() => screen.getByRole('button', { name: 'Annuleren' }).click());
    expect([closed, confirmed]).toEqual([[1], []]);
    act(() => screen.getByRole('button', { name: 'Transcript genereren' }).click());
    expect(confirmed).toEqual([4]);
    view.unmount();
  });
});
