// Exports through the real core with scripted dialogs (`--serve --dialog-answers FILE`): both
// kinds in all three formats saved and checked with the system's own tools, the suggested names
// of an unnamed meeting, and the question before new minutes asked only over corrections.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, dialogAnswers, launchBrowser, startCore, type Core } from './harness';
import { registerAndSignIn, seedMeetings } from './account';

let core: Core;
let browser: Browser;
let page: Page;
let dir: string;

const FORMATS = ['docx', 'odt', 'pdf'] as const;
const KINDS = ['transcript', 'notulen'] as const;
const saved = (kind: string, format: string) => join(dir, `${kind}.${format}`);

const actionItems = Array.from({ length: 40 }, (_, i) => ({
  item: `Actie ${i + 1} kost € 5 ĳs 😀`,
  owner: i === 0 ? '' : 'Anna',
  deadline: '',
}));

const named = {
  sessionId: 'export-1',
  startTime: Date.UTC(2025, 2, 14, 9),
  recordedOn: '2025-03-14',
  state: 'stopped',
  totalDuration: 60_000,
  metadata: { name: 'Exportoverleg' },
  transcript: [
    { id: 's1', start: 0, end: 3, text: "Jansen & Zn's offerte\u000B is binnen.", speakerId: 0 },
    { id: 's2', start: 5, end: 9, text: 'Dat kost € 5 😀.', speakerId: 1 },
  ],
  speakerMap: { '0': 'Anna', '1': 'Bram' },
  diarizationStatus: { completed: true, numSpeakers: 2, completedAt: 1 },
  backendSummary: {
    metadata: { vergadering: 'Exportoverleg', datum: '2025-03-14', aanwezigen: ['Anna', 'Bram'] },
    summary: "Overleg over Jansen & Zn's offerte\u000B.",
    decisions: ['Budget goedgekeurd', 'Planning vastgesteld'],
    actionItems,
  },
  meetingSummary: { generatedAt: '2025-03-14T10:00:00Z', results: [] },
  editedSummary: { decisions: { '0': 'Budget goedgekeurd met voorbehoud' } },
  transcriptionError: 'Notulen mislukt: invalid JSON output',
};

const unnamed = {
  ...named,
  sessionId: 'export-2',
  recordedOn: '2025-03-15',
  startTime: Date.UTC(2025, 2, 15, 9),
  metadata: {},
  editedSummary: {},
};

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'scribolant-exports-'));
  const answers = dialogAnswers(dir);
  for (const line of [
    ...KINDS.flatMap((kind) => FORMATS.map((format) => saved(kind, format))),
    'no', // the question before new minutes, over corrections
    '', // three cancelled saves of the unnamed meeting
    '',
    '',
  ])
    answers.answer(line);
  core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path]);
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
  await seedMeetings(page, [named, unnamed]);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const dialogLines = (kind: string) => core.out.filter((l) => l.startsWith(`[Dialog] ${kind} `));

async function openMeeting(name: string): Promise<void> {
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Gesprekken' }).click();
  await page.getByRole('cell', { name, exact: true }).click();
  await page.getByRole('heading', { name, exact: true }).waitFor();
}

async function exportOne(group: 'Transcript' | 'Notulen', button: string): Promise<void> {
  const before = dialogLines('message').length;
  await page.getByRole('group', { name: group }).getByRole('button', { name: button }).click();
  await expect.poll(() => dialogLines('message').length, { timeout: 60_000 }).toBe(before + 1);
}

const members = (file: string) => execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n');
// Member names go to unzip as patterns: brackets ("[Content_Types].xml") are escaped.
const member = (file: string, name: string) =>
  execFileSync('unzip', ['-p', file, name.replace(/[[\]*?]/g, '\\$&')], { encoding: 'utf8', maxBuffer: 64 << 20 });

it('saves both kinds in three formats that the system tools read', { timeout: 300_000 }, async () => {
  await openMeeting('Exportoverleg');
  await page.getByRole('button', { name: 'Exporteren' }).click();
  for (const [group, kind] of [['Transcript', 'transcript'], ['Notulen', 'notulen']] as const)
    for (const [format, button] of [['docx', 'Word (.docx)'], ['odt', 'ODF (.odt)'], ['pdf', 'PDF']] as const) {
      await exportOne(group, button);
      expect(dialogLines('save').at(-1)).toMatch(new RegExp(`-> ${saved(kind, format).replace(/[.]/g, '\\.')}$`));
    }
  await page.getByRole('button', { name: 'Sluiten' }).click();

  for (const kind of KINDS) {
    // OpenDocument: "mimetype" is the first member and stored without compression.
    const odt = readFileSync(saved(kind, 'odt'));
    expect(odt.readUInt32LE(0)).toBe(0x04034b50);
    expect(odt.readUInt16LE(8)).toBe(0);
    expect(odt.subarray(30, 30 + odt.readUInt16LE(26)).toString()).toBe('mimetype');
    for (const format of ['docx', 'odt']) {
      const file = saved(kind, format);
      const xml = members(file).filter((m) => m.endsWith('.xml') || m.endsWith('.rels'));
      expect(xml.length).toBeGreaterThan(2);
      for (const name of xml) execFileSync('xmllint', ['--noout', '-'], { input: member(file, name) });
    }
  }
  const word = member(saved('notulen', 'docx'), 'word/document.xml');
  expect(word).toContain('Budget goedgekeurd met voorbehoud');
  expect(word).toContain('niet afgesproken');
  expect(word).toContain('Jansen &amp; Zn');

  const pages = execFileSync('pdftotext', ['-layout', saved('notulen', 'pdf'), '-'], { encoding: 'utf8' })
    .split('\f')
    .filter((p) => p.trim() !== '');
  expect(pages.length).toBeGreaterThan(1);
  pages.forEach((text, i) => {
    expect(text).toMatch(new RegExp(`(^|\\s)${i + 1} ?/ ?${pages.length}\\s`));
    if (text.includes('Actie ')) expect(text).toMatch(/Wat\s+Wie\s+Wanneer/);
  });
  // "ĳ" comes from the font the page ships; the emoji is in no font.
  expect(pages.join('\n')).toContain('Actie 1 kost € 5 ĳs ?');
});

it('asks before new minutes only over corrections, and names unnamed exports by date', { timeout: 300_000 }, async () => {
  await openMeeting('Exportoverleg');
  await page.getByRole('tab', { name: 'Notulen' }).click();
  await page.getByRole('button', { name: 'Opnieuw proberen' }).click();
  await expect.poll(() => dialogLines('ask').length, { timeout: 60_000 }).toBe(1);
  expect(dialogLines('ask')[0]).toMatch(/^\[Dialog\] ask "Notulen opnieuw genereren" Bij opnieuw genereren gaan uw aanpassingen in de notulen verloren\. Doorgaan\? -> no$/);

  await openMeeting('Naamloze opname');
  await page.getByRole('tab', { name: 'Notulen' }).click();
  await page.getByRole('button', { name: 'Opnieuw proberen' }).click();
  // This core has no models ("Later" at start): the start shows why it cannot run.
  await page.getByRole('dialog', { name: 'AI-modellen nodig' }).getByRole('button', { name: 'Sluiten' }).click();
  await page.getByRole('button', { name: 'Exporteren' }).click();
  const saves = dialogLines('save').length;
  for (const [group, button] of [['Notulen', 'Word (.docx)'], ['Transcript', 'ODF (.odt)'], ['Transcript', 'PDF']] as const) {
    const before = dialogLines('save').length;
    await page.getByRole('group', { name: group }).getByRole('button', { name: button }).click();
    await expect.poll(() => dialogLines('save').length, { timeout: 60_000 }).toBe(before + 1);
  }
  expect(dialogLines('save').slice(saves).map((l) => l.replace(/^\[Dialog\] save "[^"]*" /, ''))).toEqual([
    'Vergaderverslag_2025-03-15.docx -> cancel',
    'Transcript_transcript_2025-03-15.odt -> cancel',
    'Vergaderverslag_transcript_2025-03-15.pdf -> cancel',
  ]);
  // Without corrections nothing was asked; the answers file's order proves it too.
  expect(dialogLines('ask')).toHaveLength(1);
});
