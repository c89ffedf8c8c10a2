// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { ExportDialog } from '../../src/conversation/ExportDialog';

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
});
