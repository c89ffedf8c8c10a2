import { describe, expect, it } from 'vitest';

import type { StoredSegment } from '../../src/storage/records';
import {
  buildDisplayBlocks,
  blockUnits,
  countAnomalies,
  defaultMergeTarget,
  formatBlockTime,
  fragmentLabel,
  mergeSpeakerIds,
  moveSentences,
  searchBlocks,
  searchCounter,
  sentenceBoundaries,
  setRowText,
  speakerDisplayName,
  splitSegmentAt,
  toReviewedSegments,
} from '../../src/conversation/transcript';

function seg(id: string, start: number, end: number, text: string, speakerId?: number, extra: Partial<StoredSegment> = {}): StoredSegment {
  return { id, start, end, startSec: start, endSec: end, text, speakerId, ...extra };
}

describe('display blocks', () => {
  it.each([
    ['1.9 s apart merge', 1.9, 0, 0, 1],
    ['2.0 s apart split', 2.0, 0, 0, 2],
    ['other speaker splits', 0.1, 0, 1, 2],
    ['no speaker never merges', 0.1, undefined, undefined, 2],
  ])('%s', (_name, gap, a, b, count) => {
    const blocks = buildDisplayBlocks([seg('1', 0, 1, 'Een.', a), seg('2', 1 + gap, 3, 'Twee.', b)]);
    expect(blocks).toHaveLength(count);
    if (count === 1) {
      expect(blocks[0].text).toBe('Een. Twee.');
      expect(blocks[0].end).toBe(3);
      expect(blocks[0].originalIndices).toEqual([0, 1]);
    }
  });

  it('hidden segments ride, also before the first block, and a filter keeps only listed speakers', () => {
    const t = [
      seg('h', 0, 0.5, 'weg', 0, { editedText: '' }),
      seg('1', 1, 2, 'Hallo', 0, { editedText: 'Hallo daar' }),
      seg('r', 2, 9, 'daar', 0, { editedText: '' }),
      seg('2', 10, 11, 'Ander', 1),
    ];
    const blocks = buildDisplayBlocks(t);
    expect(blocks.map((b) => [b.originalIndices, b.riderIndices, b.hasEdits, b.end])).toEqual([
      [[1], [0, 2], true, 9],
      [[3], [], false, 11],
    ]);
    expect(blocks[0].text).toBe('Hallo daar');
    expect(buildDisplayBlocks(t, new Set([1])).map((b) => b.id)).toEqual(['2']);
  });
});

describe('sentence boundaries', () => {
  it.each([
    ['Ik ben er. Jij ook.', [11]],
    ['Dat zei Dhr. Jansen gisteren.', []],
    ['Plan A. Daarna verder.', []],
    ['Punt 12. Daarna verder.', []],
    ['Klaar!? "Ja." Zeker', [8, 14]],
    ['Einde zin.   ', []],
    ['Zie bijv. dit en vgl. dat', []],
    ['Vraag?Geen spatie', []],
    ['Café. Daarna', [6]],
  ])('%j', (text, bounds) => {
    expect(sentenceBoundaries(text)).toEqual(bounds);
  });
});

describe('text edit of a block', () => {
  const three = [seg('1', 0, 1, 'een', 0), seg('2', 1, 2, 'twee', 0), seg('3', 2, 3, 'drie', 0)];

  it('stores the text on the first segment, hides the rest, and the transcribed wording restores all', () => {
    const edited = setRowText(three, [0, 1, 2], '  Een twee drie!  ')!;
    expect(edited.map((s) => s.editedText)).toEqual(['Een twee drie!', '', '']);
    const blocks = buildDisplayBlocks(edited);
    expect(blocks).toHaveLength(1);
    const restored = setRowText(edited, [...blocks[0].originalIndices, ...blocks[0].riderIndices], 'een twee drie')!;
    expect(restored.map((s) => 'editedText' in s)).toEqual([false, false, false]);
  });

  it.each([
    ['empty', '   ', [0, 1, 2]],
    ['unchanged', 'een twee drie', [0, 1, 2]],
    ['index out of range', 'x', [0, 7]],
  ])('changes nothing: %s', (_n, value, indices) => {
    expect(setRowText(three, indices, value)).toBeNull();
  });

  it('a reset keeps an empty-text rider hidden', () => {
    const t = [seg('1', 0, 1, 'a', 0, { editedText: 'b' }), seg('2', 1, 2, '', 0, { editedText: '' })];
    expect(setRowText(t, [0, 1], null)!.map((s) => s.editedText)).toEqual([undefined, '']);
  });
});

describe('splitting and moving sentences', () => {
  it('split ids skip taken ones and times follow offsets', () => {
    const s = seg('x', 10, 20, 'abcdefghij', 1, { words: [{}], editedText: undefined });
    const taken = new Set(['x', 'x-a', 'x-a-2']);
    const [a, b] = splitSegmentAt(s, 4, taken)!;
    expect([a.id, b.id, a.end, b.start, b.startSec, a.text, b.text]).toEqual(['x-a-3', 'x-b', 14, 14, 14, 'abcd', 'efghij']);
    expect('words' in a).toBe(false);
    expect(splitSegmentAt(s, 0, taken)).toBeNull();
    expect(splitSegmentAt(s, 10, taken)).toBeNull();
    expect(splitSegmentAt(s, 2.5, taken)).toBeNull();
    expect(splitSegmentAt(seg('y', 0, 1, 'ab   ', 0), 2, taken)).toBeNull();
  });

  it('moving the middle sentence yields -a, -b-a, -b-b with proportional times', () => {
    const text = 'Eerste zin. Tweede zin. Derde zin.';
    const t = [seg('s', 0, 34, text, 0)];
    const out = moveSentences(t, [0], 1, 1, 2)!;
    expect(out.map((s) => [s.id, s.text, s.speakerId, s.start, s.end])).toEqual([
      ['s-a', 'Eerste zin. ', 0, 0, 12],
      ['s-b-a', 'Tweede zin. ', 2, 12, 24],
      ['s-b-b', 'Derde zin.', 0, 24, 34],
    ]);
    expect(moveSentences(out, [0, 1, 2], 1, 1, 2)).toBeNull();
  });

  it('a move of all units of a segment reassigns it whole; an empty range does nothing', () => {
    const t = [seg('1', 0, 1, 'Ja.', 0), seg('2', 1, 2, 'Nee. Toch wel.', 0)];
    const out = moveSentences(t, [0, 1], 0, 1, 1)!;
    expect(out.map((s) => [s.id, s.speakerId])).toEqual([['1', 1], ['2-a', 1], ['2-b', 0]]);
    expect(moveSentences(t, [0, 1], 5, 9, 1)).toBeNull();
    expect(blockUnits(t, [0, 1]).map((u) => u.text)).toEqual(['Ja.', 'Nee. ', 'Toch wel.']);
  });

  it('a rider of an edit that a split turned plain loses its words', () => {
    const t = [
      seg('1', 0, 2, 'a', 0, { editedText: 'Een zin. Nog een.' }),
      seg('2', 2, 3, 'b', 0, { editedText: '', words: [{}] }),
    ];
    const out = moveSentences(t, [0], 1, 1, 1)!;
    expect(out[2]).toMatchObject({ id: '2', text: '', editedText: '' });
    expect('words' in out[2]).toBe(false);
  });

  it('counts anomalies', () => {
    expect(countAnomalies([seg('a', 0, 2, 'x'), seg('a', 1, 0.5, 'y')])).toBe(3);
  });
});

describe('speakers', () => {
  it('merging 1 and 3 of 0..3 into 3 renumbers densely and keeps the name', () => {
    const map = { '0': 'An', '1': 'Bo', '2': 'Cor', '3': 'Dirk' };
    const t = [0, 1, 2, 3, 7].map((id, i) => seg(String(i), i, i + 1, 'x', id));
    const r = mergeSpeakerIds(t, map, [1, 3], 3)!;
    expect(r.speakerMap).toEqual({ '0': 'An', '1': 'Cor', '2': 'Dirk' });
    expect(r.transcript.map((s) => s.speakerId)).toEqual([0, 2, 1, 2, 0]);
    expect(r.numSpeakers).toBe(3);
    expect(mergeSpeakerIds(t, map, [1], 1)).toBeNull();
    expect(mergeSpeakerIds(t, map, [1, 2], 3)).toBeNull();
  });

  it.each([
    ['a real name wins over counts', { '0': 'Spreker 1', '1': 'Els' }, [0, 0, 0, 1], [0, 1], 1],
    ['most segments when none named', { '0': 'Spreker 1', '1': '' }, [0, 1, 1], [0, 1], 1],
    ['tie goes to the lowest number', { '0': 'Spreker 1', '1': 'Spreker 2' }, [0, 1], [1, 0], 0],
  ])('merge target: %s', (_n, map, ids, selected, target) => {
    const t = ids.map((id, i) => seg(String(i), i, i + 1, 'x', id));
    expect(defaultMergeTarget(t, map, selected)).toBe(target);
  });

  it('names, labels and times', () => {
    expect(speakerDisplayName({ '0': '', '1': 'Els' }, 0)).toBe('Spreker A');
    expect(speakerDisplayName({ '1': 'Els' }, 1)).toBe('Els');
    expect([fragmentLabel(1), fragmentLabel(2)]).toEqual(['1 fragment', '2 fragmenten']);
    expect([formatBlockTime(65.9), formatBlockTime(3600 + 62)]).toEqual(['1:05', '1:01:02']);
  });

  it('reviewed form skips hidden segments and names speakers from the map', () => {
    const t = [seg('1', 0, 1, 'a', 0, { editedText: 'A', speaker: 'SPEAKER_00' }), seg('2', 1, 2, 'b', 1, { editedText: '', speaker: 'x' }), seg('3', 2, 3, 'c', 2, { speaker: 'SPEAKER_02' })];
    expect(toReviewedSegments(t, { '0': 'An', '2': '' })).toEqual([
      { id: '1', start: 0, end: 1, text: 'A', speaker: 'An' },
      { id: '3', start: 2, end: 3, text: 'c', speaker: 'SPEAKER_02' },
    ]);
  });
});

describe('search', () => {
  it('counts overlapping, case-insensitive matches by block then offset', () => {
    expect(searchBlocks(['  Aaa ', 'xAa'], 'aa')).toEqual([
      { block: 0, offset: 0 },
      { block: 0, offset: 1 },
      { block: 1, offset: 1 },
    ]);
    expect(searchBlocks(['x'], '')).toEqual([]);
    expect([searchCounter(0, 0), searchCounter(1, 3)]).toEqual(['0 van 0', '2 van 3']);
  });
});
