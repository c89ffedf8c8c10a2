import { describe, expect, it } from 'vitest';

import { findIntroductions, findSpeakerNames, type NameAnchor } from '../../src/processing/speakerNames';

describe('introductions in one segment', () => {
  it.each([
    ['Ik ben Jan de Vries en ik werk hier.', ['Jan de Vries']],
    ['Ik ben blij dat jullie er zijn.', []],
    ['Ik ben de voorzitter.', []],
    ['Ik ben Jan.', ['Jan']],
    ['Ik ben van Dijk', ['van Dijk']],
    ['Ik ben Jan Piet Kees Klaas Henk', ['Jan Piet Kees Klaas']],
    ['Zoals ik ben Piet', []],
    ['Goedemorgen. Jan is mijn naam.', ['Jan']],
    ['Ik word Kees genoemd.', ['Kees']],
    ['Mijn naam is Élise Bakker, welkom.', ['Élise Bakker']],
    ['Ik ben Anna. Dit is Bram, mijn collega.', ['Anna', 'Bram']],
    ['Bijvoorbeeld: ik ben Jan.', []],
    ['Wij bennen Ik ben Jan', ['Jan']],
    ['Tik ben Jan', []],
    ['Ik ben J', []],
  ])('%s', (text, names) => {
    expect(findIntroductions(text).map((i) => i.name)).toEqual(names);
  });

  it('counts the word position before the phrase, or the phrase’s own word when glued to it', () => {
    expect(findIntroductions('Goedemorgen allemaal, ik ben Jan')[0].wordIndex).toBe(2);
    expect(findIntroductions('(Ik ben Jan')[0].wordIndex).toBe(0);
  });
});

const seg = (id: string, text: string, speakerId: number, words = true) => ({ id, text, speakerId, words: words ? [{}] : [] });
const anchor = (segmentIndex: number, segmentId: string, wordIndex: number, speaker: number, outcome = 'confident'): NameAnchor => ({
  segmentIndex,
  segmentId,
  wordIndex,
  speaker,
  outcome,
});

describe('names for speakers', () => {
  it('two segments of different clusters both confirmed as Anna name neither', () => {
    const segments = [seg('a', 'Ik ben Anna.', 0), seg('b', 'Ik ben Anna.', 1)];
    expect(findSpeakerNames(segments, [anchor(0, 'a', 0, 0), anchor(1, 'b', 0, 1)]).size).toBe(0);
  });

  it('a confirmation for another cluster names that cluster ahead of a label candidate', () => {
    const segments = [seg('a', 'Ik ben Bram.', 0), seg('b', 'Ik ben Carla.', 1)];
    const names = findSpeakerNames(segments, [anchor(0, 'a', 0, 1)]);
    expect(Object.fromEntries(names)).toEqual({ 1: 'Bram' });
  });

  it.each([
    ['anchors of another segment id', [anchor(0, 'zz', 0, 1)], { 0: 'Bram' }],
    ['an uncertain anchor', [anchor(0, 'a', 0, 1, 'uncertain')], { 0: 'Bram' }],
    ['a confirmed anchor for its own label', [anchor(0, 'a', 0, 0)], { 0: 'Bram' }],
  ])('%s', (_name, anchors, expected) => {
    expect(Object.fromEntries(findSpeakerNames([seg('a', 'Ik ben Bram.', 0)], anchors))).toEqual(expected);
  });

  it('without word timings only segments with exactly one introduction and a label give names', () => {
    const segments = [
      seg('a', 'Ik ben Anna. Dit is Bram.', 0, false),
      seg('b', 'Mijn naam is Carla.', 1, false),
      { id: 'c', text: 'Ik ben Dirk.', words: [] },
    ];
    expect(Object.fromEntries(findSpeakerNames(segments))).toEqual({ 1: 'Carla' });
  });

  it('a name already given by the voice pass is not taken again by labels', () => {
    const segments = [seg('a', 'Ik ben Eva.', 0), seg('b', 'Ik ben Fleur.', 1)];
    // Eva is confirmed for cluster 1 by voice; Fleur's label also points at 1.
    expect(Object.fromEntries(findSpeakerNames(segments, [anchor(0, 'a', 0, 1)]))).toEqual({ 1: 'Eva' });
  });
});
