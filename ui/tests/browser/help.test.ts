// The help centre in the page against the real core (`scribolant --serve`): a search with
// capitals and accents, an article whose category module is fetched once, an unknown
// article address, the speaker panel's help button and the one-open question list.
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { registerAndSignIn, seedMeetings } from './account';
import { buildDir, launchBrowser, startCore, type Core } from './harness';

const MODULES = ['gettingStarted', 'recording', 'transcription', 'minutes', 'exporting', 'wordLists', 'settingsAndSecurity', 'systemAndPerformance'];

let core: Core;
let browser: Browser;
let page: Page;
// Article modules the page fetched, by name, in order.
const fetched: string[] = [];

const nav = () => page.getByRole('navigation', { name: 'Hoofdnavigatie' });
const search = () => page.getByRole('searchbox', { name: 'Zoek in het helpcentrum' });
const hash = () => page.evaluate(() => window.location.hash);

const meeting = {
  sessionId: 'help-1',
  startTime: Date.UTC(2025, 2, 14, 9),
  state: 'stopped',
  totalDuration: 60_000,
  metadata: { name: 'Sprekersoverleg' },
  transcript: [
    { id: 's1', start: 0, end: 3, startSec: 0, endSec: 3, text: 'Welkom allemaal.', speakerId: 0 },
    { id: 's2', start: 4, end: 8, startSec: 4, endSec: 8, text: 'Dank je wel.', speakerId: 1 },
  ],
  speakerMap: { '0': 'Spreker 1', '1': 'Spreker 2' },
  diarizationStatus: { completed: true, numSpeakers: 2, completedAt: 1 },
};

beforeAll(async () => {
  core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
  browser = await launchBrowser();
  page = await (await browser.newContext()).newPage();
  page.on('request', (request) => {
    const match = /\/chunks\/([A-Za-z]+)-[\w-]+\.js$/.exec(request.url());
    if (match && MODULES.includes(match[1])) fetched.push(match[1]);
  });
  await registerAndSignIn(page, core.url);
  await seedMeetings(page, [meeting]);
  fetched.length = 0;
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

it('finds "Één GPU", opens the article with its address and fetches its module once', { timeout: 120_000 }, async () => {
  await nav().getByRole('button', { name: 'Helpcentrum' }).click();
  await page.getByRole('heading', { name: 'Helpcentrum', level: 1 }).waitFor();
  await search().fill('Één GPU');
  const results = page.locator('.help-search-results');
  await results.getByRole('button', { name: /^Wat is een GPU en heb ik er één nodig\?/ }).click();
  await page.getByRole('heading', { name: 'Wat is een GPU en heb ik er één nodig?', level: 1 }).waitFor();
  expect(await hash()).toBe('#help/what-is-gpu');
  expect(await search().inputValue()).toBe('');
  await page.locator('.help-article[data-article-id="what-is-gpu"] p').first().waitFor();
  expect(await page.getByText('Artikel wordt geladen...').count()).toBe(0);

  // A related article of the same category, and the first one again by the sidebar.
  await page.getByRole('link', { name: 'GPU vs. CPU: wat betekent dat voor mij?' }).click();
  await page.getByRole('heading', { name: 'GPU vs. CPU: wat betekent dat voor mij?', level: 1 }).waitFor();
  expect(await hash()).toBe('#help/gpu-vs-cpu');
  await page.getByRole('navigation', { name: 'Help-navigatie' }).getByRole('button', { name: 'Wat is een GPU en heb ik er één nodig?' }).click();
  await page.getByRole('heading', { name: 'Wat is een GPU en heb ik er één nodig?', level: 1 }).waitFor();
  await page.locator('.help-article[data-article-id="what-is-gpu"] p').first().waitFor();
  expect(fetched).toEqual(['systemAndPerformance']);

  // One word that matches nothing empties the results.
  await search().fill('GPU zebrapad');
  await page.getByText('Geen artikelen gevonden').waitFor();
  await page.getByText('Geen resultaten voor “GPU zebrapad”. Probeer een ander zoekwoord of blader door de categorieën hieronder.').waitFor();
  await search().fill('');
});

it('shows the start page for an unknown article address and clears it', { timeout: 60_000 }, async () => {
  await page.evaluate(() => {
    window.location.hash = '#help/nope';
  });
  await page.getByRole('heading', { name: 'Helpcentrum', level: 1 }).waitFor();
  await expect.poll(hash).toBe('');
  expect(await page.evaluate(() => window.location.href.includes('#'))).toBe(false);
});

it('the speaker panel\'s help button opens the article on speaker recognition', { timeout: 120_000 }, async () => {
  await nav().getByRole('button', { name: 'Gesprekken' }).click();
  await page.getByText('Sprekersoverleg').first().click();
  await page.getByRole('heading', { name: 'Sprekersoverleg' }).waitFor();
  await page.getByRole('button', { name: 'Help over sprekersherkenning' }).click();
  await page.getByRole('heading', { name: 'Hoe werkt de sprekersherkenning?', level: 1 }).waitFor();
  expect(await hash()).toBe('#help/speaker-recognition');
  await page.locator('.help-article[data-article-id="speaker-recognition"] p').first().waitFor();
  expect(fetched).toEqual(['systemAndPerformance', 'transcription']);
});

it('keeps one question open; a question chosen from the search opens afresh', { timeout: 60_000 }, async () => {
  await page.getByRole('navigation', { name: 'Help-navigatie' }).getByRole('button', { name: 'Veelgestelde vragen' }).click();
  await page.getByRole('heading', { name: 'Veelgestelde vragen', level: 1 }).waitFor();
  const expanded = page.locator('button[aria-expanded="true"][aria-controls^="faq-panel-"]');
  const gpu = page.getByRole('button', { name: 'Heb ik een GPU nodig?', exact: true });
  const mac = page.getByRole('button', { name: 'Werkt Scribolant op een Mac?', exact: true });

  await gpu.click();
  await page.locator('#faq-panel-need-gpu').getByRole('link', { name: 'Lees meer: GPU vs. CPU: wat betekent dat voor mij?' }).waitFor();
  await mac.click();
  expect(await mac.getAttribute('aria-expanded')).toBe('true');
  expect(await gpu.getAttribute('aria-expanded')).toBe('false');
  expect(await expanded.count()).toBe(1);
  await mac.click();
  expect(await expanded.count()).toBe(0);

  for (let k = 0; k < 2; k++) {
    await search().fill('GPU nodig');
    await page.getByRole('group', { name: 'Veelgestelde vragen' }).getByRole('button', { name: /^Heb ik een GPU nodig\?/ }).click();
    await page.locator('#faq-panel-need-gpu').waitFor();
    expect(await expanded.count()).toBe(1);
    await gpu.click();
    expect(await expanded.count()).toBe(0);
  }
});
