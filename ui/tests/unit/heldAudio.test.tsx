// @vitest-environment happy-dom
import './setupPage';

import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { HeldWrites } from '../../src/storage/heldAudio';
import type { PlainAudio } from '../../src/storage/crypto';
import { HeldAudioNotice, StorageFullBanner, dutchDuration } from '../../src/recording/StorageFullNotice';

const audio = (chunkId: string, seconds: number, startTime = 0): PlainAudio => ({
  chunkId,
  int16Data: new Int16Array(16000 * seconds),
  sampleRate: 16000,
  startTime,
  endTime: startTime + seconds * 1000,
});

function manualTimers() {
  const due: Array<() => void> = [];
  return { due, options: { setTimer: (run: () => void) => due.push(run), clearTimer: () => {} } };
}

describe('held writes', () => {
  it('tries the oldest first, stops at the first refusal and keeps the rest for the next round', async () => {
    const { due, options } = manualTimers();
    const held = new HeldWrites(options);
    const room = { left: 1 };
    const written: string[] = [];
    for (const id of ['m-chunk-1', 'm-chunk-2', 'm-chunk-3'])
      held.hold({
        key: id,
        sessionId: 'm',
        audio: audio(id, 25),
        write: async () => {
          if (room.left <= 0) throw new Error('QuotaExceededError');
          room.left--;
        },
        written: () => written.push(id),
      });
    expect(due).toHaveLength(1);
    expect(held.heldMs('m')).toBe(75000);
    due.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(written).toEqual(['m-chunk-1']);
    expect(held.chunksOf('m').map((c) => c.chunkId)).toEqual(['m-chunk-2', 'm-chunk-3']);
    // Still held: another round is due.
    expect(due).toHaveLength(1);
    room.left = 5;
    expect(await held.retryNow()).toBe(true);
    expect(written).toEqual(['m-chunk-1', 'm-chunk-2', 'm-chunk-3']);
    expect(held.size).toBe(0);
  });

  it('a round that runs is joined, not doubled; a deleted meeting is forgotten', async () => {
    const held = new HeldWrites(manualTimers().options);
    let writes = 0;
    let release = () => {};
    held.hold({ key: 'a-chunk-0', sessionId: 'a', audio: audio('a-chunk-0', 5), write: () => new Promise<void>((r) => ((release = r), writes++)) });
    held.hold({ key: 'b-chunk-0', sessionId: 'b', audio: audio('b-chunk-0', 5), write: async () => {} });
    const first = held.retryNow();
    const second = held.retryNow();
    held.forget('b');
    release();
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(writes).toBe(1);
    expect(held.sessions()).toEqual([]);
  });
});

describe('what the user is told', () => {
  it.each([
    [400, '1 seconde'],
    [50_000, '50 seconden'],
    [60_000, '1 minuut'],
    [85_001, '1 minuut en 26 seconden'],
    [3_725_000, '1 uur, 2 minuten en 5 seconden'],
  ])('%i ms held reads "%s" (rounded up, never less than is missing)', (ms, text) => {
    expect(dutchDuration(ms)).toBe(text);
  });

  it('the recording screen alerts while audio is held, and names how much', () => {
    const { rerender } = render(<StorageFullBanner heldMs={50_000} />);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('De opname kan niet op de schijf worden opgeslagen');
    expect(alert.textContent).toContain('50 seconden audio staat nog niet op de schijf');
    expect(alert.textContent).toContain('verwijder oude vergaderingen of zet een bewaartermijn aan in Instellingen');
    rerender(<StorageFullBanner heldMs={0} />);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('after the stop the page says how much of which meeting is only in memory, and "Opnieuw proberen" stores it', async () => {
    const held = new HeldWrites(manualTimers().options);
    let full = true;
    held.hold({
      key: 'session-9-chunk-4',
      sessionId: 'session-9',
      audio: audio('session-9-chunk-4', 25, 100_000),
      write: async () => {
        if (full) throw new Error('QuotaExceededError');
      },
    });
    render(<HeldAudioNotice held={held} />);
    // The meeting's line waits for its name.
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('staat 25 seconden audio nog niet op de schijf'));
    expect(screen.getByRole('button', { name: 'Opname als WAV opslaan' })).toBeTruthy();
    full = false;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Opnieuw proberen' }));
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
