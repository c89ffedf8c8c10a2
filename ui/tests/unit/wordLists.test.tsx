// @vitest-environment happy-dom
import './setupPage';

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { fakeCore } from './fakeCore';
import { BackupRestoreSection } from '../../src/backup/BackupRestoreSection';
import { backupOperations } from '../../src/backup/store';
import { WordListSection } from '../../src/settings/WordListSection';
import { activeTermCount, fileNameOf, termCountText, termLines, type WordList } from '../../src/settings/wordLists';

afterEach(cleanup);

function list(id: string, terms: number, active = true, extra: Partial<WordList> = {}): WordList {
  return {
    id,
    name: `Lijst ${id}`,
    terms: Array.from({ length: terms }, (_, i) => `term ${i}`),
    active,
    created_at: '2026-01-01T00:00:00Z',
    updated_at: '2026-01-01T00:00:00Z',
    source_filename: null,
    ...extra,
  };
}

// A core that keeps lists as the real one does: repeats dropped, 500 at most.
function storeCore(initial: WordList[]): { lists: WordList[] } {
  const state = { lists: initial.map((l) => ({ ...l })) };
  fakeCore
    .on('get_word_lists', () => state.lists.map((l) => ({ ...l })))
    .on('toggle_word_list_active', ({ id, active }) => {
      state.lists = state.lists.map((l) => (l.id === id ? { ...l, active: active as boolean } : l));
      return null;
    })
    .on('delete_word_list', ({ id }) => {
      state.lists = state.lists.filter((l) => l.id !== id);
      return null;
    })
    .on('save_word_list', ({ name, terms, sourceFilename }) => {
      const clean = [...new Set(terms as string[])].slice(0, 500);
      const made = list(`n${state.lists.length}`, 0, true, { name: name as string, terms: clean, source_filename: sourceFilename as string | null });
      state.lists.push(made);
      return made;
    });
  return state;
}

describe('word-list helpers', () => {
  it.each([
    ['a\n\n  \nb\r\nc\r  d  ', ['a', 'b', 'c', 'd']],
    ['   \n\t\n', []],
    ['x\nx', ['x', 'x']],
  ])('term lines of %j', (text, lines) => {
    expect(termLines(text)).toEqual(lines);
  });

  it.each([
    [0, '0 termen'],
    [1, '1 term'],
    [2, '2 termen'],
  ])('count %d reads %s', (n, text) => {
    expect(termCountText(n)).toBe(text);
  });

  it.each([
    ['C:\\Users\\jan\\namen.docx', 'namen.docx'],
    ['/home/jan/lijst.txt', 'lijst.txt'],
    ['gemengd/pad\\raad.odt', 'raad.odt'],
  ])('file name of %s', (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });

  it('counts only active lists', () => {
    expect(activeTermCount([list('a', 150), list('b', 150), list('c', 80, false)])).toBe(300);
  });
});

describe('word-list section', () => {
  beforeEach(() => {
    fakeCore.on('plugin:dialog|ask', true);
  });

  it('shows the lists, the active counter in the warning colour and singular counts', async () => {
    storeCore([list('a', 150), list('b', 150), list('c', 1, false)]);
    render(<WordListSection />);
    expect(await screen.findByText('300/200 termen actief')).toHaveProperty('dataset.over', 'true');
    expect(screen.getByText('1 term')).toBeTruthy();
    expect(screen.getAllByText('150 termen')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Woordenlijst "Lijst a" bewerken' })).toBeTruthy();
  });

  it('says so when there are no lists and keeps the previous lists when a load fails', async () => {
    fakeCore.fail('get_word_lists', 'kapot');
    render(<WordListSection />);
    expect(await screen.findByText('Nog geen woordenlijsten')).toBeTruthy();
    expect(screen.queryByTestId('active-terms')).toBeNull();
  });

  it('saves 600 lines with blanks and repeats; the core keeps 500 active terms', async () => {
    const state = storeCore([]);
    render(<WordListSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Nieuwe lijst' }));
    const save = screen.getByRole('button', { name: 'Opslaan' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    const lines = Array.from({ length: 600 }, (_, i) => (i % 100 === 7 ? 'herhaald' : `term ${i}`));
    const text = lines.join('\n') + '\n\n   \n';
    fireEvent.change(screen.getByLabelText('Termen'), { target: { value: text } });
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Naam'), { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Naam'), { target: { value: '  Raad  ' } });
    expect(screen.getByText('600/500 termen').dataset.over).toBe('true');
    fireEvent.click(save);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fakeCore.called('save_word_list')).toEqual([{ name: 'Raad', terms: lines, sourceFilename: null }]);
    expect(state.lists).toHaveLength(1);
    expect(state.lists[0]).toMatchObject({ active: true });
    expect(state.lists[0].terms).toHaveLength(500);
    expect(await screen.findByText('500/200 termen actief')).toBeTruthy();
  });

  it('switches a list off and deletes it after a yes', async () => {
    const state = storeCore([list('a', 3)]);
    render(<WordListSection />);
    fireEvent.click(await screen.findByRole('checkbox'));
    await waitFor(() => expect(state.lists[0].active).toBe(false));
    await waitFor(() => expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: 'Woordenlijst "Lijst a" verwijderen' }));
    await screen.findByText('Nog geen woordenlijsten');
    expect(fakeCore.called('plugin:dialog|ask')[0]).toMatchObject({
      message: 'Weet u zeker dat u de woordenlijst "Lijst a" wilt verwijderen? Dit kan niet ongedaan worden gemaakt.',
      title: 'Woordenlijst verwijderen',
      kind: 'warning',
    });
  });

  it('keeps the list when the answer is no', async () => {
    const state = storeCore([list('a', 3)]);
    fakeCore.on('plugin:dialog|ask', false);
    render(<WordListSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Woordenlijst "Lijst a" verwijderen' }));
    await waitFor(() => expect(fakeCore.called('plugin:dialog|ask')).toHaveLength(1));
    expect(fakeCore.called('delete_word_list')).toEqual([]);
    expect(state.lists).toHaveLength(1);
  });

  it('imports a file into a new list, emptying a typed name', async () => {
    storeCore([]);
    fakeCore.on('open_file_dialog', 'C:\\Data\\namen.docx').on('import_word_list_file', ['Jansen', 'Wmo']);
    render(<WordListSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Nieuwe lijst' }));
    fireEvent.change(screen.getByLabelText('Naam'), { target: { value: 'oud' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importeer uit bestand' }));
    await screen.findByText('Geïmporteerd uit namen.docx');
    expect(fakeCore.called('open_file_dialog')).toEqual([{ filterName: 'Woordenlijsten', filterExtensions: ['txt', 'docx', 'odt'] }]);
    expect(fakeCore.called('import_word_list_file')).toEqual([{ path: 'C:\\Data\\namen.docx' }]);
    expect((screen.getByLabelText('Naam') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Termen') as HTMLTextAreaElement).value).toBe('Jansen\nWmo');
    fireEvent.change(screen.getByLabelText('Naam'), { target: { value: 'Namen' } });
    fireEvent.click(screen.getByRole('button', { name: 'Opslaan' }));
    await waitFor(() => expect(fakeCore.called('save_word_list')).toEqual([{ name: 'Namen', terms: ['Jansen', 'Wmo'], sourceFilename: 'namen.docx' }]));
  });

  it.each([
    ['a cancelled file dialog', null, null],
    ['a refused import', 'C:\\x.docx', 'DOCX ZIP openen mislukt: geen zip'],
  ])('%s leaves the dialog as it was', async (_, path, refusal) => {
    storeCore([]);
    fakeCore.on('open_file_dialog', path);
    if (refusal) fakeCore.fail('import_word_list_file', refusal);
    render(<WordListSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Nieuwe lijst' }));
    fireEvent.change(screen.getByLabelText('Naam'), { target: { value: 'Mijn' } });
    fireEvent.change(screen.getByLabelText('Termen'), { target: { value: 'een' } });
    fireEvent.click(screen.getByRole('button', { name: 'Importeer uit bestand' }));
    await waitFor(() => expect(fakeCore.called('open_file_dialog')).toHaveLength(1));
    if (refusal) expect((await screen.findByRole('alert')).textContent).toBe(refusal);
    expect((screen.getByLabelText('Naam') as HTMLInputElement).value).toBe('Mijn');
    expect((screen.getByLabelText('Termen') as HTMLTextAreaElement).value).toBe('een');
    expect(screen.queryByText(/Geïmporteerd uit/)).toBeNull();
  });

  it('shows a refused save in the dialog and keeps its content', async () => {
    storeCore([]);
    fakeCore.fail('save_word_list', 'Naam is te lang');
    render(<WordListSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Nieuwe lijst' }));
    fireEvent.change(screen.getByLabelText('Naam'), { target: { value: 'Mijn' } });
    fireEvent.change(screen.getByLabelText('Termen'), { target: { value: 'een\ntwee' } });
    fireEvent.click(screen.getByRole('button', { name: 'Opslaan' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Naam is te lang');
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect((screen.getByLabelText('Termen') as HTMLTextAreaElement).value).toBe('een\ntwee');
    expect((screen.getByRole('button', { name: 'Opslaan' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('edits a list with update, without the import line or button', async () => {
    storeCore([list('a', 2, false, { source_filename: 'bron.txt' })]);
    fakeCore.on('update_word_list', null);
    render(<WordListSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Woordenlijst "Lijst a" bewerken' }));
    expect(screen.getByText('Woordenlijst bewerken')).toBeTruthy();
    expect(screen.queryByText(/Geïmporteerd uit/)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Importeer uit bestand' })).toBeNull();
    expect((screen.getByLabelText('Termen') as HTMLTextAreaElement).value).toBe('term 0\nterm 1');
    fireEvent.change(screen.getByLabelText('Termen'), { target: { value: 'term 0\n\nnieuw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Opslaan' }));
    await waitFor(() => expect(fakeCore.called('update_word_list')).toEqual([{ id: 'a', name: 'Lijst a', terms: ['term 0', 'nieuw'] }]));
  });

  it('shows the restored lists right after a backup restore on the same screen', async () => {
    backupOperations.reset(backupOperations.getState().owningToken);
    const state = storeCore([list('a', 2)]);
    fakeCore
      .on('backup_import_abandon', null)
      .on('backup_import_pick', 7)
      .on('backup_import_start', () => {
        state.lists = [list('a', 2), list('b', 3, true, { name: 'Hersteld' })];
        return { manifest: {}, sessions: [], audio_chunks: [], chunks_metadata: null, word_lists_restored: true };
      })
      .on('backup_import_finish', null);
    render(
      <>
        <WordListSection />
        <BackupRestoreSection />
      </>,
    );
    await screen.findByText('Lijst a');
    fireEvent.click(screen.getByText('Importeer back-up'));
    fireEvent.change(await screen.findByLabelText('Wachtwoord'), { target: { value: 'goed' } });
    fireEvent.click(screen.getByText('Herstellen'));
    await screen.findByText(/woordenlijsten hersteld/);
    expect(await screen.findByText('Hersteld')).toBeTruthy();
    expect(screen.getByText('5/200 termen actief')).toBeTruthy();
  });
});
