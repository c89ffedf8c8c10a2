// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { fakeCore } from './fakeCore';
import { BackupPasswordDialog } from '../../src/backup/BackupPasswordDialog';
import { BackupRestoreSection, importMessage } from '../../src/backup/BackupRestoreSection';
import {
  BackupImportCancelledError,
  abandonBackupImportOnce,
  exportBackup,
  formatStorageSize,
  importBackup,
  listExportableSessions,
} from '../../src/backup/client';
import { BackupOperationStore, backupOperations, type BackupProgress } from '../../src/backup/store';
import { loadAndInstallKey } from '../../src/storage/bootstrap';
import { getAll } from '../../src/storage/db';
import { getAudioChunk, getSession, putSession, saveAudioChunk, type SessionRecord } from '../../src/storage/records';

afterEach(cleanup);

const TRANSCRIPT = [{ id: 's1', start: 0, end: 1, text: 'Goedemorgen' }];

function session(id: string, extra: Partial<SessionRecord> = {}): SessionRecord {
  return { sessionId: id, startTime: 1_700_000_000_000, state: 'stopped', metadata: { name: id }, ...extra };
}

async function plantAudio(chunkId: string, samples: number[], startTime = 0): Promise<void> {
  await saveAudioChunk({ chunkId, sampleRate: 16000, startTime, endTime: startTime + 1000, int16Data: new Int16Array(samples) });
}

beforeEach(async () => {
  fakeCore.on('delete_all_session_logs', { deleted: 0, failed: 0 });
  fakeCore.keyStore();
  expect(await loadAndInstallKey()).toEqual({ kind: 'ready' });
});

describe('storage sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1,0 MB'],
    [5_400_000, '5,1 MB'],
    [1_073_741_824, '1,0 GB'],
    [3_500_000_000, '3,3 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatStorageSize(bytes)).toBe(text);
  });
});

describe('import summary in words', () => {
  const summary = (imported: number, skipped: number, audioRestored: number, wordListsRestored = false) => ({
    imported,
    skipped,
    audioRestored,
    wordListsRestored,
    skippedIds: [],
  });
  it.each([
    [summary(0, 0, 0), '0 gesprekken geïmporteerd.'],
    [summary(1, 0, 0), '1 gesprek geïmporteerd.'],
    [summary(2, 0, 1), '2 gesprekken geïmporteerd, 1 audiofragment hersteld.'],
    [summary(1, 3, 5, true), '1 gesprek geïmporteerd, 3 overgeslagen (bestonden al), 5 audiofragmenten hersteld, woordenlijsten hersteld.'],
  ])('%o reads "%s"', (given, text) => {
    expect(importMessage(given)).toBe(text);
  });
});

describe('operation store', () => {
  it('runs one operation at a time and ignores the changes of an ended one', () => {
    const store = new BackupOperationStore();
    const first = store.begin('exporting')!;
    expect(store.begin('importing')).toBeNull();
    store.finish(first, 'Back-up opgeslagen: /x');
    const second = store.begin('importing')!;
    expect(second).toBe(first + 1);
    expect(store.getState()).toMatchObject({ phase: 'importing', message: null, progress: null });
    const late: BackupProgress = { stage: 'audio', current: 1, total: 2, message: 'laat' };
    for (const token of [first, null]) {
      store.setProgress(token, late);
      store.setPickId(token, 9);
      store.requestCancel(token);
      store.finish(token, 'weg');
    }
    expect(store.getState()).toMatchObject({ phase: 'importing', progress: null, pickId: null, cancelRequested: false });
    store.reset(second);
    expect(store.getState()).toEqual({ phase: 'idle', owningToken: null, progress: null, message: null, cancelRequested: false, pickId: null });
  });
});

describe('export', () => {
  beforeEach(async () => {
    await putSession(session('met', { transcript: TRANSCRIPT }));
    await putSession(session('zonder'));
    await putSession(session('gewist', { transcript: TRANSCRIPT, audioDeletedAt: 5 }));
    await plantAudio('met-chunk-1', [3, 4], 1000);
    await plantAudio('met-chunk-0', [1, -2], 0);
    await plantAudio('gewist-chunk-0', [9, 9]);
    await plantAudio('zonder-chunk-0', [7, 8]);
    // Listed, but its samples are gone.
    const { del } = await import('../../src/storage/db');
    await del('audioData', 'zonder-chunk-0');
    fakeCore
      .on('get_version_info', { version: '1.0.0' })
      .on('backup_start', null)
      .on('backup_add_audio', null)
      .on('backup_finish', '/home/an/b.sbbackup')
      .on('backup_cancel', null);
  });

  it('without audio sends only transcribed meetings and no chunk list', async () => {
    expect((await listExportableSessions(false)).skippedNoTranscript).toBe(1);
    const reports: string[] = [];
    expect(await exportBackup(false, 'Abcdefg1!', (p) => reports.push(`${p.stage} ${p.message}`))).toBe('/home/an/b.sbbackup');
    const [start] = fakeCore.called('backup_start');
    expect((start.sessionsJson as string[]).map((t) => JSON.parse(t).sessionId).sort()).toEqual(['gewist', 'met']);
    expect(start.chunksMetadataJson).toBeNull();
    expect(JSON.parse(start.manifestJson as string)).toMatchObject({ version: 1, app_version: '1.0.0', include_audio: false, session_count: 2 });
    expect(JSON.parse(start.manifestJson as string).created_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(fakeCore.called('backup_add_audio')).toEqual([]);
    expect(fakeCore.called('backup_finish')).toEqual([{ password: 'Abcdefg1!' }]);
    expect(reports).toEqual([
      'preparing Gesprekken ophalen...',
      'sessions 2 gesprekken voorbereiden...',
      'finishing Back-up versleutelen en afronden...',
      'done Back-up opgeslagen: /home/an/b.sbbackup',
    ]);
  });

  it('with audio sends every meeting and the chunks of those whose audio is kept, in time order', async () => {
    const reports: string[] = [];
    await exportBackup(true, 'Abcdefg1!', (p) => reports.push(p.message));
    const [start] = fakeCore.called('backup_start');
    expect(start.sessionsJson as string[]).toHaveLength(3);
    const listed = (JSON.parse(start.chunksMetadataJson as string) as { chunkId: string }[]).map((c) => c.chunkId);
    expect(listed.filter((id) => id.startsWith('met'))).toEqual(['met-chunk-0', 'met-chunk-1']);
    expect(listed).toContain('zonder-chunk-0');
    expect(listed).not.toContain('gewist-chunk-0');
    const sent = fakeCore.calls.filter((c) => c.command === 'backup_add_audio');
    expect(sent.map((c) => c.headers?.['chunk-id'])).toEqual(['met-chunk-0', 'met-chunk-1']);
    expect(Array.from(new Int16Array((sent[0].args as unknown as Uint8Array).slice().buffer))).toEqual([1, -2]);
    // The missing chunk gives no report of its own.
    expect(reports.filter((m) => m.startsWith('Audiofragment '))).toHaveLength(2);
    expect(reports).toContain('3 audiofragmenten exporteren...');
  });

  it('cancels the core archive on a failure and passes the failure on', async () => {
    fakeCore.fail('backup_add_audio', 'Zip fout audio: schijf vol');
    const reports: string[] = [];
    await expect(exportBackup(true, 'Abcdefg1!', (p) => reports.push(p.message))).rejects.toBe('Zip fout audio: schijf vol');
    expect(fakeCore.called('backup_cancel')).toHaveLength(1);
    expect(reports.at(-1)).toBe('Fout: Zip fout audio: schijf vol');
  });
});

function bytesOf(samples: number[]): ArrayBuffer {
  return new Int16Array(samples).buffer;
}

describe('import', () => {
  const metadata = [{ chunkId: 'bestaand-chunk-1', sessionId: 'bestaand', startTime: 10, endTime: 20, duration: 10, sampleRate: 8000, samples: 2 }];
  const result = {
    manifest: { version: 1 },
    sessions: [
      JSON.stringify(session('bestaand', { metadata: { name: 'uit back-up' } })),
      JSON.stringify(session('nieuw', { transcript: TRANSCRIPT })),
      'geen json',
      JSON.stringify({ geenId: true }),
      JSON.stringify({ sessionId: 7 }),
      JSON.stringify(session('gewist', { audioDeletedAt: 3 })),
      JSON.stringify(session('los')),
    ],
    audio_chunks: [
      { chunk_id: 'bestaand-chunk-0', byte_len: 4 },
      { chunk_id: 'bestaand-chunk-1', byte_len: 4 },
      { chunk_id: 'oneven', byte_len: 3 },
      { chunk_id: 'leeg', byte_len: 0 },
      { chunk_id: 'los', byte_len: 4 },
    ],
    chunks_metadata: JSON.stringify(metadata),
    word_lists_restored: true,
  };

  beforeEach(async () => {
    await putSession(session('bestaand', { audioDeletedAt: 1, importedWithoutAudio: true }));
    await plantAudio('bestaand-chunk-0', [5, 5]);
    fakeCore
      .on('backup_import_start', result)
      .on('backup_import_read_audio', (args) => bytesOf(args.chunkId === 'los' ? [1, 2] : [6, 7]))
      .on('backup_import_finish', null);
  });

  it('adds what is missing, keeps what exists and settles the audio markers', async () => {
    const summary = await importBackup('pw', 4, () => {}, { isCancelled: () => false });
    expect(summary).toEqual({ imported: 3, skipped: 1, audioRestored: 2, wordListsRestored: true, skippedIds: ['bestaand'] });
    expect(importMessage(summary)).toBe('3 gesprekken geïmporteerd, 1 overgeslagen (bestonden al), 2 audiofragmenten hersteld, woordenlijsten hersteld.');
    expect(fakeCore.called('backup_import_read_audio').map((a) => a.chunkId)).toEqual(['bestaand-chunk-1', 'los']);

    const kept = (await getSession('bestaand'))!;
    expect(kept.metadata).toEqual({ name: 'bestaand' });
    expect(kept.audioDeletedAt).toBeUndefined();
    expect(kept.importedWithoutAudio).toBeUndefined();
    expect(kept.lastUpdate).toBeGreaterThan(0);
    expect(await getSession('nieuw')).toMatchObject({ importedWithoutAudio: true, audioDeletedAt: expect.any(Number) });
    expect((await getSession('gewist'))!).toMatchObject({ audioDeletedAt: 3 });
    expect((await getSession('gewist'))!.importedWithoutAudio).toBeUndefined();
    expect((await getSession('los'))!.importedWithoutAudio).toBeUndefined();

    const chunks = await getAll<Record<string, unknown>>('chunks');
    expect(chunks.find((c) => c.chunkId === 'los')).toEqual({ chunkId: 'los', sessionId: 'los', startTime: 0, endTime: 0, duration: 0, sampleRate: 16000, samples: 2 });
    expect(chunks.find((c) => c.chunkId === 'bestaand-chunk-1')).toEqual(metadata[0]);
    expect(Array.from((await getAudioChunk('bestaand-chunk-1'))!.int16Data)).toEqual([6, 7]);
    expect(Array.from((await getAudioChunk('bestaand-chunk-0'))!.int16Data)).toEqual([5, 5]);
    expect(fakeCore.called('backup_import_finish')).toEqual([{ operationId: 4 }]);
  });

  it('stops between chunks when cancelled, keeps what was restored and still finishes', async () => {
    let reads = 0;
    const cancelled = () => reads > 0;
    fakeCore.on('backup_import_read_audio', () => {
      reads++;
      return bytesOf([1, 1]);
    });
    await expect(importBackup('pw', 5, () => {}, { isCancelled: cancelled })).rejects.toBeInstanceOf(BackupImportCancelledError);
    expect(new BackupImportCancelledError()).toMatchObject({ message: 'Import geannuleerd', name: 'BackupImportCancelledError' });
    expect(reads).toBe(1);
    expect(await getSession('nieuw')).toBeDefined();
    // Nothing settled after a cancel.
    expect((await getSession('nieuw'))!.importedWithoutAudio).toBeUndefined();
    expect(fakeCore.called('backup_import_finish')).toEqual([{ operationId: 5 }]);
  });

  it('passes a failed start on without finishing, and clears the core once per page life', async () => {
    fakeCore.fail('backup_import_start', 'Het wachtwoord is onjuist.');
    await expect(importBackup('x', 6, () => {}, { isCancelled: () => false })).rejects.toBe('Het wachtwoord is onjuist.');
    expect(fakeCore.called('backup_import_finish')).toEqual([]);
    fakeCore.on('backup_import_abandon', null);
    const first = abandonBackupImportOnce();
    expect(abandonBackupImportOnce()).toBe(first);
    await first;
    expect(fakeCore.called('backup_import_abandon')).toHaveLength(1);
  });
});

describe('password dialog', () => {
  it('asks for a strong, confirmed password when exporting and hands it over once', async () => {
    const submitted: string[] = [];
    let cancelled = 0;
    render(
      <BackupPasswordDialog mode="export" open skippedNoTranscript={1} onSubmit={(p) => submitted.push(p)} onCancel={() => cancelled++} />,
    );
    expect(screen.getByRole('dialog', { name: 'Back-up beveiligen met wachtwoord' })).toBeTruthy();
    expect(screen.getByText(/^1 gesprek zonder transcript overgeslagen — exporteer met audio-opnames/)).toBeTruthy();
    const submit = screen.getByText('Back-up versleutelen en opslaan') as HTMLButtonElement;
    const password = screen.getByLabelText('Back-upwachtwoord') as HTMLInputElement;
    const confirm = screen.getByLabelText('Wachtwoord bevestigen') as HTMLInputElement;
    expect(password.type).toBe('password');
    fireEvent.change(password, { target: { value: 'Abcdefg1' } });
    fireEvent.change(confirm, { target: { value: 'Abcdefg1' } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(password, { target: { value: 'Abcdefg1!' } });
    fireEvent.blur(confirm);
    expect(screen.getByRole('alert').textContent).toBe('Wachtwoorden komen niet overeen');
    expect(confirm.getAttribute('aria-invalid')).toBe('true');
    fireEvent.change(confirm, { target: { value: 'Abcdefg1!' } });
    expect(submit.disabled).toBe(false);
    fireEvent.click(screen.getAllByText('Wachtwoord tonen')[0]);
    expect(password.type).toBe('text');
    fireEvent.click(submit);
    expect(submitted).toEqual(['Abcdefg1!']);
    expect(password.value).toBe('');
    expect(cancelled).toBe(0);
  });

  it('takes any password on Enter when restoring, and Escape cancels', () => {
    const submitted: string[] = [];
    let cancelled = 0;
    render(<BackupPasswordDialog mode="import" open onSubmit={(p) => submitted.push(p)} onCancel={() => cancelled++} />);
    expect(screen.queryByText(/zonder transcript/)).toBeNull();
    const field = screen.getByLabelText('Wachtwoord') as HTMLInputElement;
    expect(field.autocomplete).toBe('current-password');
    fireEvent.change(field, { target: { value: 'x' } });
    fireEvent.submit(field.form!);
    expect(submitted).toEqual(['x']);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(cancelled).toBe(1);
  });
});

describe('backup section', () => {
  beforeEach(() => {
    const state = backupOperations.getState();
    backupOperations.reset(state.owningToken);
  });

  it('returns to idle without a message when no file is chosen', async () => {
    fakeCore.on('backup_import_abandon', null).on('backup_import_pick', null);
    render(<BackupRestoreSection />);
    fireEvent.click(screen.getByText('Importeer back-up'));
    await waitFor(() => expect(fakeCore.called('backup_import_pick')).toHaveLength(1));
    await waitFor(() => expect((screen.getByText('Importeer back-up') as HTMLButtonElement).disabled).toBe(false));
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('"Exporteer back-up" waits for a meeting to export; an import makes it available', async () => {
    fakeCore
      .on('backup_import_abandon', null)
      .on('backup_import_pick', 12)
      .on('backup_import_start', { manifest: {}, sessions: [JSON.stringify(session('nieuw'))], audio_chunks: [], chunks_metadata: null, word_lists_restored: false })
      .on('backup_import_finish', null);
    render(<BackupRestoreSection />);
    await screen.findByText(/— 0 gesprekken$/);
    const exportButton = screen.getByText('Exporteer back-up').closest('button')!;
    expect(exportButton.disabled).toBe(true);
    screen.getByText('Er zijn nog geen gesprekken om te exporteren.');
    expect((screen.getByText('Importeer back-up').closest('button') as HTMLButtonElement).disabled).toBe(false);

    fireEvent.click(screen.getByText('Importeer back-up'));
    fireEvent.change(await screen.findByLabelText('Wachtwoord'), { target: { value: 'goed' } });
    await act(async () => fireEvent.click(screen.getByText('Herstellen')));
    await screen.findByText(/— 1 gesprek$/);
    expect((screen.getByText('Exporteer back-up').closest('button') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByText('Er zijn nog geen gesprekken om te exporteren.')).toBeNull();
  });

  it('restores, reports the summary and tells the main screen; a refused password ends with the core text', async () => {
    await putSession(session('bestaand', { transcript: TRANSCRIPT }));
    const updates: unknown[] = [];
    const onUpdate = (e: Event) => updates.push((e as CustomEvent).detail);
    window.addEventListener('session-updated', onUpdate);
    fakeCore
      .on('backup_import_abandon', null)
      .on('backup_import_pick', 11)
      .on('backup_import_start', { manifest: {}, sessions: [JSON.stringify(session('bestaand')), JSON.stringify(session('b'))], audio_chunks: [], chunks_metadata: null, word_lists_restored: false })
      .on('backup_import_finish', null)
      .on('backup_import_cancel', null);
    render(<BackupRestoreSection />);
    await screen.findByText(/— 1 gesprek$/);
    fireEvent.click(screen.getByText('Importeer back-up'));
    const field = await screen.findByLabelText('Wachtwoord');
    fireEvent.change(field, { target: { value: 'goed' } });
    await act(async () => fireEvent.click(screen.getByText('Herstellen')));
    await screen.findByText('1 gesprek geïmporteerd, 1 overgeslagen (bestonden al).');
    expect(updates).toEqual([{ sessionId: null }]);
    await screen.findByText(/— 2 gesprekken$/);
    window.removeEventListener('session-updated', onUpdate);

    fakeCore.fail('backup_import_start', 'Het wachtwoord is onjuist. Controleer het wachtwoord en probeer het opnieuw.');
    fireEvent.click(screen.getByText('Importeer back-up'));
    fireEvent.change(await screen.findByLabelText('Wachtwoord'), { target: { value: 'fout' } });
    await act(async () => fireEvent.click(screen.getByText('Herstellen')));
    const message = await screen.findByText(/^Fout bij import: Het wachtwoord is onjuist/);
    expect(message.getAttribute('style')).toContain('var(--danger-600)');
    expect(fakeCore.called('backup_import_cancel')).toEqual([{ operationId: 11 }]);
  });
});
