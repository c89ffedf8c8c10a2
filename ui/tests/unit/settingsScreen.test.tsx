// @vitest-environment happy-dom
import './setupPage';

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { fakeCore } from './fakeCore';
import { SettingsScreen } from '../../src/settings/SettingsScreen';
import { readExportDefaultPath } from '../../src/settings/exportFolder';

afterEach(cleanup);

const MODELS = [
  { modelId: 'whisper-large-v3', filename: 'w.bin', expectedSize: 1_624_555_275, isDownloaded: true },
  { modelId: 'qwen3-4b-instruct', filename: 'q4.gguf', expectedSize: 2_500_000_000, isDownloaded: false },
  { modelId: 'qwen3-1.7b-instruct', filename: 'q1.gguf', expectedSize: 1_100_000_000, isDownloaded: true },
];

function core(buildType = 'release', ram: number | null = 16) {
  fakeCore
    .on('get_word_lists', [])
    .on('get_default_export_path', '/home/jan/Documenten')
    .on('get_all_model_status', MODELS)
    .on('get_version_info', { version: '1.0.0', build_type: buildType, shell_version: '2.44' })
    .on('get_backup_storage_estimate', { estimatedTotalBytes: 0, estimatedAudioBytes: 0, totalSessions: 0 })
    .on('plugin:dialog|ask', true);
  if (ram === null) fakeCore.fail('get_system_info', 'geen info');
  else fakeCore.on('get_system_info', { totalRamGb: ram });
}

const sw = () => screen.getByRole('switch', { name: 'Achtergrondtranscriptie' }) as HTMLButtonElement;

describe('export folder setting', () => {
  it.each([
    [null, null],
    ['', null],
    ['   ', null],
    ['  /data/export ', '/data/export'],
  ])('stored %j reads %j', (stored, read) => {
    if (stored !== null) localStorage.setItem('exportDefaultPath', stored);
    expect(readExportDefaultPath()).toBe(read);
  });
});

describe('settings screen', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [8, 'true', false, 'Achtergrondtranscriptie vereist minimaal 12 GB werkgeheugen. Uw systeem beschikt over 8 GB.'],
    [null, null, false, 'Verwerk het transcript al tijdens de opname. Vereist minimaal 12 GB werkgeheugen.'],
  ])('RAM %j: the switch is off and disabled and nothing is stored', async (ram, stored, _, text) => {
    core('release', ram);
    if (stored) localStorage.setItem('backgroundTranscriptionEnabled', stored);
    render(<SettingsScreen />);
    await waitFor(() => expect(fakeCore.called('get_system_info')).toHaveLength(1));
    await screen.findAllByText('Niet geïnstalleerd');
    expect(await screen.findByText(text)).toBeTruthy();
    expect(sw().disabled).toBe(true);
    expect(sw().getAttribute('aria-checked')).toBe('false');
    fireEvent.click(sw());
    expect(localStorage.getItem('backgroundTranscriptionEnabled')).toBe(stored);
  });

  it.each([12, 16])('%j GB without a stored flag shows on; one click stores "false"', async (ram) => {
    core('release', ram);
    render(<SettingsScreen />);
    await waitFor(() => expect(sw().disabled).toBe(false));
    expect(sw().getAttribute('aria-checked')).toBe('true');
    fireEvent.click(sw());
    expect(localStorage.getItem('backgroundTranscriptionEnabled')).toBe('false');
    expect(sw().getAttribute('aria-checked')).toBe('false');
  });

  it('shows the core folder without storing it; a chosen folder is stored, a cancel or failure keeps it', async () => {
    core();
    const answers: unknown[] = ['/mnt/notulen', null];
    fakeCore.on('select_folder', () => {
      const next = answers.shift();
      if (next === undefined) throw 'dialoog mislukt';
      return next;
    });
    render(<SettingsScreen />);
    const folder = await screen.findByText('/home/jan/Documenten');
    expect(localStorage.getItem('exportDefaultPath')).toBeNull();
    const choose = screen.getByRole('button', { name: 'Map kiezen' });
    fireEvent.click(choose);
    await waitFor(() => expect(folder.textContent).toBe('/mnt/notulen'));
    expect(localStorage.getItem('exportDefaultPath')).toBe('/mnt/notulen');
    for (let i = 0; i < 2; i++) fireEvent.click(choose);
    await waitFor(() => expect(fakeCore.called('select_folder')).toHaveLength(3));
    expect(fakeCore.called('select_folder')[0]).toEqual({ startPath: '/home/jan/Documenten' });
    expect(fakeCore.called('select_folder')[1]).toEqual({ startPath: '/mnt/notulen' });
    expect(localStorage.getItem('exportDefaultPath')).toBe('/mnt/notulen');
    expect(folder.textContent).toBe('/mnt/notulen');
  });

  it('shows "Standaard map" when the core has no folder and lists the models with sizes', async () => {
    core();
    fakeCore.fail('get_default_export_path', 'weg');
    render(<SettingsScreen />);
    expect(await screen.findByText('Standaard map')).toBeTruthy();
    for (const name of ['Spraakherkenning', 'Taalmodel Uitgebreid', 'Taalmodel Compact'])
      expect(screen.getByText(name, { exact: false })).toBeTruthy();
    expect(screen.getAllByText('Geïnstalleerd')).toHaveLength(2);
    expect(screen.getByText('Niet geïnstalleerd')).toBeTruthy();
    expect(screen.getByLabelText('Whisper Large v3 Turbo — Gedownload van Hugging Face')).toBeTruthy();
    expect(screen.queryByText('Ontwikkelaar')).toBeNull();
  });

  it('internal-test: the developer reset deletes the three models and reloads', async () => {
    core('internal-test');
    fakeCore.on('delete_model', null);
    localStorage.setItem('setupCompleted', 'true');
    let reloaded = 0;
    render(<SettingsScreen reload={() => reloaded++} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Setup wizard opnieuw starten' }));
    await waitFor(() => expect(reloaded).toBe(1));
    expect(fakeCore.called('delete_model')).toEqual([
      { modelId: 'whisper-large-v3' },
      { modelId: 'qwen3-4b-instruct' },
      { modelId: 'qwen3-1.7b-instruct' },
    ]);
    expect(localStorage.getItem('setupCompleted')).toBeNull();
    expect(fakeCore.called('plugin:dialog|ask')[0]).toMatchObject({ title: 'Setup wizard resetten', kind: 'warning' });
  });
});
