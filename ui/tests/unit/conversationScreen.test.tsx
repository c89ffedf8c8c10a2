// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { chooseOption } from './selectControl';
import { put } from '../../src/storage/db';
import { getSession, putSession, type SessionRecord } from '../../src/storage/records';
import { ConversationScreen } from '../../src/conversation/ConversationScreen';
import { SummaryPanel } from '../../src/conversation/SummaryPanel';
import { InterruptedDialog } from '../../src/dashboard/InterruptedDialog';
import { sessionStore } from '../../src/conversation/sessionStore';
import { PlaybackManager } from '../../src/audio/player';

// Generous limits: encrypted storage on a machine other builds share.
vi.setConfig({ testTimeout: 60_000 });

// happy-dom lays nothing out; give every element a size so the virtual list renders rows.
beforeAll(() => {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
    x: 0, y: 0, top: 0, left: 0, right: 800, bottom: 100, width: 800, height: 100, toJSON: () => ({}),
  } as DOMRect);
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', { configurable: true, get: () => 100 });
  Object.defineProperty(HTMLElement.prototype, 'offsetWidth', { configurable: true, get: () => 800 });
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 600 });
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 800 });
});

afterEach(() => {
  cleanup();
  sessionStore.reset();
});

function meeting(overrides: Partial<SessionRecord> = {}): SessionRecord {
  return {
    sessionId: 'm1',
    startTime: Date.UTC(2025, 2, 14, 9),
    state: 'stopped',
    totalDuration: 90_000,
    metadata: { name: 'Overleg' },
    transcript: [
      { id: 's1', start: 0, end: 3, text: 'Welkom allemaal.', speakerId: 0 },
      { id: 's2', start: 10, end: 20, text: 'Eerste punt. Tweede punt.', speakerId: 1 },
      { id: 's3', start: 30, end: 32, text: 'Dank je.', speakerId: 2 },
      { id: 's4', start: 40, end: 42, text: 'Tot slot.', speakerId: 3 },
    ],
    speakerMap: { '0': 'Anna de Vries', '1': 'Spreker 2', '2': 'Spreker 3', '3': 'Bram' },
    diarizationStatus: { completed: true, numSpeakers: 4, completedAt: 1 },
    ...overrides,
  };
}

async function seed(record: SessionRecord): Promise<void> {
  await withKey();
  await putSession(record);
}

async function open(props: Partial<Parameters<typeof ConversationScreen>[0]> = {}) {
  const onBack = vi.fn();
  const onDeleted = vi.fn();
  render(<ConversationScreen sessionId="m1" onBack={onBack} onDeleted={onDeleted} {...props} />);
  await screen.findByRole('heading', { name: 'Overleg' });
  return { onBack, onDeleted };
}

describe('conversation screen', () => {
  it('edits a block, renames a speaker and merges speakers into the stored record', async () => {
    await seed(meeting());
    await open();
    const text = await screen.findByText('Welkom allemaal.');
    fireEvent.click(text);
    const area = screen.getByLabelText('Tekst bewerken');
    fireEvent.change(area, { target: { value: 'Welkom iedereen.' } });
    fireEvent.keyDown(area, { key: 'Enter' });
    await waitFor(async () => expect((await getSession('m1'))!.transcript![0].editedText).toBe('Welkom iedereen.'));

    fireEvent.change(screen.getByLabelText('Naam voor spreker 2'), { target: { value: 'Carla' } });
    fireEvent.click(screen.getByRole('button', { name: 'Opslaan' }));
    await waitFor(async () => expect((await getSession('m1'))!.speakerMap!['1']).toBe('Carla'));

    fireEvent.click(screen.getByRole('button', { name: 'Sprekers samenvoegen' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Selecteer minimaal twee sprekers')).toBeTruthy();
    fireEvent.click(within(dialog).getByLabelText(/Carla/));
    fireEvent.click(within(dialog).getByLabelText(/Bram/));
    // Both named; equal counts: the lower number wins the preset, so choose Bram.
    chooseOption(within(dialog).getByLabelText('Naam na samenvoegen:'), 'Bram');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Samenvoegen' }));
    expect(
      within(dialog).getByText('De segmenten van Carla, Bram worden samengevoegd onder de naam ‘Bram’. Dit kan niet ongedaan worden gemaakt.'),
    ).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Samenvoegen' }));
    await waitFor(async () => {
      const stored = (await getSession('m1'))!;
      expect(stored.speakerMap).toEqual({ '0': 'Anna de Vries', '1': 'Spreker 3', '2': 'Bram' });
      expect(stored.transcript!.map((s) => s.speakerId)).toEqual([0, 2, 1, 2]);
      expect(stored.diarizationStatus!.numSpeakers).toBe(3);
    });
  });

  it('"Gesprek verwijderen" clears the pipeline first, then the record, and goes back', async () => {
    await seed(meeting());
    fakeCore.on('force_clear_pipeline', async () => {
      expect(await getSession('m1')).toBeDefined();
      return null;
    });
    const { onBack, onDeleted } = await open();
    fireEvent.click(screen.getByRole('button', { name: 'Meer acties' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Gesprek verwijderen' }));
    expect(screen.getByText('Dit verwijdert de opname en alle gegevens van dit gesprek definitief.')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Gesprek verwijderen' }));
    await waitFor(() => expect(onBack).toHaveBeenCalled());
    expect(fakeCore.called('force_clear_pipeline')).toEqual([{ sessionId: 'm1' }]);
    expect(onDeleted).toHaveBeenCalledWith('m1');
    expect(await getSession('m1')).toBeUndefined();
  });

  it('an expired sign-in stops the deletion', async () => {
    await seed(meeting());
    fakeCore.fail('force_clear_pipeline', 'Niet geauthenticeerd');
    const { onBack } = await open();
    fireEvent.click(screen.getByRole('button', { name: 'Meer acties' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Gesprek verwijderen' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Gesprek verwijderen' }));
    await waitFor(() => expect(fakeCore.called('force_clear_pipeline')).toHaveLength(1));
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(onBack).not.toHaveBeenCalled();
    expect(await getSession('m1')).toBeDefined();
  });

  it('"Audio verwijderen" keeps the texts and shows "Audio verwijderd"; seven speakers give five circles and "+2"', async () => {
    const map = Object.fromEntries(Array.from({ length: 7 }, (_, i) => [String(i), `Persoon ${i + 1}`]));
    await seed(meeting({ speakerMap: map }));
    await open();
    expect(screen.getByText('Deelnemers: 7')).toBeTruthy();
    expect(document.querySelectorAll('.participant-circle')).toHaveLength(5);
    expect(screen.getByText('+2')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Meer acties' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Audio verwijderen' }));
    expect(screen.getByText('Het transcript en de notulen blijven beschikbaar. Deze actie kan niet ongedaan worden gemaakt.')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Audio verwijderen' }));
    await screen.findByText('Audio verwijderd');
    const stored = (await getSession('m1'))!;
    expect(stored.audioDeletedAt).toBeGreaterThan(0);
    expect(stored.transcript).toHaveLength(4);
  });

  it.each([
    ['with its audio: the length the player plays, the 9 s pause left out', true, '6m 26s'],
    ['without audio: the stored length', false, '6m 35s'],
  ])('"Duur" of a meeting %s', async (_name, withAudio, shown) => {
    await seed(meeting({ totalDuration: 395_000 }));
    if (withAudio)
      for (let k = 0; k < 2; k++)
        await put('chunks', { chunkId: `m1-chunk-${k}`, sessionId: 'm1', startTime: k, endTime: k + 1, duration: 1, sampleRate: 16000, samples: 193 * 16000 });
    await open();
    const term = await screen.findByText('Duur');
    await waitFor(() => expect(term.nextElementSibling?.textContent).toBe(shown));
  });

  it('the loaded screen is built anew, not on the placeholders, whose pulse would go on in the window', async () => {
    await seed(meeting());
    const { container } = render(<ConversationScreen sessionId="m1" onBack={vi.fn()} />);
    const placeholders = [...container.querySelectorAll('.placeholder-row')];
    expect(placeholders).toHaveLength(2);
    await screen.findByRole('heading', { name: 'Overleg' });
    expect(placeholders.map((p) => p.isConnected)).toEqual([false, false]);
  });

  it('a deleted meeting shows "Gesprek niet beschikbaar"', async () => {
    await withKey();
    const onBack = vi.fn();
    render(<ConversationScreen sessionId="gone" onBack={onBack} />);
    await screen.findByText('Gesprek niet beschikbaar');
    expect(screen.getByText('Dit gesprek is niet meer beschikbaar. Het is mogelijk verwijderd.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Terug naar overzicht' }));
    expect(onBack).toHaveBeenCalled();
  });

  it('search counts overlapping matches and steps around; the filter hides other speakers', async () => {
    await seed(meeting({ transcript: [
      { id: 's1', start: 0, end: 3, text: 'Nanana.', speakerId: 0 },
      { id: 's2', start: 10, end: 20, text: 'Na de pauze.', speakerId: 1 },
    ] }));
    await open();
    const box = screen.getByPlaceholderText('Zoeken in transcript...');
    fireEvent.change(box, { target: { value: 'nana' } });
    await screen.findByText('1 van 2');
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(screen.getByText('2 van 2')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(screen.getByText('1 van 2')).toBeTruthy();
    fireEvent.keyDown(box, { key: 'Escape' });
    expect(screen.queryByText(/^\d+ van \d+$/)).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Filter Sprekers' }));
    fireEvent.click(screen.getByLabelText('Anna de Vries'));
    await waitFor(() => expect(screen.queryByText('Nanana.')).toBeNull());
    expect(screen.getByText('Na de pauze.')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Anna de Vries'));
    await screen.findByText('Nanana.');
  });

  it('tabs move with the arrow keys and wrap around', async () => {
    await seed(meeting());
    await open();
    const tab = screen.getByRole('tab', { name: 'Transcript' });
    fireEvent.keyDown(tab, { key: 'ArrowLeft' });
    expect(screen.getByRole('tab', { name: 'Notulen' }).getAttribute('aria-selected')).toBe('true');
    fireEvent.keyDown(screen.getByRole('tab', { name: 'Notulen' }), { key: 'Home' });
    expect(screen.getByRole('tab', { name: 'Transcript' }).getAttribute('aria-selected')).toBe('true');
  });

  it('play starts at the first visible block when the position lies outside the visible transcript; not from the minutes tab', async () => {
    const p = PlaybackManager.prototype;
    const spies = [
      vi.spyOn(p, 'loadAudio').mockResolvedValue(),
      vi.spyOn(p, 'onDurationChange').mockImplementation((report) => report(90)),
      vi.spyOn(p, 'getDuration').mockReturnValue(90),
      vi.spyOn(p, 'getCurrentTime').mockReturnValue(60),
      vi.spyOn(p, 'isPlaying').mockReturnValue(false),
      vi.spyOn(p, 'play').mockResolvedValue(),
    ];
    const seek = vi.spyOn(p, 'seek').mockImplementation(() => {});
    try {
      await seed(meeting());
      await open();
      // Every block is in view (0–42 s); the position, 60 s, is not.
      await waitFor(() => {
        fireEvent.click(screen.getByRole('button', { name: 'Afspelen' }));
        expect(seek).toHaveBeenCalledWith(0);
      });
      seek.mockClear();
      fireEvent.click(screen.getByRole('tab', { name: 'Notulen' }));
      fireEvent.click(screen.getByRole('button', { name: 'Afspelen' }));
      await act(async () => {});
      expect(seek).not.toHaveBeenCalled();
    } finally {
      [...spies, seek].forEach((spy) => spy.mockRestore());
    }
  });
});

describe('minutes tab', () => {
  const minutes = {
    metadata: { vergadering: 'Teamoverleg', datum: '2025-03-14', aanwezigen: ['Anna', 'Bram'] },
    summary: 'Kort overleg.',
    decisions: ['Budget goedgekeurd'],
    actionItems: [0, 1, 2, 3].map((i) => ({ item: `Taak ${i}`, owner: i === 3 ? 'Anna' : '', deadline: '' })),
  };

  function panel() {
    return (
      <SummaryPanel
        sessionId="m1"
        generating={false}
        startCheck="idle"
        error={null}
        readOnly={false}
        onBattery={false}
        queued={false}
        onGenerate={() => {}}
        onRegenerate={() => {}}
        onRetry={() => {}}
        onShowTranscript={() => {}}
        engine={async () => ({ available: true })}
      />
    );
  }

  it('stores only the corrected owner; typing the produced text back empties the corrections', async () => {
    await seed(meeting({ backendSummary: minutes, meetingSummary: { generatedAt: 'x', results: [] }, editedSummary: {} }));
    render(panel());
    await screen.findByText('Actiepunten (4)');
    expect(screen.getAllByText('niet afgesproken').length).toBeGreaterThan(0);
    const owner = () => document.querySelector('[data-path="actionItems.3.owner"] [role="button"]') as HTMLElement;
    fireEvent.click(owner());
    let input = screen.getByLabelText('Veld bewerken');
    fireEvent.change(input, { target: { value: 'Bram' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(async () => expect((await getSession('m1'))!.editedSummary).toEqual({ actionItems: { '3': { owner: 'Bram' } } }));
    expect(screen.getByTitle('Origineel (AI): Anna')).toBeTruthy();

    fireEvent.click(owner());
    input = screen.getByLabelText('Veld bewerken');
    fireEvent.change(input, { target: { value: 'Anna' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(async () => expect((await getSession('m1'))!.editedSummary).toEqual({}));
  });

  it('shows the error card for a failure and the empty state without minutes', async () => {
    await seed(meeting());
    render(
      <SummaryPanel
        sessionId="m1"
        generating={false}
        startCheck="idle"
        error="Notulen mislukt: invalid JSON output"
        readOnly={false}
        onBattery={true}
        queued={false}
        onGenerate={() => {}}
        onRegenerate={() => {}}
        onRetry={() => {}}
        onShowTranscript={() => {}}
        engine={async () => ({ available: false, error: 'Model pad niet geconfigureerd.' })}
      />,
    );
    await screen.findByText('Notulen genereren mislukt');
    expect(screen.getByText('Model pad niet geconfigureerd.')).toBeTruthy();
    expect(screen.getByText('Nog geen notulen')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Notulen genereren' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Let op: op netstroom gaat het genereren van notulen sneller.')).toBeTruthy();
  });
});

describe('"Verwerking onderbroken"', () => {
  it('stays open when the checkpoint cannot be cleared and closes when it can', async () => {
    const onClose = vi.fn();
    let fail = true;
    const clear = vi.fn(async () => {
      if (fail) throw new Error('nee');
    });
    render(<InterruptedDialog offer={{ sessionId: 'm1', name: 'Overleg', summarizing: true }} onClose={onClose} clear={clear} />);
    expect(
      screen.getByText("Het notuleren van 'Overleg' is onderbroken. Druk op 'Notulen genereren' om de notulen opnieuw te genereren."),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Begrepen' }));
    await waitFor(() => expect(clear).toHaveBeenCalledTimes(1));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Begrepen' }) as HTMLButtonElement).disabled).toBe(false));
    expect(onClose).not.toHaveBeenCalled();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Begrepen' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });
});
