// @vitest-environment happy-dom
import './setupPage';

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { RecoveryDialog, recoveryEntryLine, recoveryText, type RecoveryActions } from '../../src/recording/RecoveryDialog';
import type { IncompleteRecording } from '../../src/storage/records';

afterEach(cleanup);

const entry = (id: string, name: string | undefined, ms: number): IncompleteRecording => ({
  session: { sessionId: id, startTime: new Date(2025, 2, 4, 9, 5).getTime(), state: 'recording', metadata: name ? { name } : {} },
  chunkCount: 2,
  totalDurationMs: ms,
});

function setup(answers: boolean[], failRemoveOf?: string) {
  const calls: string[] = [];
  const actions: RecoveryActions = {
    recover: async (e) => void calls.push(`recover ${e.session.sessionId} ${e.totalDurationMs}`),
    remove: async (id) => {
      if (id === failRemoveOf) throw new Error('busy');
      calls.push(`remove ${id}`);
    },
    ask: async (text) => {
      calls.push(`ask ${text.slice(0, 30)}`);
      return answers.shift() ?? false;
    },
  };
  const onRecovered = vi.fn();
  const onDismiss = vi.fn();
  render(
    <RecoveryDialog
      recordings={[entry('session-1', 'Teamoverleg', 32000), entry('session-2', undefined, 605000)]}
      onRecovered={onRecovered}
      onDismiss={onDismiss}
      actions={actions}
    />,
  );
  return { calls, onRecovered, onDismiss };
}

describe('recovery dialog', () => {
  it.each([
    [1, 'De app werd afgesloten tijdens een opname. Wilt u deze herstellen?'],
    [3, 'De app werd afgesloten tijdens 3 opnames. Wilt u deze herstellen?'],
  ])('text for %i', (n, text) => expect(recoveryText(n)).toBe(text));

  it('entry line: Dutch start, minutes:seconds of the chunks', () => {
    expect(recoveryEntryLine(entry('s', 'x', 605000))).toMatch(/^4 mrt\.? ?,? ?09:05 · 10:05$/);
  });

  it('"Herstellen" passes the chunks\' duration, removes the entry; the last one closes the dialog', async () => {
    const { calls, onRecovered, onDismiss } = setup([true]);
    expect(screen.getByRole('heading', { name: 'Onvoltooide Opnames Gevonden' })).toBeTruthy();
    expect(screen.getByText('Vergadering')).toBeTruthy();
    fireEvent.click(screen.getAllByText('Herstellen')[0]);
    await waitFor(() => expect(onRecovered).toHaveBeenCalledWith('session-1'));
    expect(calls).toEqual(['recover session-1 32000']);
    expect(screen.queryByText('Teamoverleg')).toBeNull();
    fireEvent.click(screen.getByText('Verwijderen'));
    await waitFor(() => expect(onDismiss).toHaveBeenCalled());
    expect(calls.slice(1)).toEqual(['ask Weet u zeker dat u deze opname', 'remove session-2']);
  });

  it('"Alles verwijderen" asks once; the first failure stops the loop and keeps the dialog', async () => {
    const { calls, onDismiss } = setup([true], 'session-2');
    fireEvent.click(screen.getByText('Alles verwijderen'));
    await waitFor(() => expect(screen.getByText('Alles verwijderen')).toBeTruthy());
    await waitFor(() => expect(calls).toContain('remove session-1'));
    expect(calls[0]).toBe('ask Weet u zeker dat u ALLE onvolt');
    expect(onDismiss).not.toHaveBeenCalled();
    expect(screen.getByText('Vergadering')).toBeTruthy();
  });

  it('a "no" to the question deletes nothing', async () => {
    const { calls } = setup([false]);
    fireEvent.click(screen.getAllByText('Verwijderen')[0]);
    await waitFor(() => expect(calls).toHaveLength(1));
    expect(screen.getByText('Teamoverleg')).toBeTruthy();
  });
});
