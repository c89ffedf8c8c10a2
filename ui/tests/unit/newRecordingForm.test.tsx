// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { NewRecordingForm, RecordingDateDialog, defaultRecordingTitle, uploadErrorText } from '../../src/intake/NewRecordingForm';
import { setModelsMissing } from '../../src/models/integrity';
import { todayDateKey } from '../../src/storage/dates';

afterEach(() => {
  cleanup();
  setModelsMissing(false);
  vi.useRealTimers();
});

function form(upload = vi.fn(async () => 'session-9')) {
  const onStartRecording = vi.fn();
  const onUploadComplete = vi.fn();
  render(<NewRecordingForm onStartRecording={onStartRecording} onUploadComplete={onUploadComplete} upload={upload} />);
  const choose = (name: string, lastModified = new Date(2024, 4, 6, 12).getTime()) => {
    const input = screen.getByTestId('audio-file') as HTMLInputElement;
    const file = new File([new Uint8Array(4)], name, { lastModified });
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    fireEvent.change(input);
  };
  return { onStartRecording, onUploadComplete, upload, choose };
}

describe('new recording form', () => {
  it('"Start opname" passes the trimmed title, or "Opname" and today; models missing do not block it', () => {
    setModelsMissing(true);
    const { onStartRecording } = form();
    fireEvent.click(screen.getByText('Start opname'));
    fireEvent.change(screen.getByPlaceholderText('Geef uw nieuwe opname een naam...'), { target: { value: '  Overleg  ' } });
    fireEvent.keyDown(screen.getByLabelText('Titel gesprek'), { key: 'Enter' });
    expect(onStartRecording.mock.calls).toEqual([[defaultRecordingTitle()], ['Overleg']]);
    expect(defaultRecordingTitle(new Date(2025, 2, 4))).toBe('Opname 4-3-2025');
  });

  it('with models missing "Audio uploaden" opens the models dialog', () => {
    setModelsMissing(true);
    form();
    fireEvent.click(screen.getByText('Audio uploaden'));
    expect(screen.getByText('AI-modellen nodig')).toBeTruthy();
  });

  it('a chosen file asks the date (twice for the same file); confirming imports with the file name as title', async () => {
    const { upload, onUploadComplete, choose } = form();
    choose('Overleg.team.MP3');
    // Shown the Dutch way; the import gets the date key.
    expect((screen.getByLabelText('Datum van de opname') as HTMLInputElement).value).toBe('06-05-2024');
    fireEvent.click(screen.getByText('Annuleren'));
    choose('Overleg.team.MP3');
    fireEvent.click(screen.getByText('Toevoegen'));
    await waitFor(() => expect(onUploadComplete).toHaveBeenCalledWith('session-9'));
    expect(upload.mock.calls[0].slice(1, 2)).toEqual(['Overleg.team']);
    expect((upload.mock.calls[0] as unknown[])[3]).toEqual({ recordedOn: '2024-05-06' });
  });

  it.each<[string, (ui: ReturnType<typeof form>) => void]>([
    ['typing in the title', () => fireEvent.change(screen.getByLabelText('Titel gesprek'), { target: { value: 'Anders' } })],
    ['"Audio uploaden"', () => fireEvent.click(screen.getByText('Audio uploaden'))],
    ['"Start opname"', () => fireEvent.click(screen.getByText('Start opname'))],
  ])('a refused import keeps "Fout: Upload mislukt" with the form usable until %s', async (_action, act_) => {
    const ui = form(vi.fn(async () => Promise.reject('Dit audiobestand kon niet worden gelezen')));
    ui.choose('notitie.mp3');
    vi.useFakeTimers();
    fireEvent.click(screen.getByText('Toevoegen'));
    await act(async () => {});
    await act(async () => vi.advanceTimersByTime(60_000));
    expect(screen.getByRole('alert').textContent).toBe('Fout: Upload mislukt');
    expect((screen.getByText('Audio uploaden') as HTMLButtonElement).disabled).toBe(false);
    act_(ui);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(uploadErrorText(new Error('schijf vol'))).toBe('Fout: schijf vol');
  });
});

describe('recording date dialog', () => {
  const [y, m, d] = todayDateKey().split('-');
  it.each([
    ['01-01-2999', 'De datum van de opname kan niet in de toekomst liggen.', true],
    ['31-12-1989', null, true],
    ['', 'Vul een geldige datum in.', true],
    ['2020-01-01', 'Vul een geldige datum in.', true],
    ['31-02-2024', 'Vul een geldige datum in.', true],
    [`${d}-${m}-${y}`, null, false],
    [`${Number(d)}/${Number(m)}/${y}`, null, false],
  ])('%j → %j, Toevoegen disabled %s', (value, error, disabled) => {
    const onConfirm = vi.fn();
    render(<RecordingDateDialog fileName="a.wav" initialDate="2020-01-01" onConfirm={onConfirm} onCancel={() => {}} />);
    const field = screen.getByLabelText('Datum van de opname') as HTMLInputElement;
    expect([field.value, field.placeholder]).toEqual(['01-01-2020', 'dd-mm-jjjj']);
    fireEvent.change(field, { target: { value } });
    fireEvent.blur(field);
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(error);
    expect((screen.getByText('Toevoegen') as HTMLButtonElement).disabled).toBe(disabled);
    fireEvent.click(screen.getByText('Toevoegen'));
    expect(onConfirm.mock.calls).toEqual(disabled ? [] : [[todayDateKey()]]);
  });
});
