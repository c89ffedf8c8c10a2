import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { describe, expect, it } from 'vitest';

import type { SessionRecord } from '../../src/storage/records';
import { buildMinutesPdf, buildTranscriptPdf } from '../../src/conversation/pdf';

const base: SessionRecord = { sessionId: 's', startTime: 0, state: 'stopped', recordedOn: '2025-03-14' };

/** Text of each page, as pdftotext gives it. */
function pages(bytes: Uint8Array): string[] {
  const dir = mkdtempSync(join(tmpdir(), 'pdf-'));
  const path = join(dir, 'out.pdf');
  writeFileSync(path, bytes);
  return execFileSync('pdftotext', ['-layout', path, '-'], { encoding: 'utf8' }).split('\f').filter((p) => p.trim() !== '');
}

describe('PDF exports', () => {
  it('a 40-row action table repeats its head and every page carries "n / N"', () => {
    const record: SessionRecord = {
      ...base,
      backendSummary: {
        summary: 'Budget van €5 “goed” 😀 — café ëü.',
        decisions: ['Produced'],
        actionItems: Array.from({ length: 40 }, (_, i) => ({ item: `Taak nummer ${i + 1}`, owner: i === 0 ? '' : 'An' })),
      },
      editedSummary: { decisions: { '0': 'Gecorrigeerd' } },
    };
    const text = pages(buildMinutesPdf(record));
    expect(text.length).toBeGreaterThan(1);
    text.forEach((page, i) => {
      expect(page).toContain(`${i + 1} / ${text.length}`);
      expect(page.match(/\d+ \/ \d+/g)).toHaveLength(1);
      // The centred page number sits inside the right-aligned footer line, so check its two ends.
      expect(page).toContain('Dit document');
      expect(page).toContain('handmatig gecontroleerd.');
    });
    expect(text[1]).toMatch(/Wat\s+Wie\s+Wanneer/);
    expect(text[0]).toContain('Budget van ?5 ?goed? ? ? café ëü.');
    expect(text[0]).toContain('1. Gecorrigeerd');
    expect(text[0]).toContain('niet afgesproken');
    expect(text.join('')).toContain('Taak nummer 40');
    expect(text[0]).toContain('VERGADERVERSLAG');
  });

  it('one speaker: stamp and label once, further segments on their own lines', () => {
    const transcript = [0, 1, 2].map((i) => ({ id: String(i), start: i, end: i + 1, text: `zin ${i}`, speakerId: 0 }));
    const text = pages(buildTranscriptPdf(base, transcript, { '0': 'An' }))[0];
    expect(text).toMatch(/0:00\s+An: zin 0\n\s*zin 1\n\s*zin 2/);
    expect(text.match(/An:/g)).toHaveLength(1);
    expect(text).toContain('Transcript gegenereerd door Scribolant');
  });
});
