import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { describe, expect, it } from 'vitest';

import type { SessionRecord } from '../../src/storage/records';
import { buildMinutesPdf, buildTranscriptPdf } from '../../src/conversation/pdf';
import type { FontSource } from '../../src/conversation/pdfFonts';

const base: SessionRecord = { sessionId: 's', startTime: 0, state: 'stopped', recordedOn: '2025-03-14' };

// The files the page build ships, straight from the system's font folder.
const fonts: FontSource = async () => ({
  normal: readFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf'),
  bold: readFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf'),
});

function saved(bytes: Uint8Array): string {
  const path = join(mkdtempSync(join(tmpdir(), 'pdf-')), 'out.pdf');
  writeFileSync(path, bytes);
  return path;
}

/** Text of each page, as pdftotext gives it. */
function pages(bytes: Uint8Array): string[] {
  return execFileSync('pdftotext', ['-layout', saved(bytes), '-'], { encoding: 'utf8' }).split('\f').filter((p) => p.trim() !== '');
}

interface Word {
  text: string;
  xMin: number;
  xMax: number;
  yMin: number;
  yMax: number;
}

/** The words of each page with their boxes (points), from pdftotext -bbox. */
function pageWords(bytes: Uint8Array): Word[][] {
  const html = execFileSync('pdftotext', ['-bbox', saved(bytes), '-'], { encoding: 'utf8' });
  return html.split('<page ').slice(1).map((page) =>
    [...page.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map((m) => ({
      text: m[5],
      xMin: Number(m[1]),
      yMin: Number(m[2]),
      xMax: Number(m[3]),
      yMax: Number(m[4]),
    })),
  );
}

/** What pdftotext complains about while reading the file. */
function readerComplaints(bytes: Uint8Array): string {
  return spawnSync('pdftotext', [saved(bytes), '-'], { encoding: 'utf8' }).stderr;
}

function embeddedFonts(bytes: Uint8Array): string {
  return execFileSync('pdffonts', [saved(bytes)], { encoding: 'utf8' });
}

describe('PDF exports', () => {
  it('a 40-row action table repeats its head and every page carries "n / N"', async () => {
    const record: SessionRecord = {
      ...base,
      backendSummary: {
        summary: 'Budget van €5 “goed” 😀 — café ëü.',
        decisions: ['Produced'],
        actionItems: Array.from({ length: 40 }, (_, i) => ({ item: `Taak nummer ${i + 1}`, owner: i === 0 ? '' : 'An' })),
      },
      editedSummary: { decisions: { '0': 'Gecorrigeerd' } },
    };
    const bytes = await buildMinutesPdf(record, fonts);
    // The emoji brings in the embedded font, which readers must take without complaint.
    expect(readerComplaints(bytes)).toBe('');
    const text = pages(bytes);
    expect(text.length).toBeGreaterThan(1);
    text.forEach((page, i) => {
      // -layout may close up the narrow spaces of the 7 pt number.
      expect(page).toMatch(new RegExp(`(^|\\s)${i + 1} ?/ ?${text.length}\\s`));
      expect(page.match(/\d+ ?\/ ?\d+/g)).toHaveLength(1);
      expect(page).toContain('Dit document is opgesteld met AI-ondersteuning (Scribolant) en handmatig gecontroleerd.');
    });
    expect(text[1]).toMatch(/Wat\s+Wie\s+Wanneer/);
    // The emoji is in neither font.
    expect(text[0]).toContain('Budget van €5 “goed” ? — café ëü.');
    expect(text[0]).toContain('1. Gecorrigeerd');
    expect(text[0]).toContain('niet afgesproken');
    expect(text.join('')).toContain('Taak nummer 40');
    expect(text[0]).toContain('VERGADERVERSLAG');
  });

  it('one speaker: stamp and label once, further segments on their own lines', async () => {
    const transcript = [0, 1, 2].map((i) => ({ id: String(i), start: i, end: i + 1, text: `zin ${i}`, speakerId: 0 }));
    const text = pages(await buildTranscriptPdf(base, transcript, { '0': 'An' }, fonts))[0];
    expect(text).toMatch(/0:00\s+An: zin 0\n\s*zin 1\n\s*zin 2/);
    expect(text.match(/An:/g)).toHaveLength(1);
    expect(text).toContain('Transcript gegenereerd door Scribolant');
  });

  it('every character of Dutch minutes comes out as written, in each kind of inserted text', async () => {
    const record: SessionRecord = {
      ...base,
      metadata: { name: 'Overleg ‘Ĳsselmeer’' },
      backendSummary: {
        metadata: { aanwezigen: ['Ĳsbrand', 'Zoë'] },
        summary: 'Er komt € 10.000 extra budget — ‘Ja’, zei de ĳverige wethouder: “prima”.',
        themas: [{ titel: 'Thema ĳs – één', inhoud: 'Geëvalueerd… naïef' }],
        decisions: ['Besluit ‘Ja’ — ĳk'],
        actionItems: [{ item: 'Taak ĳzer € 5', owner: 'Ĳsbrand', deadline: '1 mei' }],
        casuistiek: [{ dossier: 'Dossier ĳ', kernvraag: 'Vraag “ĳ”', strategie: 'Strategie —' }],
      },
    };
    const text = pages(await buildMinutesPdf(record, fonts)).join('\n');
    for (const written of [
      'OVERLEG ‘ĲSSELMEER’',
      'Ĳsbrand, Zoë',
      'Er komt € 10.000 extra budget — ‘Ja’, zei de ĳverige wethouder: “prima”.',
      'Thema ĳs – één',
      'Geëvalueerd… naïef',
      '1. Besluit ‘Ja’ — ĳk',
      'Taak ĳzer € 5',
      'Dossier ĳ',
      'Kernvraag: Vraag “ĳ”',
      'Strategie: Strategie —',
    ])
      expect(text).toContain(written);
  });

  it('the fallback font is fetched and embedded only when a text needs it', async () => {
    let fetched = 0;
    const counting: FontSource = () => {
      fetched++;
      return fonts();
    };
    const plain = await buildMinutesPdf({ ...base, backendSummary: { summary: '€ 10.000 ‘Ja’ — café' } }, counting);
    expect(fetched).toBe(0);
    expect(embeddedFonts(plain)).not.toContain('DejaVu');
    expect(pages(plain)[0]).toContain('€ 10.000 ‘Ja’ — café');

    const transcript = [{ id: '0', start: 0, end: 1, text: 'Dat is ĳzersterk', speakerId: 0 }];
    const needing = await buildTranscriptPdf(base, transcript, { '0': 'Ĳsbrand' }, counting);
    expect(fetched).toBe(1);
    expect(embeddedFonts(needing)).toContain('DejaVu');
    expect(pages(needing)[0]).toMatch(/0:00\s+Ĳsbrand: Dat is ĳzersterk/);
  });

  it('a character Helvetica lacks takes the fallback font alone: same line height, one small subset', async () => {
    const paragraph = 'Er komt tien procent extra budget, zei de wethouder tijdens het overleg over de begroting.';
    const summaryWords = (bytes: Uint8Array) => {
      const words = pageWords(bytes)[0];
      const start = words.findIndex((w) => w.text === 'Er');
      return words.slice(start, start + paragraph.split(' ').length + 1);
    };
    const plain = summaryWords(await buildMinutesPdf({ ...base, backendSummary: { summary: paragraph } }, fonts));
    const bytes = await buildMinutesPdf({ ...base, backendSummary: { summary: paragraph.replace('de wethouder', 'de ĳverige wethouder') } }, fonts);
    const mixed = summaryWords(bytes);
    expect(mixed.map((w) => w.text).join(' ')).toContain('zei de ĳverige wethouder tijdens');
    const height = plain[0].yMax - plain[0].yMin;
    for (const word of mixed) expect(Math.abs(word.yMax - word.yMin - height), word.text).toBeLessThan(0.5);
    // The fallback glyph sits one Helvetica space after "de", as a space would.
    const de = mixed.findIndex((w) => w.text === 'de' && mixed[mixed.indexOf(w) + 1]?.text === 'ĳverige');
    const space = plain[1].xMin - plain[0].xMax;
    expect(mixed[de + 1].xMin - mixed[de].xMax).toBeCloseTo(space, 1);

    const embedded = embeddedFonts(bytes)
      .split('\n')
      .filter((line) => /\byes\b/.test(line));
    expect(embedded).toHaveLength(1);
    expect(embedded[0]).toMatch(/^[A-Z]{6}\+DejaVuSans\s+CID TrueType\s+Identity-H\s+yes yes yes/);
    expect(bytes.length).toBeLessThan(60_000);
    expect(readerComplaints(bytes)).toBe('');
  });

  it('a table cell with a fallback character is drawn in its place, the rest in Helvetica', async () => {
    const bytes = await buildMinutesPdf(
      { ...base, backendSummary: { actionItems: [{ item: 'Taak ĳzer afronden', owner: 'Ĳsbrand', deadline: '1 mei' }, { item: 'Taak twee', owner: 'An' }] } },
      fonts,
    );
    const words = pageWords(bytes)[0];
    const at = (text: string) => words.find((w) => w.text === text)!;
    // Same row, same columns as the plain row below it.
    expect(at('ĳzer').yMin).toBeCloseTo(at('Taak').yMin, 1);
    expect(at('ĳzer').yMax).toBeCloseTo(at('Taak').yMax, 1);
    expect(at('Ĳsbrand').xMin).toBeCloseTo(at('An').xMin, 1);
    expect(at('ĳzer').xMin - at('Taak').xMax).toBeCloseTo(at('afronden').xMin - at('ĳzer').xMax, 1);
  });

  it('the page number never overlaps the footer sentence', async () => {
    const footerCases: Array<[string, Uint8Array, boolean]> = [
      ['minutes', await buildMinutesPdf({ ...base, backendSummary: { summary: 'Kort.' } }, fonts), false],
      ['transcript', await buildTranscriptPdf(base, [{ id: '0', start: 0, end: 1, text: 'zin' }], undefined, fonts), true],
    ];
    for (const [name, bytes, centred] of footerCases) {
      for (const words of pageWords(bytes)) {
        const footerLine = words.filter((w) => w.yMin > 800);
        const slash = footerLine.findIndex((w) => w.text === '/');
        expect(slash, name).toBeGreaterThan(0);
        const number = footerLine.slice(slash - 1, slash + 2);
        const sentence = footerLine.filter((w) => !number.includes(w));
        const sentenceStart = Math.min(...sentence.map((w) => w.xMin));
        expect(Math.max(...number.map((w) => w.xMax)), name).toBeLessThan(sentenceStart);
        // 105 mm is 297.6 pt: a short footer leaves the number in the middle.
        const middle = (number[0].xMin + number[2].xMax) / 2;
        if (centred) expect(Math.abs(middle - 297.6), name).toBeLessThan(2);
        else expect(number[0].xMin, name).toBeCloseTo(56.7, 0);
      }
    }
  });
});
