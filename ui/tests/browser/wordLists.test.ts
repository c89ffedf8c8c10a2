// Word lists in the settings against the real core (`--serve --dialog-answers`): a
// 600-line list saved and capped as the core caps it, switched off and deleted; imports
// of .txt (byte-order mark, CRLF, UTF-16), .docx and .odt files made here; a corrupt
// .docx shows the core's sentence and the dialog keeps what it held; an edit keeps the
// list's state and source.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { strToU8, zipSync } from 'fflate';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { registerAndSignIn } from './account';
import { buildDir, dialogAnswers, inPage, launchBrowser, startCore, type Core } from './harness';

interface StoredList {
  name: string;
  terms: string[];
  active: boolean;
  source_filename: string | null;
}

let core: Core;
let browser: Browser;
let page: Page;
let dir: string;
let answer: (line: string) => void;

const dialog = () => page.getByRole('dialog', { name: /woordenlijst/i });
const storedLists = () => inPage<StoredList[]>(page, `return await main.invoke('get_word_lists');`);

// The counter's colour against the warning colour of the page's tokens.
function hasWarningColour(testId: string): Promise<boolean> {
  return inPage<boolean>(
    page,
    `const counter = document.querySelector('[data-testid="' + arg + '"]');
     const probe = document.createElement('span');
     probe.style.color = 'var(--warning-700)';
     document.body.append(probe);
     const warning = getComputedStyle(probe).color;
     probe.remove();
     return getComputedStyle(counter).color === warning;`,
    testId,
  );
}

// A document of one paragraph per entry, zipped as a word processor would.
function docx(paragraphs: string[][]): Uint8Array {
  const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
  const body = paragraphs.map((runs) => `<w:p>${runs.map((r) => `<w:r><w:t xml:space="preserve">${r}</w:t></w:r>`).join('')}</w:p>`);
  return zipSync({
    '[Content_Types].xml': strToU8(
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    ),
    'word/document.xml': strToU8(
      `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="${W}"><w:body>${body.join('')}</w:body></w:document>`,
    ),
  });
}

function odt(paragraphs: string[]): Uint8Array {
  return zipSync({
    mimetype: [strToU8('application/vnd.oasis.opendocument.text'), { level: 0 }],
    'content.xml': strToU8(
      '<?xml version="1.0" encoding="UTF-8"?><office:document-content ' +
        'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">' +
        `<office:body><office:text>${paragraphs.map((p) => `<text:p>${p}</text:p>`).join('')}</office:text></office:body></office:document-content>`,
    ),
  });
}

function utf16le(text: string): Buffer {
  return Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]);
}

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'scribolant-wordlists-'));
  const answers = dialogAnswers(dir);
  answer = answers.answer;
  core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path]);
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Instellingen' }).click();
  await page.getByText('Nog geen woordenlijsten').waitFor();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(dir, { recursive: true, force: true });
});

it('saves 600 lines as the core keeps them: 500 cleaned terms, active; switched off, then deleted', { timeout: 120_000 }, async () => {
  // 600 term lines between blank ones; every tenth repeats an earlier term in other case,
  // and one is in decomposed form.
  const lines: string[] = [];
  for (let i = 1; i <= 600; i++) {
    lines.push(i % 10 === 0 ? `TERM ${i - 5}` : i === 7 ? 'Cafe\u0301' : `Term ${i}`);
    if (i % 50 === 0) lines.push('', '   ');
  }
  const seen = new Set<string>();
  const expected: string[] = [];
  for (const line of lines.map((l) => l.trim().normalize('NFC')).filter((l) => l !== '')) {
    if (seen.has(line.toLowerCase())) continue;
    seen.add(line.toLowerCase());
    if (expected.length < 500) expected.push(line);
  }

  await page.getByRole('button', { name: 'Nieuwe lijst' }).click();
  await dialog().getByRole('heading', { name: 'Nieuwe woordenlijst' }).waitFor();
  const save = dialog().getByRole('button', { name: 'Opslaan' });
  await dialog().getByLabel('Naam').fill('  Juridisch  ');
  expect(await save.isDisabled()).toBe(true);
  await dialog().getByLabel('Termen').fill(lines.join('\n'));
  await dialog().getByText('600/500 termen').waitFor();
  expect(await hasWarningColour('list-terms')).toBe(true);
  await save.click();
  await dialog().waitFor({ state: 'detached' });

  const row = page.locator('li[data-list-id]');
  await row.getByText('500 termen').waitFor();
  await page.getByText('500/200 termen actief').waitFor();
  expect(await hasWarningColour('active-terms')).toBe(true);
  const [list, ...others] = await storedLists();
  expect(others).toEqual([]);
  expect(list).toMatchObject({ name: 'Juridisch', active: true, source_filename: null });
  expect(list.terms).toEqual(expected);

  // The box follows the click at once; the lists read back then show what the core stored.
  await row.getByLabel('Actief').uncheck();
  await page.getByText('0/200 termen actief').waitFor();
  expect((await storedLists())[0].active).toBe(false);

  answer('yes');
  await page.getByRole('button', { name: 'Woordenlijst "Juridisch" verwijderen' }).click();
  await page.getByText('Nog geen woordenlijsten').waitFor();
  await core.waitForLine((l) => l.startsWith('[Dialog] ask "Woordenlijst verwijderen" Weet u zeker dat u de woordenlijst "Juridisch"'));
  expect(await storedLists()).toEqual([]);
});

it('imports .txt, .docx and .odt into the dialog; a corrupt .docx shows the core\'s sentence and loses nothing', { timeout: 120_000 }, async () => {
  const files: [string, Buffer | Uint8Array, string[]][] = [
    ['utf16.txt', utf16le('Gemeenteraad\r\nWethouder\r\nÉén loket\r\n'), ['Gemeenteraad', 'Wethouder', 'Één loket']],
    ['lijst.docx', docx([['Omgevings', 'wet'], [''], ['Bestemmingsplan'], ['omgevingswet']]), ['Omgevingswet', 'Bestemmingsplan']],
    ['lijst.odt', odt(['Jeugdzorg', '', 'Wmo-consulent', 'Participatiewet']), ['Jeugdzorg', 'Wmo-consulent', 'Participatiewet']],
    ['bom-crlf.txt', Buffer.from('\uFEFFAmsterdam\r\nRotterdam \r\n\r\nrotterdam\r\nDen Haag\r\n'), ['Amsterdam', 'Rotterdam', 'Den Haag']],
  ];
  const corrupt = join(dir, 'kapot.docx');
  writeFileSync(corrupt, Buffer.from('PK\u0003\u0004 dit is geen archief'));

  await page.getByRole('button', { name: 'Nieuwe lijst' }).click();
  const terms = dialog().getByLabel('Termen');
  const name = dialog().getByLabel('Naam');
  for (const [file, bytes, expected] of files) {
    const path = join(dir, file);
    writeFileSync(path, bytes);
    await name.fill('Wordt geleegd');
    answer(path);
    await dialog().getByRole('button', { name: 'Importeer uit bestand' }).click();
    await dialog().getByText(`Geïmporteerd uit ${file}`).waitFor();
    expect(await name.inputValue()).toBe('');
    // The core keeps a UTF-8 file's byte-order mark in its first term; the save trims it.
    expect((await terms.inputValue()).split('\n').map((t) => t.trim())).toEqual(expected);
  }

  // A cancelled choice changes nothing.
  answer('');
  await dialog().getByRole('button', { name: 'Importeer uit bestand' }).click();
  await core.waitForLine((l) => l.startsWith('[Dialog] open "Bestand selecteren"') && l.endsWith('-> cancel'));

  await name.fill('Sociaal domein');
  answer(corrupt);
  await dialog().getByRole('button', { name: 'Importeer uit bestand' }).click();
  await dialog().getByRole('alert').getByText(/^DOCX ZIP openen mislukt: .+/).waitFor();
  expect(await name.inputValue()).toBe('Sociaal domein');
  expect((await terms.inputValue()).split('\n').map((t) => t.trim())).toEqual(['Amsterdam', 'Rotterdam', 'Den Haag']);
  await dialog().getByText('Geïmporteerd uit bom-crlf.txt').waitFor();

  await dialog().getByRole('button', { name: 'Opslaan' }).click();
  await dialog().waitFor({ state: 'detached' });
  expect(await storedLists()).toEqual([
    expect.objectContaining({
      name: 'Sociaal domein',
      terms: ['Amsterdam', 'Rotterdam', 'Den Haag'],
      active: true,
      source_filename: 'bom-crlf.txt',
    }),
  ]);
});

it('edits a list switched off: it stays off and keeps its source file', { timeout: 60_000 }, async () => {
  await page.locator('li[data-list-id]').getByLabel('Actief').uncheck();
  await page.getByText('0/200 termen actief').waitFor();
  await page.getByRole('button', { name: 'Woordenlijst "Sociaal domein" bewerken' }).click();
  await dialog().getByRole('heading', { name: 'Woordenlijst bewerken' }).waitFor();
  expect(await dialog().getByRole('button', { name: 'Importeer uit bestand' }).count()).toBe(0);
  expect(await dialog().getByText('Geïmporteerd uit').count()).toBe(0);
  expect(await dialog().getByLabel('Termen').inputValue()).toBe('Amsterdam\nRotterdam\nDen Haag');
  await dialog().getByLabel('Naam').fill('Gemeenten');
  await dialog().getByLabel('Termen').fill('Amsterdam\n\nUtrecht\namsterdam');
  await dialog().getByText('3/500 termen').waitFor();
  await dialog().getByRole('button', { name: 'Opslaan' }).click();
  await dialog().waitFor({ state: 'detached' });
  await page.locator('li[data-list-id]').getByText('2 termen').waitFor();
  expect(await storedLists()).toEqual([
    expect.objectContaining({ name: 'Gemeenten', terms: ['Amsterdam', 'Utrecht'], active: false, source_filename: 'bom-crlf.txt' }),
  ]);
});
