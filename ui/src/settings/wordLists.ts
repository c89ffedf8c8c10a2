// The core keeps the word lists; the page only asks, changes and reads again.

import { invoke } from '../lib/bridge';
import { countText } from '../ui/numbers';

export interface WordList {
  id: string;
  name: string;
  terms: string[];
  active: boolean;
  created_at: string;
  updated_at: string;
  source_filename: string | null;
}

// How many active terms one processing run uses, and the core's cap per list.
/** Raised when the core's lists changed outside the section (a backup restore). */
export const WORD_LISTS_CHANGED_EVENT = 'word-lists-changed';

export const ACTIVE_TERM_LIMIT = 200;
export const LIST_TERM_LIMIT = 500;

export function getWordLists(): Promise<WordList[]> {
  return invoke<WordList[]>('get_word_lists');
}

export function toggleWordListActive(id: string, active: boolean): Promise<unknown> {
  return invoke('toggle_word_list_active', { id, active });
}

export function deleteWordList(id: string): Promise<unknown> {
  return invoke('delete_word_list', { id });
}

export function saveWordList(name: string, terms: string[], sourceFilename: string | null): Promise<WordList> {
  return invoke<WordList>('save_word_list', { name, terms, sourceFilename });
}

export function updateWordList(id: string, name: string, terms: string[]): Promise<WordList> {
  return invoke<WordList>('update_word_list', { id, name, terms });
}

export function importWordListFile(path: string): Promise<string[]> {
  return invoke<string[]>('import_word_list_file', { path });
}

// The chosen path, or null when the dialog was cancelled.
export function chooseWordListFile(): Promise<string | null> {
  return invoke<string | null>('open_file_dialog', { filterName: 'Woordenlijsten', filterExtensions: ['txt', 'docx', 'odt'] });
}

// The lines that count as terms: trimmed, blanks dropped, order and repeats
// kept (the core cleans repeats and over-long terms).
export function termLines(text: string): string[] {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function activeTermCount(lists: WordList[]): number {
  return lists.reduce((sum, list) => sum + (list.active ? list.terms.length : 0), 0);
}

export function termCountText(n: number): string {
  return countText(n, 'term', 'termen');
}

// The last component of a path, split at both separators.
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}
