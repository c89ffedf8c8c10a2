// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ExportAudio } from '../../src/audio/AudioPlayer';
import type { WavExportOptions } from '../../src/audio/wav';
import { ExportDialog } from '../../src/conversation/ExportDialog';
import { fakeCore } from './fakeCore';

// The WAV stream itself is the core's and has its own tests; here it only
// reports progress and ends when the test says so.
const wavRun = vi.hoisted(() => ({ options: null as WavExportOptions | null, finish: (_path: string | null) => {} }));
vi.mock('../../src/audio/wav', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/audio/wav')>()),
  exportSessionWav: (_id: string, _name: string, options: WavExportOptions) =>
    new Promise<string | null>((resolve) => {
      wavRun.options = options;
      wavRun.finish = resolve;
    }),
}));

afterEach(cleanup);

describe('export dialog', () => {
  it('shows the groups that have something, and blocks every button and closing while one runs', async () => {
    let finish!: () => void;
    const runs: string[] = [];
    let closed = 0;
    render(
      <ExportDialog
        sessionId="s"
        transcribed
        hasMinutes={false}
        onClose={() => closed++}
        run={(kind, format) => {
          runs.push(`${kind}:${format}`);
          return new Promise<void>((resolve) => (finish = resolve));
        }}
      />,
    );
    expect(screen.queryByText('Notulen')).toBeNull();
    fireEvent.click(screen.getByText('ODF (.odt)'));
    expect(runs).toEqual(['transcript:odt']);
    expect((screen.getByText('PDF') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('Sluiten'));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(closed).toBe(0);
    await act(async () => finish());
    expect((screen.getByText('PDF') as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByLabelText('Sluiten'));
    expect(closed).toBe(1);
  });

  it('says so when there is nothing to export', () => {
    render(<ExportDialog sessionId="s" transcribed={false} hasMinutes={false} onClose={() => {}} />);
    expect(screen.getByText('Geen exporteerbare items')).toBeTruthy();
  });

  it('the audio entry has its heading, and a running WAV export holds the other entries and the close button', async () => {
    fakeCore.on('plugin:dialog|message', null);
    let closed = 0;
    render(
      <ExportDialog
        sessionId="s"
        transcribed
        hasMinutes
        onClose={() => closed++}
        audio={(hold) => <ExportAudio sessionId="s" {...hold} />}
        run={async () => {}}
      />,
    );
    const group = screen.getByRole('group', { name: 'Audio' });
    expect(group.textContent).toContain('WAV (.wav)');
    fireEvent.click(screen.getByText('WAV (.wav)'));
    await waitFor(() => expect(wavRun.options).not.toBeNull());

    const documentButtons = () => screen.getAllByRole('button').filter((b) => /docx|odt|PDF/.test(b.textContent ?? ''));
    await act(async () => wavRun.options!.onProgress!({ current: 1, total: 4, percent: 25, phase: 'streaming' }));
    expect(screen.getByRole('button', { name: 'Exporteren… 25%' })).toBeTruthy();
    expect(screen.getByRole('progressbar', { name: 'Voortgang audio-export' }).getAttribute('aria-valuenow')).toBe('25');
    expect(screen.getByRole('button', { name: 'Annuleren' })).toBeTruthy();
    expect(documentButtons().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect((screen.getByLabelText('Sluiten') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(closed).toBe(0);

    await act(async () => wavRun.options!.onProgress!({ current: 4, total: 4, percent: 100, phase: 'finishing' }));
    expect(screen.getByRole('button', { name: 'Afronden…' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Annuleren' })).toBeNull();

    await act(async () => wavRun.finish(null));
    await waitFor(() => expect(documentButtons().every((b) => !(b as HTMLButtonElement).disabled)).toBe(true));
    expect(screen.queryByRole('progressbar')).toBeNull();
    fireEvent.click(screen.getByLabelText('Sluiten'));
    expect(closed).toBe(1);
  });

  it('a document export holds the audio entry', async () => {
    let finish!: () => void;
    render(
      <ExportDialog
        sessionId="s"
        transcribed
        hasMinutes={false}
        onClose={() => {}}
        audio={(hold) => <ExportAudio sessionId="s" {...hold} />}
        run={() => new Promise<void>((resolve) => (finish = resolve))}
      />,
    );
    fireEvent.click(screen.getByText('PDF'));
    expect((screen.getByText('WAV (.wav)') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    expect((screen.getByText('WAV (.wav)') as HTMLButtonElement).disabled).toBe(false);
  });
});
