import { describe, expect, it } from 'vitest';

import { confirmRegenerateMinutes, registerCorrectionsWrite, registerFlushHandler, type ConfirmDeps } from '../../src/conversation/regenerate';

function deps(stored: unknown, answer = false) {
  const asked: string[] = [];
  const d: ConfirmDeps = {
    ask: async (text, title) => {
      asked.push(`${title}: ${text}`);
      return answer;
    },
    readEdits: async () => {
      if (stored instanceof Error) throw stored;
      return stored;
    },
  };
  return { d, asked };
}

describe('confirm before regenerating minutes', () => {
  it.each([
    ['no corrections stored', {}, true, 0],
    ['corrections stored, user says no', { summary: 'x' }, false, 1],
    ['unreadable record counts as corrections', new Error('weg'), false, 1],
  ])('%s', async (_n, stored, expected, asks) => {
    const { d, asked } = deps(stored);
    expect(await confirmRegenerateMinutes(`s-${_n}`, undefined, d)).toBe(expected);
    expect(asked).toHaveLength(asks);
  });

  it('a failed corrections write asks even with nothing stored, and a yes forgets it', async () => {
    registerCorrectionsWrite('w', Promise.resolve(false));
    const { d, asked } = deps({}, true);
    expect(await confirmRegenerateMinutes('w', {}, d)).toBe(true);
    expect(asked).toEqual(['Notulen opnieuw genereren: Bij opnieuw genereren gaan uw aanpassingen in de notulen verloren. Doorgaan?']);
    expect(await confirmRegenerateMinutes('w', {}, d)).toBe(true);
    expect(asked).toHaveLength(1);
  });

  it('an open panel is flushed and its corrections decide', async () => {
    const off = registerFlushHandler('f', async () => ({ stored: true, edits: {} }));
    const { d, asked } = deps({ summary: 'oud' });
    expect(await confirmRegenerateMinutes('f', undefined, d)).toBe(true);
    expect(asked).toEqual([]);
    off();
    registerFlushHandler('g', async () => {
      throw new Error('boem');
    });
    expect(await confirmRegenerateMinutes('g', undefined, d)).toBe(false);
    expect(asked).toHaveLength(1);
  });
});
