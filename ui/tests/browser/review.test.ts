// Reviewing a meeting against the real core (`scribolant --serve`): from "Gesprekken" to the
// conversation screen, a block edit, a sentence move with undo, a rename and a merge; the record
// read back after a reload holds exactly those changes.
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, launchBrowser, startCore, type Core } from './harness';
import { reachFrame, registerAndSignIn, seedMeetings, storedRecord } from './account';

let core: Core;
let browser: Browser;
let page: Page;

const SECTIONS = ['summary', 'themas', 'decisions', 'actionItems', 'casuistiek', 'attentionPoints', 'openQuestions'];

const meeting = {
  sessionId: 'review-1',
  startTime: Date.UTC(2025, 2, 14, 9),
  state: 'stopped',
  totalDuration: 60_000,
  metadata: { name: 'Teamoverleg' },
  transcript: [
    { id: 's1', start: 0, end: 3, startSec: 0, endSec: 3, text: 'Welkom allemaal bij dit overleg.', speakerId: 0 },
    { id: 's2', start: 5, end: 15, startSec: 5, endSec: 15, text: 'Eerste punt is het budget. Tweede punt is de planning. Derde punt is de evaluatie.', speakerId: 1 },
    { id: 's3', start: 20, end: 25, startSec: 20, endSec: 25, text: 'Ik heb een vraag over de planning.', speakerId: 2 },
    { id: 's4', start: 30, end: 33, startSec: 30, endSec: 33, text: 'Dank jullie wel.', speakerId: 3 },
    { id: 's5', start: 40, end: 44, startSec: 40, endSec: 44, text: 'Tot de volgende keer.', speakerId: 0 },
  ],
  speakerMap: { '0': 'Spreker 1', '1': 'Spreker 2', '2': 'Spreker 3', '3': 'Spreker 4' },
  diarizationStatus: { completed: true, numSpeakers: 4, completedAt: 1 },
  backendSummary: {
    metadata: { vergadering: 'Teamoverleg', datum: '2025-03-14', aanwezigen: ['Anna', 'Bram'] },
    summary: 'Kort overleg.',
    themas: [{ titel: 'Budget', inhoud: 'Het budget is rond.' }],
    decisions: ['Budget goedgekeurd'],
    actionItems: [{ item: 'Cijfers sturen', owner: 'Anna', deadline: '' }],
    casuistiek: [{ dossier: 'Dossier A', kernvraag: 'Wat nu?', strategie: 'Afwachten', actiepunten: ['Bellen'] }],
    attentionPoints: ['Let op de planning'],
    openQuestions: ['Wie notuleert?'],
  },
  meetingSummary: { generatedAt: '2025-03-14T10:00:00Z', results: [] },
  editedSummary: { decisions: { '0': 'Budget goedgekeurd met voorbehoud' } },
  summarySections: Object.fromEntries(SECTIONS.map((k) => [k, true])),
  summarySectionsExplicit: true,
};

beforeAll(async () => {
  core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
  await seedMeetings(page, [meeting]);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

const ids = async () => ((await storedRecord(page, 'review-1'))!.transcript as { id: string }[]).map((s) => s.id);

async function moveMiddleSentence(): Promise<void> {
  const row = page.locator('[data-block-id="s2"]');
  await row.getByRole('button', { name: 'Zinnen toewijzen' }).click();
  await row.getByRole('button', { name: 'Tweede punt is de planning.' }).click();
  await page.getByLabel('Wijs toe aan:').click();
  await page.getByRole('option', { name: 'Spreker 3', exact: true }).click();
  await page.getByRole('button', { name: 'Toepassen' }).click();
  await page.getByText('Spreker gewijzigd naar Spreker 3.').waitFor();
}

it('edits, moves a sentence, undoes, renames and merges; the reloaded record matches', { timeout: 240_000 }, async () => {
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Gesprekken' }).click();
  await page.getByText('Teamoverleg').first().click();
  await page.getByRole('heading', { name: 'Teamoverleg' }).waitFor();

  await page.getByText('Welkom allemaal bij dit overleg.').click();
  await page.getByLabel('Tekst bewerken').fill('Welkom iedereen bij dit overleg.');
  await page.getByLabel('Tekst bewerken').press('Enter');
  await expect.poll(async () => ((await storedRecord(page, 'review-1'))!.transcript as { editedText?: string }[])[0].editedText).toBe(
    'Welkom iedereen bij dit overleg.',
  );

  await moveMiddleSentence();
  await expect.poll(ids).toEqual(['s1', 's2-a', 's2-b-a', 's2-b-b', 's3', 's4', 's5']);
  await page.getByRole('button', { name: 'Ongedaan maken' }).click();
  await expect.poll(ids).toEqual(['s1', 's2', 's3', 's4', 's5']);
  await moveMiddleSentence();
  await expect.poll(ids).toEqual(['s1', 's2-a', 's2-b-a', 's2-b-b', 's3', 's4', 's5']);

  await page.getByLabel('Naam voor spreker 4').fill('Bram');
  await page.getByRole('button', { name: 'Opslaan', exact: true }).click();
  await expect.poll(async () => ((await storedRecord(page, 'review-1'))!.speakerMap as Record<string, string>)['3']).toBe('Bram');

  await page.getByRole('button', { name: 'Sprekers samenvoegen' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel(/^Spreker 2/).check();
  await dialog.getByLabel(/^Bram/).check();
  await dialog.getByLabel('Naam na samenvoegen:').click();
  await dialog.getByRole('option', { name: 'Bram', exact: true }).click();
  await dialog.getByRole('button', { name: 'Samenvoegen' }).click();
  await dialog.getByText('De segmenten van Spreker 2, Bram worden samengevoegd onder de naam ‘Bram’. Dit kan niet ongedaan worden gemaakt.').waitFor();
  await dialog.getByRole('button', { name: 'Samenvoegen' }).click();
  await dialog.waitFor({ state: 'detached' });

  await page.reload();
  await reachFrame(page);
  const stored = (await storedRecord(page, 'review-1'))!;
  const transcript = stored.transcript as Array<Record<string, unknown>>;
  expect(transcript.map((s) => [s.id, s.speakerId])).toEqual([
    ['s1', 0],
    ['s2-a', 2],
    ['s2-b-a', 1],
    ['s2-b-b', 2],
    ['s3', 1],
    ['s4', 2],
    ['s5', 0],
  ]);
  expect(transcript[0].editedText).toBe('Welkom iedereen bij dit overleg.');
  // Times follow the character offsets of the cuts.
  const text = meeting.transcript[1].text;
  const cut1 = text.indexOf('Tweede');
  const cut2 = text.indexOf('Derde');
  expect(transcript[1]).toMatchObject({ text: text.slice(0, cut1), start: 5, end: 5 + (10 * cut1) / text.length });
  expect(transcript[3]).toMatchObject({ text: text.slice(cut2), end: 15 });
  expect((transcript[2].start as number)).toBeCloseTo(5 + (10 * cut1) / text.length, 9);
  expect((transcript[3].start as number)).toBeCloseTo(5 + (10 * cut2) / text.length, 9);
  expect(stored.speakerMap).toEqual({ '0': 'Spreker 1', '1': 'Spreker 3', '2': 'Bram' });
  expect(stored.diarizationStatus).toMatchObject({ completed: true, numSpeakers: 3 });
  expect(stored.speakerEditsManual).toBe(true);
  // Everything the review does not touch stays as stored.
  expect(stored.metadata).toEqual(meeting.metadata);
  expect(stored.backendSummary).toEqual(meeting.backendSummary);
  expect(stored.editedSummary).toEqual(meeting.editedSummary);
  expect(stored.summarySections).toEqual(meeting.summarySections);
});

it('"Audio verwijderen" keeps the texts; "Gesprek verwijderen" removes the meeting with its audio', { timeout: 240_000 }, async () => {
  await seedMeetings(page, [{ ...meeting, sessionId: 'review-2', metadata: { name: 'Met audio' } }]);
  await page.evaluate(async () => {
    const main = (window as unknown as { __scribolant: { storage: { saveAudioChunk: (c: unknown) => Promise<void> } } }).__scribolant;
    const startTime = Date.UTC(2025, 2, 14, 9);
    await main.storage.saveAudioChunk({ chunkId: 'review-2-chunk-0', sampleRate: 16000, startTime, endTime: startTime + 1000, int16Data: new Int16Array([1, -2, 3, -4]) });
  });
  const chunks = () =>
    page.evaluate(async () => {
      const db: IDBDatabase = await new Promise((resolve) => {
        const r = indexedDB.open('scribolant-db');
        r.onsuccess = () => resolve(r.result);
      });
      const count = (store: string) =>
        new Promise<number>((resolve) => {
          const r = db.transaction(store).objectStore(store).count();
          r.onsuccess = () => resolve(r.result);
        });
      const out = [await count('chunks'), await count('audioData')];
      db.close();
      return out;
    });
  expect(await chunks()).toEqual([1, 1]);

  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Gesprekken' }).click();
  await page.getByRole('cell', { name: 'Met audio', exact: true }).click();
  await page.getByRole('heading', { name: 'Met audio' }).waitFor();
  await page.getByText('52 B (WAV)').waitFor();
  await page.getByRole('button', { name: 'Meer acties' }).click();
  await page.getByRole('menuitem', { name: 'Audio verwijderen' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Audio verwijderen' }).click();
  await page.getByText('Audio verwijderd').waitFor();
  expect(await chunks()).toEqual([0, 0]);
  const kept = (await storedRecord(page, 'review-2'))!;
  expect(kept.audioDeletedAt).toEqual(expect.any(Number));
  expect(kept.transcript).toEqual(meeting.transcript);

  await page.getByRole('button', { name: 'Meer acties' }).click();
  await page.getByRole('menuitem', { name: 'Gesprek verwijderen' }).click();
  await page.getByText('Dit verwijdert de opname en alle gegevens van dit gesprek definitief.').waitFor();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Gesprek verwijderen' }).click();
  await page.getByRole('heading', { name: 'Alle gesprekken' }).waitFor();
  expect(await storedRecord(page, 'review-2')).toBeUndefined();
  await expect.poll(() => page.getByRole('cell', { name: 'Met audio', exact: true }).count()).toBe(0);
});
