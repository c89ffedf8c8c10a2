// Transcript search and OpenDocument packaging, each beside a plain tool on the same data in the same run:
//   - searching a 5,000-segment transcript (display blocks, overlapping matches) vs `grep -oi` on its text
//   - building a 3-hour transcript's .odt vs `zip -9` of the same four members
// Run: cd ui && npx vite-node bench/exports.bench.ts
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { strFromU8, unzipSync } from 'fflate';

import type { SessionRecord, StoredSegment } from '../src/storage/records';
import { buildTranscriptOdt } from '../src/conversation/odt';
import { buildDisplayBlocks, searchBlocks } from '../src/conversation/transcript';

const WORDS = 'de vergadering begint met een korte ronde over het budget en de planning voor het volgende kwartaal'.split(' ');

function transcript(segments: number, secondsEach: number): StoredSegment[] {
  return Array.from({ length: segments }, (_, i) => {
    const text = Array.from({ length: 14 }, (_, w) => WORDS[(i * 7 + w * 3) % WORDS.length]).join(' ') + '.';
    return { id: `s${i}`, start: i * secondsEach, end: i * secondsEach + secondsEach - 0.5, text, speakerId: i % 4, speaker: `S${i % 4}` };
  });
}

function best(runs: number, work: () => void): number {
  let min = Infinity;
  for (let r = 0; r < runs; r++) {
    const t0 = performance.now();
    work();
    min = Math.min(min, performance.now() - t0);
  }
  return min;
}

const dir = mkdtempSync(join(tmpdir(), 'exports-bench-'));
try {
  // Search: 5,000 segments, the page's path (blocks + overlapping scan) vs grep's process on the text.
  const big = transcript(5000, 3);
  const texts = buildDisplayBlocks(big).map((b) => b.text);
  const textFile = join(dir, 'transcript.txt');
  writeFileSync(textFile, texts.join('\n'));
  let found = 0;
  const page = best(5, () => {
    found = searchBlocks(buildDisplayBlocks(big).map((b) => b.text), 'budget').length;
  });
  let grepped = 0;
  const grep = best(5, () => {
    grepped = execFileSync('grep', ['-oi', 'budget', textFile], { encoding: 'utf8' }).trim().split('\n').length;
  });
  console.log(`search 5000 segments: page ${page.toFixed(1)} ms (${found} matches), grep -oi ${grep.toFixed(1)} ms (${grepped}); ratio ${(page / grep).toFixed(2)}`);

  // .odt of a 3-hour meeting (one segment per 4 s) vs zip -9 of its members.
  const record: SessionRecord = { sessionId: 'b', startTime: Date.UTC(2025, 0, 6, 9), state: 'stopped', metadata: { name: 'Bench' } };
  const long = transcript((3 * 3600) / 4, 4);
  const map = { '0': 'An', '1': 'Bo', '2': 'Cor', '3': 'Dirk' };
  let odt: Uint8Array = new Uint8Array();
  const build = best(3, () => {
    odt = buildTranscriptOdt(record, long, map);
  });
  const members = join(dir, 'members');
  for (const [name, bytes] of Object.entries(unzipSync(odt))) {
    mkdirSync(join(members, name, '..'), { recursive: true });
    writeFileSync(join(members, name), strFromU8(bytes));
  }
  const zipped = join(dir, 'ref.zip');
  const zip = best(3, () => {
    rmSync(zipped, { force: true });
    execFileSync('zip', ['-9', '-q', '-X', zipped, 'mimetype', 'META-INF/manifest.xml', 'content.xml', 'styles.xml', 'meta.xml'], { cwd: members });
  });
  console.log(`odt of a 3-hour transcript: page ${build.toFixed(1)} ms (${odt.length} bytes), zip -9 ${zip.toFixed(1)} ms; ratio ${(build / zip).toFixed(2)}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
