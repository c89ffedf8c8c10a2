import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { strFromU8, unzipSync } from 'fflate';
import { describe, expect, it } from 'vitest';

import type { SessionRecord } from '../../src/storage/records';
import { buildMinutesOdt, buildTranscriptOdt } from '../../src/conversation/odt';

const record: SessionRecord = {
  sessionId: 's',
  startTime: 0,
  state: 'stopped',
  recordedOn: '2025-03-14',
  metadata: { name: "Jan & Piet's \u000Boverleg" },
  backendSummary: {
    metadata: { aanwezigen: [] },
    summary: 'Kort <samengevat>.',
    decisions: ['Produced'],
    actionItems: [1, 2, 3, 4].map((i) => ({ item: `Taak ${i}`, owner: i === 2 ? '' : 'An' })),
  },
  editedSummary: { decisions: { '0': 'Gecorrigeerd besluit' } },
};

function members(bytes: Uint8Array): Record<string, string> {
  return Object.fromEntries(Object.entries(unzipSync(bytes)).map(([k, v]) => [k, strFromU8(v)]));
}

describe('OpenDocument exports', () => {
  it('mimetype is the first member, stored, and every XML member is well-formed', () => {
    const bytes = buildMinutesOdt(record, new Date(Date.UTC(2025, 2, 14, 9)));
    const view = new DataView(bytes.buffer, bytes.byteOffset);
    expect(view.getUint32(0, true)).toBe(0x04034b50);
    expect(view.getUint16(8, true)).toBe(0);
    const nameLength = view.getUint16(26, true);
    const extra = view.getUint16(28, true);
    expect(strFromU8(bytes.subarray(30, 30 + nameLength))).toBe('mimetype');
    expect(strFromU8(bytes.subarray(30 + nameLength + extra, 30 + nameLength + extra + 39))).toBe(
      'application/vnd.oasis.opendocument.text',
    );
    const files = members(bytes);
    expect(Object.keys(files)).toEqual(['mimetype', 'META-INF/manifest.xml', 'content.xml', 'styles.xml', 'meta.xml']);
    expect(files['meta.xml']).toContain('<dc:title>Jan &amp; Piet&apos;s overleg</dc:title>');
    expect(files['meta.xml']).toContain('<dc:date>2025-03-14T09:00:00.000Z</dc:date>');
    const content = files['content.xml'];
    expect(content).toContain('JAN &amp; PIET&apos;S OVERLEG');
    expect(content).toContain('1. Gecorrigeerd besluit');
    expect(content).not.toContain('Produced');
    expect(content).toContain('niet afgesproken');
    expect(content).not.toContain('Aanwezigen');
    const cellStyles = [...content.matchAll(/table:style-name="(TableCell\w+)"/g)].map((m) => m[1]);
    expect(cellStyles.filter((_, i) => i % 3 === 0)).toEqual(['TableCellEven', 'TableCellOdd', 'TableCellEven', 'TableCellOdd']);
    const dir = mkdtempSync(join(tmpdir(), 'odt-'));
    for (const [name, text] of Object.entries(files)) {
      if (!name.endsWith('.xml')) continue;
      const path = join(dir, name.replace('/', '_'));
      writeFileSync(path, text);
      execFileSync('xmllint', ['--noout', path]);
    }
  });

  it('a transcript without speakers is one line paragraph', () => {
    const files = members(
      buildTranscriptOdt(record, [
        { id: '1', start: 0, end: 1, text: 'een' },
        { id: '2', start: 1, end: 2, text: 'twee' },
      ], {}),
    );
    const lines = [...files['content.xml'].matchAll(/text:style-name="TranscriptLine">([^<]*)</g)].map((m) => m[1]);
    expect(lines).toEqual([' een twee']);
    expect(files['styles.xml']).toContain('Transcript gegenereerd door Scribolant');
  });
});
