// @vitest-environment happy-dom
// The window's close request as the page answers it: at once with nothing at
// risk, otherwise the question, and what each of its answers does with a
// running recording and with audio held in memory.
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CloseGuard, installCloseRequest, type RunningRecording } from '../../src/app/closeRequest';
import { CloseQuestion, closeQuestionLines, SAVE_CANCELLED_TOAST } from '../../src/app/CloseQuestion';
import { NAME_WAIT_MS } from '../../src/recording/heldMeetingNames';
import type { PlainAudio } from '../../src/storage/crypto';
import { loadAndInstallKey } from '../../src/storage/bootstrap';
import { HeldWrites, recordKey } from '../../src/storage/heldAudio';
import { getSession, putSession } from '../../src/storage/records';
import { ToastHost } from '../../src/ui/toast';
import { fakeCore } from './fakeCore';

beforeEach(async () => {
  fakeCore.keyStore();
  expect(await loadAndInstallKey()).toEqual({ kind: 'ready' });
});
afterEach(cleanup);

const audio = (chunkId: string, seconds: number): PlainAudio => ({
  chunkId,
  int16Data: new Int16Array(16000 * seconds),
  sampleRate: 16000,
  startTime: 0,
  endTime: seconds * 1000,
});

function heldFor(...meetings: Array<[string, number]>): HeldWrites {
  const held = new HeldWrites({ setTimer: () => 0, clearTimer: () => {} });
  for (const [id, seconds] of meetings)
    held.hold({ key: `${id}-chunk-0`, sessionId: id, audio: audio(`${id}-chunk-0`, seconds), write: () => Promise.reject(new Error('vol')) });
  return held;
}

interface Rig {
  guard: CloseGuard;
  held: HeldWrites;
  events: string[];
  exported: string[];
  /** What the save dialog answers per meeting: a path, null (cancelled), or a failure. */
  answers: Map<string, string | null | Error>;
}

function rig(held: HeldWrites, recording?: { id: string; name: string; keeps?: boolean }): Rig {
  const events: string[] = [];
  const guard = new CloseGuard(held, async () => void events.push('window closed'));
  if (recording) {
    const running: RunningRecording = {
      sessionId: recording.id,
      name: () => recording.name,
      stop: async () => {
        events.push(`stopped ${recording.id}`);
        guard.setRecording(null);
        return recording.keeps === false ? null : recording.id;
      },
    };
    guard.setRecording(running);
  }
  return { guard, held, events, exported: [], answers: new Map() };
}

function ask(r: Rig, readSession?: typeof getSession): boolean {
  let kept = false;
  act(() => void (kept = r.guard.request()));
  render(
    <>
      <CloseQuestion
        guard={r.guard}
        held={r.held}
        readSession={readSession}
        exportWav={async (id, fileName) => {
          r.exported.push(`${id} as ${fileName}`);
          r.events.push(`exported ${id}`);
          const answer = r.answers.has(id) ? r.answers.get(id)! : `/home/u/${fileName}`;
          if (answer instanceof Error) throw answer;
          return answer;
        }}
      />
      <ToastHost />
    </>,
  );
  return kept;
}

describe('the close request', () => {
  it.each<[string, () => Rig, boolean]>([
    ['nothing recorded, nothing held: the window closes at once', () => rig(heldFor()), false],
    ['a recording runs', () => rig(heldFor(), { id: 'session-1', name: 'Overleg' }), true],
    ['audio of a stopped meeting is held', () => rig(heldFor(['session-2', 30])), true],
    [
      'a stopped meeting\'s last chunk is on its way',
      () => {
        const r = rig(heldFor());
        r.guard.awaitLanding('session-3', 'Overleg', new Promise(() => {}));
        return r;
      },
      true,
    ],
  ])('%s', (_name, make, keeps) => {
    const r = make();
    expect(ask(r)).toBe(keeps);
    expect(screen.queryByRole('alertdialog') !== null).toBe(keeps);
    expect(r.events).toEqual([]);
  });

  it('the window asks the page through one function; a browser gets its leave-page prompt only while something is at risk', () => {
    const r = rig(heldFor());
    const shell = { __SCRIBOLANT_SHELL__: true, addEventListener: vi.fn() } as unknown as Parameters<typeof installCloseRequest>[0] & {
      __scribolant_close_request: () => boolean;
    };
    installCloseRequest(shell, r.guard);
    expect(shell.__scribolant_close_request()).toBe(false);
    expect(shell.addEventListener).not.toHaveBeenCalled();

    const browser = new EventTarget() as unknown as Parameters<typeof installCloseRequest>[0];
    installCloseRequest(browser, r.guard);
    const leave = () => {
      const event = new Event('beforeunload', { cancelable: true });
      (browser as unknown as EventTarget).dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(leave()).toBe(false);
    r.guard.setRecording({ sessionId: 's', name: () => 'x', stop: async () => 's' });
    expect(leave()).toBe(true);
    expect(shell.__scribolant_close_request()).toBe(true);
  });
});

describe('what the question says', () => {
  it.each<[string, Parameters<typeof closeQuestionLines>, string[]]>([
    [
      'a recording on a healthy store',
      [{ name: 'Overleg', heldMs: 0 }, []],
      ['Er loopt nog een opname: ‘Overleg’. Als u afsluit, wordt de opname eerst gestopt en bewaard bij uw gesprekken.'],
    ],
    [
      'a recording on a full store',
      [{ name: 'Overleg', heldMs: 25_000 }, []],
      [
        'Er loopt nog een opname: ‘Overleg’. Daarvan staat 25 seconden audio nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, wordt de opname gestopt en gaat die audio verloren.',
        'Sla de opname op als WAV-bestand om niets te verliezen.',
      ],
    ],
    [
      'two stopped meetings with audio held',
      [null, [{ name: 'Maandag', heldMs: 61_000 }, { name: 'Dinsdag', heldMs: 1000 }]],
      [
        'Van de opname ‘Maandag’ staat 1 minuut en 1 seconde audio nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat die audio verloren.',
        'Van de opname ‘Dinsdag’ staat 1 seconde audio nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat die audio verloren.',
        'Sla de opnames op als WAV-bestanden om niets te verliezen.',
      ],
    ],
    [
      'a meeting the store refused, with and without audio held',
      [null, [{ name: 'Raad', heldMs: 2000, recordHeld: true }, { name: 'Team', heldMs: 0, recordHeld: true }]],
      [
        'Het gesprek ‘Raad’ met 2 seconden audio staat nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat het verloren.',
        'Het gesprek ‘Team’ staat nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat het verloren.',
        // Only ‘Raad’ has audio to save.
        'Sla de opname op als WAV-bestand om niets te verliezen.',
      ],
    ],
    [
      'a meeting the store refused, with no audio at all',
      [null, [{ name: 'Team', heldMs: 0, recordHeld: true }]],
      ['Het gesprek ‘Team’ staat nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat het verloren.'],
    ],
    [
      'a stopped recording whose last chunk is on its way',
      [null, [], ['Overleg']],
      [
        'De opname ‘Overleg’ is gestopt. Het laatste stuk audio wordt nog bewaard; daarna wordt Scribolant afgesloten. Als u toch afsluit, gaat dat stuk verloren.',
      ],
    ],
    [
      'a last chunk on its way while another meeting\'s audio is held',
      [null, [{ name: 'Maandag', heldMs: 1000 }], ['Overleg']],
      [
        'De opname ‘Overleg’ is gestopt. Het laatste stuk audio wordt nog bewaard; daarna is het veilig om af te sluiten. Als u toch afsluit, gaat dat stuk verloren.',
        'Van de opname ‘Maandag’ staat 1 seconde audio nog niet op de schijf, omdat de opslag vol is. Als u toch afsluit, gaat die audio verloren.',
        'Sla de opname op als WAV-bestand om niets te verliezen.',
      ],
    ],
  ])('%s', (_name, args, lines) => {
    expect(closeQuestionLines(...args)).toEqual(lines);
  });

  it('names a meeting whose own record is held in memory by that record\'s title', async () => {
    const held = heldFor(['session-8', 3]);
    const record = { sessionId: 'session-8', startTime: 8, lastUpdate: 8, state: 'stopped' as const, chunks: [], totalDuration: 0, metadata: { name: 'Bestuur' } };
    held.hold({ key: recordKey('session-8'), sessionId: 'session-8', record, write: () => Promise.reject(new Error('vol')) });
    ask(rig(held));
    await screen.findByText(/Het gesprek ‘Bestuur’ met 3 seconden audio staat nog niet op de schijf/);
  });

  it('names a held meeting by its stored title', async () => {
    await putSession({ sessionId: 'session-7', startTime: 7, lastUpdate: 7, state: 'stopped', chunks: [], totalDuration: 0, metadata: { name: 'Raad' } });
    ask(rig(heldFor(['session-7', 30])));
    await screen.findByText(/Van de opname ‘Raad’ staat 30 seconden audio/);
    expect(screen.getByRole('button', { name: 'Opname als WAV opslaan' })).toBeTruthy();
  });

  it('holds a held meeting\'s line until its name is read, and past a short wait names it "Vergadering"', async () => {
    vi.useFakeTimers();
    try {
      let answer: (name: string) => void = () => {};
      const slow = () => new Promise<Awaited<ReturnType<typeof getSession>>>((resolve) => {
        answer = (name) => resolve({ sessionId: 'session-7', startTime: 7, lastUpdate: 7, state: 'stopped', chunks: [], totalDuration: 0, metadata: { name } });
      });
      ask(rig(heldFor(['session-7', 30])), slow);
      const closeAnyway = () => screen.getByRole('button', { name: 'Toch afsluiten' }) as HTMLButtonElement;
      // Never the fallback name while the real one may still come; closing waits for the line.
      expect(screen.queryByText(/Van de opname/)).toBeNull();
      expect(closeAnyway().disabled).toBe(true);
      await act(async () => void vi.advanceTimersByTime(NAME_WAIT_MS));
      expect(screen.getByText(/Van de opname ‘Vergadering’ staat 30 seconden audio/)).toBeTruthy();
      expect(closeAnyway().disabled).toBe(false);
      // A name read late still replaces the fallback.
      await act(async () => answer('Raad'));
      expect(screen.getByText(/Van de opname ‘Raad’ staat 30 seconden audio/)).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the answers', () => {
  it('"Annuleren" and Escape keep the window, the recording and the held audio', () => {
    const r = rig(heldFor(['session-2', 30]), { id: 'session-1', name: 'Overleg' });
    ask(r);
    fireEvent.click(screen.getByRole('button', { name: 'Annuleren' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    act(() => void r.guard.request());
    fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(r.events).toEqual([]);
    expect(r.guard.recording).not.toBeNull();
    expect(r.held.heldMs()).toBe(30_000);
  });

  it('"Toch afsluiten" stops a running recording as its stop does before the window closes', async () => {
    const r = rig(heldFor(), { id: 'session-1', name: 'Overleg' });
    ask(r);
    fireEvent.click(screen.getByRole('button', { name: 'Toch afsluiten' }));
    await waitFor(() => expect(r.events).toEqual(['stopped session-1', 'window closed']));
    expect(r.exported).toEqual([]);
  });

  it('"Opname(s) als WAV opslaan" stops the recording, saves it and every held meeting, then closes', async () => {
    await putSession({ sessionId: 'session-2', startTime: 2, lastUpdate: 2, state: 'stopped', chunks: [], totalDuration: 0, metadata: { name: 'Eerder' } });
    const r = rig(heldFor(['session-2', 30], ['session-1', 25]), { id: 'session-1', name: 'Nu bezig' });
    ask(r);
    fireEvent.click(await screen.findByRole('button', { name: 'Opnames als WAV opslaan' }));
    await waitFor(() => expect(r.events.at(-1)).toBe('window closed'));
    expect(r.events).toEqual(['stopped session-1', 'exported session-1', 'exported session-2', 'window closed']);
    expect(r.exported[0]).toMatch(/^session-1 as Nu_bezig_\d{4}-\d{2}-\d{2}\.wav$/);
    expect(r.exported[1]).toMatch(/^session-2 as Eerder_/);
  });

  it('a meeting held without audio is not offered as WAV; "Opname als WAV opslaan" saves only the one with audio', async () => {
    const record = (id: string) => ({ sessionId: id, startTime: 8, lastUpdate: 8, state: 'stopped' as const, chunks: [], totalDuration: 0, metadata: { name: id } });
    const recordOnly = heldFor();
    recordOnly.hold({ key: recordKey('session-8'), sessionId: 'session-8', record: record('session-8'), write: () => Promise.reject(new Error('vol')) });
    ask(rig(recordOnly));
    await screen.findByText(/Het gesprek ‘session-8’ staat nog niet op de schijf/);
    expect(screen.queryByRole('button', { name: /als WAV opslaan/ })).toBeNull();
    expect(screen.getByRole('button', { name: 'Toch afsluiten' })).toBeTruthy();
    cleanup();

    const mixed = heldFor(['session-2', 30]);
    mixed.hold({ key: recordKey('session-8'), sessionId: 'session-8', record: record('session-8'), write: () => Promise.reject(new Error('vol')) });
    const r = rig(mixed);
    ask(r);
    fireEvent.click(await screen.findByRole('button', { name: 'Opname als WAV opslaan' }));
    await waitFor(() => expect(r.events).toEqual(['exported session-2', 'window closed']));
  });

  it('a save dialog left without saving keeps the window; a failed save says why and keeps the question', async () => {
    const cancelled = rig(heldFor(['session-2', 30]));
    cancelled.answers.set('session-2', null);
    ask(cancelled);
    fireEvent.click(screen.getByRole('button', { name: 'Opname als WAV opslaan' }));
    await screen.findByText(SAVE_CANCELLED_TOAST);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(cancelled.events).toEqual(['exported session-2']);
    cleanup();

    const failed = rig(heldFor(['session-2', 30]));
    failed.answers.set('session-2', new Error('Schijf vol'));
    ask(failed);
    fireEvent.click(screen.getByRole('button', { name: 'Opname als WAV opslaan' }));
    expect((await screen.findByText('Opslaan als WAV mislukt: Schijf vol')).getAttribute('role')).toBe('alert');
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    expect(failed.events).toEqual(['exported session-2']);
    expect((screen.getByRole('button', { name: 'Toch afsluiten' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
