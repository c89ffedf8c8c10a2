import { describe, expect, it } from 'vitest';

import {
  ERROR_TEXTS,
  applyMinutesEdits,
  actionPointText,
  classifyProcessingError,
  commitCorrection,
  defaultSections,
  hasCorrections,
  hasMinutes,
  instructionLine,
  minutesAvailability,
  normaliseSections,
  revertCorrection,
  toggleSection,
  type EngineSources,
} from '../../src/conversation/minutes';
import { toConversation } from '../../src/storage/records';

const produced = {
  metadata: { vergadering: 'Overleg', aanwezigen: ['An'] },
  summary: 'Kort.',
  decisions: ['Besluit een', 'Besluit twee'],
  actionItems: [0, 1, 2, 3].map((i) => ({ item: `Taak ${i}`, owner: `Eigenaar ${i}`, deadline: '' })),
};

describe('corrections', () => {
  it("correcting item 3's owner stores only that field; the rest follows the produced minutes", () => {
    const edits = commitCorrection(produced, {}, 'actionItems.3.owner', 'Bo');
    expect(edits).toEqual({ actionItems: { '3': { owner: 'Bo' } } });
    const shown = applyMinutesEdits(produced, edits);
    expect((shown.actionItems as unknown[])[3]).toEqual({ item: 'Taak 3', owner: 'Bo', deadline: '' });
    expect((shown.actionItems as unknown[]).length).toBe(4);
    expect(produced.actionItems[3].owner).toBe('Eigenaar 3');
  });

  it('typing the produced text back empties the corrections, so no confirmation is needed', () => {
    let edits = commitCorrection(produced, {}, 'decisions.1', 'Anders');
    edits = commitCorrection(produced, edits, 'summary', 'Langer.');
    expect(hasCorrections(edits)).toBe(true);
    edits = commitCorrection(produced, edits, 'decisions.1', 'Besluit twee');
    edits = revertCorrection(edits, 'summary');
    expect(edits).toEqual({});
    expect(hasCorrections(edits)).toBe(false);
  });

  it('a missing produced field counts as empty text', () => {
    expect(commitCorrection(produced, {}, 'actionItems.0.missing', '')).toEqual({});
  });

  it.each([
    [{}, false],
    [{ decisions: {} }, false],
    [{ summary: '' }, true],
    [{ decisions: { '0': 'x' } }, true],
    [null, false],
  ])('hasCorrections(%j) = %s', (edits, expected) => {
    expect(hasCorrections(edits)).toBe(expected);
  });

  it('overlay keeps list lengths and ignores edits without a produced list', () => {
    const shown = applyMinutesEdits(produced, { decisions: { '0': 'Nieuw', '5': 'te ver' }, openQuestions: { '0': 'x' } });
    expect(shown.decisions).toEqual(['Nieuw', 'Besluit twee']);
    expect('openQuestions' in shown).toBe(false);
    expect(applyMinutesEdits(produced, undefined)).toBe(produced);
  });
});

describe('sections', () => {
  const all = Object.fromEntries(Object.keys(defaultSections()).map((k) => [k, true]));
  it.each([
    ['missing gives defaults', {}, defaultSections()],
    ['legacy all-true gives defaults', { summarySections: all }, defaultSections()],
    ['explicit all-true stays all seven', { summarySections: all, summarySectionsExplicit: true }, all],
    ['a partial choice stays', { summarySections: { summary: true, decisions: false } }, { summary: true, decisions: false }],
  ])('%s', (_n, record, expected) => {
    expect(normaliseSections(record)).toEqual(expected);
  });

  it('the last checked section cannot be unchecked', () => {
    let s: Record<string, boolean> | null = defaultSections();
    for (const key of ['summary', 'themas', 'decisions'] as const) s = toggleSection(s!, key, false);
    expect(toggleSection(s!, 'actionItems', false)).toBeNull();
  });

  it('minutes of only open questions count as minutes', () => {
    expect(hasMinutes({ backendSummary: { openQuestions: ['Wanneer?'], summary: '' } })).toBe(true);
    expect(hasMinutes({ backendSummary: { summary: '  ', decisions: [] } })).toBe(false);
    expect(hasMinutes({ meetingSummary: { generatedAt: '', results: [] } })).toBe(false);
    const only = { sessionId: 's', startTime: 1, state: 'stopped' as const, backendSummary: { attentionPoints: ['Let op'] } };
    expect(toConversation(only).status.summarized).toBe(true);
  });

  it('texts of the panel', () => {
    expect(instructionLine('a'.repeat(81))).toBe(`Gegenereerd met instructie: “${'a'.repeat(80)}...”`);
    expect(instructionLine('kort')).toBe('Gegenereerd met instructie: “kort”');
    expect([actionPointText('x'), actionPointText({ wat: 'y' }), actionPointText({ w: 1 })]).toEqual(['x', 'y', '{"w":1}']);
  });
});

describe('error classes', () => {
  it.each([
    ['Transcriptie mislukt: geannuleerd', { kind: 'cancelled' }],
    ['Er wordt al een vergadering verwerkt', { kind: 'busy' }],
    ['Notulen mislukt: Model not found', { kind: 'card', headline: 'Notulen genereren mislukt', text: ERROR_TEXTS.model }],
    ['iets: transcription timeout', { kind: 'card', headline: 'Transcriptie mislukt', text: ERROR_TEXTS.timeout }],
    ['Sprekersherkenning mislukt: empty transcript', { kind: 'card', headline: 'Sprekersherkenning mislukt', text: ERROR_TEXTS.noSpeech }],
    ['Samenvatting mislukt: output truncated', { kind: 'card', headline: 'Notulen genereren mislukt', text: ERROR_TEXTS.unusable }],
    ['x: Unsupported engine', { kind: 'card', headline: 'Notulen genereren mislukt', text: ERROR_TEXTS.startFailure }],
    ['Notulen mislukt: Inference failed: llama-server exited during startup with code: 1', { kind: 'card', headline: 'Notulen genereren mislukt', text: ERROR_TEXTS.startFailure }],
    [
      'Notulen mislukt: Inference failed: port 8847 is in use by another program',
      {
        kind: 'card',
        headline: 'Notulen genereren mislukt',
        text: 'Het taalmodel voor de notulen kon niet worden gestart: een ander programma gebruikt poort 8847, die het taalmodel nodig heeft. Sluit dat programma, of start de computer opnieuw, en probeer het daarna nog eens.',
      },
    ],
    ['Transcriptie mislukt: crash', { kind: 'card', headline: 'Transcriptie mislukt', text: ERROR_TEXTS.transcription }],
    ['Sprekersherkenning mislukt: crash', { kind: 'card', headline: 'Sprekersherkenning mislukt', text: ERROR_TEXTS.speakers }],
    ['boem', { kind: 'card', headline: 'Verwerking mislukt', text: ERROR_TEXTS.general }],
  ])('%s', (text, expected) => {
    expect(classifyProcessingError(text)).toEqual(expected);
  });

  it('the feedback texts end with the quoted button name', () => {
    expect(ERROR_TEXTS.general.endsWith('meld dit dan via "Feedback geven".')).toBe(true);
  });
});

describe('minutes engine availability', () => {
  function sources(core: unknown, cache: string | null, coreFails = false) {
    const reads = { cache: 0 };
    const src: EngineSources = {
      fromCore: async () => {
        if (coreFails) throw new Error('down');
        return core as never;
      },
      cached: () => {
        reads.cache++;
        return cache;
      },
      log: () => {},
    };
    return { src, reads };
  }
  const NONE = 'Geen notulenmodel geconfigureerd. Ga naar Instellingen om een model te selecteren.';

  it.each([
    ['core settings win, cache unread', { engineType: 'llama', modelPaths: ['/m'] }, 'garbage', false, { available: true }, 0],
    ['empty core, valid cache', {}, '{"modelPaths":["/m"]}', false, { available: true }, 1],
    ['failing core, valid cache', null, '{"modelPaths":["/m"]}', true, { available: true }, 1],
    ['empty core, invalid cache', null, '{nope', false, { available: false, error: NONE }, 1],
    ['no settings anywhere', null, null, false, { available: false, error: NONE }, 1],
    ['empty model list', { modelPaths: [] }, null, false, { available: false, error: 'Model pad niet geconfigureerd.' }, 0],
  ])('%s', async (_n, core, cache, fails, expected, cacheReads) => {
    const { src, reads } = sources(core, cache, fails);
    expect(await minutesAvailability(src)).toEqual(expected);
    expect(reads.cache).toBe(cacheReads);
  });
});
