// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { Conversation } from '../../src/storage/records';
import { ConversationList, Dashboard } from '../../src/dashboard/Dashboard';

afterEach(cleanup);

function conv(id: string, duration: string, status: Partial<Conversation['status']>): Conversation {
  return {
    id, name: `Gesprek ${id}`, date: '14 maart 2025', duration, recordingDate: '', importedWithoutAudio: false, transcript: [],
    status: { recorded: true, transcribed: false, summarized: false, diarized: false, transcribing: false, ...status },
  };
}

describe('dashboard view', () => {
  it('shows figures, badges, opens a meeting and offers "Bekijk alles" only with more meetings than rows', () => {
    const open = vi.fn();
    const showAll = vi.fn();
    const list = [conv('a', '1h 30m', { summarized: true }), conv('b', '45m 10s', { transcribed: true, transcriptionError: 'x' })];
    const view = render(<Dashboard conversations={list} loading={false} onOpen={open} onShowAll={showAll} columnHeight={56 + 82} />);
    expect(screen.getByText('Welkom terug')).toBeTruthy();
    expect(screen.getByText('Alle gesprekken zijn verwerkt')).toBeTruthy();
    expect(screen.getByText('2u 15m')).toBeTruthy();
    expect(screen.getByText('50% verwerkt')).toBeTruthy();
    expect(screen.getByText('Notulen klaar')).toBeTruthy();
    fireEvent.keyDown(screen.getByText('Gesprek a').closest('li')!, { key: 'Enter' });
    expect(open).toHaveBeenCalledWith('a');
    fireEvent.click(screen.getByText('Bekijk alles'));
    expect(showAll).toHaveBeenCalled();
    view.rerender(<Dashboard conversations={[]} loading={false} onOpen={open} onShowAll={showAll} />);
    expect(screen.getByText('Welkom')).toBeTruthy();
    expect(screen.getByText('Nog geen gesprekken')).toBeTruthy();
    expect(screen.queryByText('Bekijk alles')).toBeNull();
  });

  it('the full list counts and shows the failure badge', () => {
    render(<ConversationList conversations={[conv('b', '1m 0s', { transcribed: true, transcriptionError: 'x' })]} loading={false} onOpen={() => {}} onNewRecording={() => {}} />);
    expect(screen.getByText('1 gesprek gevonden')).toBeTruthy();
    expect(screen.getByText('Verwerking mislukt').className).toBe('badge badge-processing');
  });
});
