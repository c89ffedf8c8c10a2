import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { strFromU8, unzipSync } from 'fflate';
import { describe, expect, it } from 'vitest';

import type { SessionRecord } from '../../src/storage/records';
import { buildMinutesDocx, buildTranscriptDocx } from '../../src/conversation/docx';
import { buildMinutesOdt } from '../../src/conversation/odt';

const record: SessionRecord = {
  sessionId: 's',
  startTime: 0,
  state: 'stopped',
  recordedOn: '2025-03-14',
  metadata: { name: "Jan & Piet's \u000Boverleg" },
  backendSummary: {
    metadata: { aanwezigen: ['An', 'Bo'] },
    summary: 'Kort\u000B samengevat.',
    decisions: ['Produced'],
    actionItems: [{ item: 'Taak', owner: '' }],
    openQuestions: ['Wanneer?'],
  },
  editedSummary: { decisions: { '0': 'Gecorrigeerd besluit' } },
};

function wellFormed(files: Record<string, string>): void {
  const dir = mkdtempSync(join(tmpdir(), 'docx-'));
  for (const [name, text] of Object.entries(files)) {
    if (!name.endsWith('.xml')) continue;
    const path = join(dir, name.replace(/\//g, '_'));
    writeFileSync(path, text);
    execFileSync('xmllint', ['--noout', path]);
  }
}

function members(bytes: Uint8Array): Record<string, string> {
  return Object.fromEntries(Object.entries(unzipSync(bytes)).map(([k, v]) => [k, strFromU8(v)]));
}

describe('Word exports', () => {
  it('minutes carry the corrections, the placeholder and a footer, and every part is well-formed', async () => {
    const files = members(await buildMinutesDocx(record));
    wellFormed(files);
    const body = files['word/document.xml'];
    expect(body).toContain('Gecorrigeerd besluit');
    expect(body).not.toContain('Produced');
    expect(body).toContain('niet afgesproken');
    expect(body).toContain('JAN &amp; PIET');
    expect(body).toContain('An, Bo');
    expect(body).toContain('OPENSTAANDE VRAGEN');
    expect(body).not.toContain('THEMA');
    expect(body).toContain('<w:tblHeader');
    const footers = Object.entries(files).filter(([k]) => k.startsWith('word/footer')).map(([, v]) => v).join('');
    expect(footers).toContain('Dit document is opgesteld met AI-ondersteuning (Scribolant) en handmatig gecontroleerd.');
    expect(record.backendSummary!.decisions).toEqual(['Produced']);
  });

  it('transcript turns carry time stamp and label', async () => {
    const files = members(
      await buildTranscriptDocx(record, [
        { id: '1', start: 61, end: 62, text: 'Hallo', speaker: 'S0', speakerId: 0 },
        { id: '2', start: 62, end: 63, text: 'daar', speaker: 'S0', speakerId: 0 },
      ], { '0': 'An' }),
    );
    wellFormed(files);
    const body = files['word/document.xml'];
    expect(body).toContain('1:01  ');
    expect(body).toContain('An: ');
    expect(body).toContain('Aanwezigen  ');
  });
});

describe('Dutch characters in Word and OpenDocument', () => {
  const written = ['€ 10.000', '‘Ja’', '—', 'é', 'ĳ', 'Ĳsbrand', '“prima”'];
  const dutch: SessionRecord = {
    sessionId: 'd',
    startTime: 0,
    state: 'stopped',
    recordedOn: '2025-03-14',
    metadata: { name: 'Overleg ‘Ĳsselmeer’' },
    backendSummary: {
      metadata: { aanwezigen: ['Ĳsbrand'] },
      summary: `Er komt € 10.000 extra — ‘Ja’, zei de ĳverige wethouder: “prima”, café.`,
      actionItems: [{ item: 'Taak ĳ €', owner: 'Ĳsbrand' }],
    },
  };
  const cases: Array<[string, () => Promise<Uint8Array> | Uint8Array, string]> = [
    ['docx', () => buildMinutesDocx(dutch), 'word/document.xml'],
    ['odt', () => buildMinutesOdt(dutch), 'content.xml'],
  ];
  it.each(cases)('%s keeps each character as written', async (_format, build, body) => {
    const xml = members(await build())[body];
    for (const text of written) expect(xml).toContain(text);
    expect(xml).toContain('OVERLEG ‘ĲSSELMEER’');
  });
});
