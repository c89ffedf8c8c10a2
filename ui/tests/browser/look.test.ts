// Every screen and dialog a user meets, walked against the real core (`scribolant --serve` in a
// demo home with the stand-in programs) at 1280×800 and 1024×700. At each stop the walk saves a
// screenshot under the build folder (look/<size>/<name>.png, for a person to look at) and checks
// what a machine without extra fonts would show wrongly:
// - every character of the visible text is one the page can draw with the fonts it asks for
//   (Latin letters and the usual Dutch punctuation, no emoji or symbol used as an icon), and
//   fontconfig finds a font on this machine for each of them;
// - no text touches the edge of the card, section or dialog it stands in;
// - the text is drawn in the font the page ships (asked of Chromium, which reports the fonts it
//   drew each element's text with), not in whatever sans-serif the machine has;
// - no select, check box, radio or date field of the engine's own is left (the page's kit draws them);
// - on every set-up step and the sign-in screen, each primary button can be reached with the wheel.
// Where something changes under the pointer (the welcome slides, the first key of a password, the
// recording tip going away), no element a user may click moves by more than 4 px.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';

import { buildDir, dialogAnswers, executableWithStandins, inPage, launchWithFakeMicrophone, pastHardwareGate, startCore, type Core } from './harness';
import { EMAIL, PASSWORD, reachFrame, seedMeetings } from './account';
import { toneWav } from './audioFiles';
import { askedFontProblems, CLEAR_TEXT_MARKS, CLICKABLE_BOXES, MARK_TEXT, movedBoxes, RAW_CONTROLS, type Boxes, type MarkedText } from '../steps/look';

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];
const SHOTS = join(buildDir, 'look');
// Closer than this to a card's edge counts as touching it.
const MIN_INSET = 8;

let core: Core;
let browser: Browser;
let page: Page;
let home: string;
let script: string;
const fontChecked = new Set<number>();

// Text a Dutch page needs: ASCII, Latin-1 and Latin Extended-A letters (é, ë, ĳ), the general
// punctuation block (dashes, curly quotes, ellipsis, bullets, ‹ ›), the euro sign, and the three
// marks the texts themselves hold (✓ after a finished step, ✎ on a corrected field, → between
// stages). Everything else would draw as an empty box where no emoji or symbol font is installed.
function drawable(code: number): boolean {
  return (
    code === 0x09 ||
    code === 0x0a ||
    code === 0x0d ||
    (code >= 0x20 && code <= 0x7e) ||
    (code >= 0xa0 && code <= 0x17f) ||
    (code >= 0x2010 && code <= 0x203a) ||
    code === 0x20ac ||
    code === 0x2192 ||
    code === 0x2713 ||
    code === 0x270e ||
    code === 0x200b // the live region's zero-width space, never drawn
  );
}

interface Touch {
  text: string;
  container: string;
  side: string;
  gap: number;
}

// Runs in the page: the visible text's characters, and text that comes closer than `inset` to
// the edge of the card-like box that holds it.
const INSPECT = `
  const inset = arg;
  const visible = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    }
    return true;
  };
  const chars = new Set();
  const touches = [];
  const containers = [...document.querySelectorAll('.card, .card-flat, [role="dialog"], .dialog, .notice-banner, .help-sidebar, .help-content')];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent;
    if (!text || text.trim() === '' || !node.parentElement || !visible(node.parentElement)) continue;
    if (node.parentElement.closest('script, style, .sr-only, option, textarea')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    if (rects.length === 0) continue;
    for (const ch of text) chars.add(ch.codePointAt(0));
    const box = node.parentElement.closest('.card, .card-flat, [role="dialog"], .dialog, .notice-banner, .help-sidebar, .help-content');
    if (!box || !containers.includes(box)) continue;
    const outer = box.getBoundingClientRect();
    // Scrolled-away text is clipped, not touching.
    for (const r of rects) {
      if (r.top < outer.top || r.bottom > outer.bottom || r.left < outer.left - 0.5 || r.right > outer.right + 0.5) continue;
      const gaps = { left: r.left - outer.left, right: outer.right - r.right, top: r.top - outer.top, bottom: outer.bottom - r.bottom };
      for (const [side, gap] of Object.entries(gaps))
        if (gap < inset)
          touches.push({ text: text.trim().slice(0, 40), container: (box.className || box.getAttribute('role') || box.tagName).toString().slice(0, 60), side, gap: Math.round(gap) });
    }
  }
  for (const field of document.querySelectorAll('input, textarea'))
    if (visible(field)) for (const ch of (field.value || '') + (field.placeholder || '')) chars.add(ch.codePointAt(0));
  return { chars: [...chars], touches };
`;

// True when some installed font has the character (fontconfig, as the window and Chromium use).
function machineHasFontFor(code: number): boolean {
  try {
    return execFileSync('fc-list', [`:charset=${code.toString(16)}`, 'family'], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;
  }
}

interface PlatformFont {
  familyName: string;
  isCustomFont: boolean;
  glyphCount: number;
}

// The visible texts that ask for another font first, or that Chromium drew, wholly or partly, in
// a font other than the shipped one.
async function textOutsideShippedFont(): Promise<string[]> {
  const asked = await inPage<MarkedText>(page, MARK_TEXT);
  const { marked } = asked;
  const found = askedFontProblems(asked);
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '[data-font-check]' });
    for (const nodeId of nodeIds) {
      // A screen that is still settling (a list filling in) may replace a marked element
      // meanwhile; what is gone was not drawn.
      const asked = await Promise.all([
        cdp.send('DOM.getAttributes', { nodeId }),
        cdp.send('CSS.getPlatformFontsForNode', { nodeId }) as Promise<{ fonts: PlatformFont[] }>,
      ]).catch((error: Error) => {
        if (/Could not find node/.test(error.message)) return null;
        throw error;
      });
      if (!asked) continue;
      const [{ attributes }, { fonts }] = asked;
      const mark = marked[Number(attributes[attributes.indexOf('data-font-check') + 1])];
      const shipped = fonts.filter((f) => f.isCustomFont && /^Inter\b/.test(f.familyName));
      const others = fonts.filter((f) => !shipped.includes(f) && f.glyphCount > 0);
      if (fonts.length > 0 && (shipped.length === 0 || (mark.onlyShipped && others.length > 0)))
        found.push(`"${mark.text}" in ${fonts.map((f) => f.familyName).join(', ')}`);
    }
  } finally {
    await cdp.detach();
    await inPage(page, CLEAR_TEXT_MARKS);
  }
  return found;
}

const problems: string[] = [];

async function look(name: string): Promise<void> {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    // Finite animations (fades, dialogs opening) over, and two frames, so the layout for the new size is drawn.
    await page.waitForFunction(() =>
      document.getAnimations().every((a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState !== 'running'),
    );
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const folder = join(SHOTS, `${size.width}x${size.height}`);
    mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: join(folder, `${name}.png`) });
    const found = await inPage<{ chars: number[]; touches: Touch[] }>(page, INSPECT, MIN_INSET);
    const odd = found.chars.filter((c) => !drawable(c));
    if (odd.length > 0)
      problems.push(`${name} ${size.width}: characters outside the page's fonts: ${odd.map((c) => `U+${c.toString(16).toUpperCase()} ${String.fromCodePoint(c)}`).join(', ')}`);
    for (const code of found.chars)
      if (!fontChecked.has(code)) {
        fontChecked.add(code);
        if (code > 0x7e && code !== 0x200b && !machineHasFontFor(code)) problems.push(`${name}: no installed font has U+${code.toString(16).toUpperCase()}`);
      }
    for (const t of found.touches) problems.push(`${name} ${size.width}: "${t.text}" is ${t.gap}px from the ${t.side} edge of ${t.container}`);
    const raw = await inPage<string[]>(page, RAW_CONTROLS);
    for (const control of raw) problems.push(`${name} ${size.width}: the engine's own ${control} is on the page`);
    if (name.startsWith('wizard-') || name === 'sign-in')
      for (const target of await page.locator('.full-window .button-primary:visible').all()) {
        const label = ((await target.textContent()) ?? '').trim();
        if (!(await reachableByWheel(target))) problems.push(`${name} ${size.width}: "${label}" cannot be reached with the wheel`);
      }
    for (const text of await textOutsideShippedFont()) problems.push(`${name} ${size.width}: ${text}, not the shipped font`);
  }
}

// Scrolls every scrolled box back to its top, then turns the wheel over the middle of the window
// until the element lies wholly inside it, or the page no longer moves.
async function reachableByWheel(target: Locator): Promise<boolean> {
  const size = page.viewportSize()!;
  const scrolled = () =>
    page.evaluate(() => [...document.querySelectorAll<HTMLElement>('*')].reduce((sum, e) => sum + e.scrollTop, 0) + window.scrollY);
  await page.evaluate(() => document.querySelectorAll<HTMLElement>('*').forEach((e) => (e.scrollTop = 0)));
  await page.mouse.move(size.width / 2, size.height / 2);
  let reached = false;
  for (let turn = 0; turn < 60; turn++) {
    const box = await target.boundingBox();
    if (box && box.y >= 0 && box.y + box.height <= size.height) {
      reached = true;
      break;
    }
    const before = await scrolled();
    await page.mouse.wheel(0, 100);
    // The scroll lands within a frame or two; a page that stays where it was is at its end.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    if ((await scrolled()) === before) {
      const last = await target.boundingBox();
      reached = !!last && last.y >= 0 && last.y + last.height <= size.height;
      break;
    }
  }
  await page.evaluate(() => document.querySelectorAll<HTMLElement>('*').forEach((e) => (e.scrollTop = 0)));
  return reached;
}

async function settled(): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState !== 'running'),
  );
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

async function boxesAt(size: { width: number; height: number }): Promise<Boxes> {
  await page.setViewportSize(size);
  await settled();
  return inPage<Boxes>(page, CLICKABLE_BOXES);
}

// Reports every clickable element that moves by more than 4 px while `change` runs, at each size.
// With `undo` the change is made and undone at each size in turn; without, it is made once and the
// boxes at every size are taken before and after it.
async function nothingMovesDuring(name: string, change: () => Promise<void>, undo?: () => Promise<void>): Promise<void> {
  if (undo) {
    for (const size of SIZES) {
      const before = await boxesAt(size);
      await change();
      problems.push(...movedBoxes(`${name} ${size.width}`, before, await boxesAt(size)));
      await undo();
    }
    return;
  }
  const before = [];
  for (const size of SIZES) before.push(await boxesAt(size));
  await change();
  for (const [i, size] of SIZES.entries()) problems.push(...movedBoxes(`${name} ${size.width}`, before[i], await boxesAt(size)));
}

// The speech-to-text stand-in reads this before every run.
function whisperWaits(ms: number): void {
  writeFileSync(script, JSON.stringify({ sleep_ms: ms }));
}

const button = (name: string) => page.getByRole('button', { name, exact: true });
const nav = (name: string) => page.getByRole('complementary', { name: 'Zijbalk' }).getByRole('button', { name });

const minutesMeeting = {
  sessionId: 'look-1',
  startTime: Date.UTC(2025, 2, 14, 9),
  recordedOn: '2025-03-14',
  state: 'stopped',
  totalDuration: 1_260_000,
  metadata: { name: 'Begrotingsoverleg' },
  transcript: [
    { id: 's1', start: 0, end: 6, text: 'Goedemorgen allemaal, welkom bij het begrotingsoverleg van het ĳsclubbestuur.', speakerId: 0 },
    { id: 's2', start: 7, end: 14, text: 'Dank je. Er komt € 10.000 extra budget — dat is het goede nieuws.', speakerId: 1 },
    { id: 's3', start: 15, end: 20, text: '‘Ja’, zei de penningmeester, dat klopt. Het café betaalt mee.', speakerId: 2 },
  ],
  speakerMap: { '0': 'Anna de Vries', '1': 'Bram Jansen', '2': 'Chantal Bakker' },
  diarizationStatus: { completed: true, numSpeakers: 3, completedAt: 1 },
  backendSummary: {
    metadata: { vergadering: 'Begrotingsoverleg', datum: 'vrijdag 14 maart 2025', aanwezigen: ['Anna de Vries', 'Bram Jansen', 'Chantal Bakker'] },
    summary: 'Er komt € 10.000 extra budget voor het ĳsclubbestuur. ‘Ja’, zei de penningmeester — het café betaalt mee.',
    decisions: ['Het extra budget wordt verdeeld over twee kwartalen.', 'De kascommissie controleert de uitgaven.'],
    actionItems: [
      { item: 'Begroting bijwerken', owner: 'Bram Jansen', deadline: '1 april' },
      { item: 'Café uitnodigen voor overleg', owner: 'Chantal Bakker', deadline: '' },
    ],
  },
  meetingSummary: { generatedAt: '2025-03-14T10:00:00Z', results: [] },
};

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'look-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  script = join(home, 'whisper-script.json');
  whisperWaits(0);
  rmSync(SHOTS, { recursive: true, force: true });
  const answers = dialogAnswers(home);
  const exe = executableWithStandins(home);
  core = await startCore(exe, ['--serve', '--dialog-answers', answers.path], { home, env: { WHISPER_STANDIN_SCRIPT: script } });
  browser = await launchWithFakeMicrophone(mkdtempSync(join(home, 'mic-')));
  page = await (await browser.newContext({ viewport: SIZES[0] })).newPage();
  await pastHardwareGate(page);
  await page.goto(core.url);
  // The folder the wizard's export step picks.
  const folder = join(home, 'Notulen');
  mkdirSync(folder);
  answers.answer(folder);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await core?.stop();
  rmSync(home, { recursive: true, force: true });
});

it('every screen and dialog: drawable text, none touching its card', { timeout: 600_000 }, async () => {
  // The set-up wizard, step by step.
  await page.getByRole('heading', { name: 'Welkom bij Scribolant' }).waitFor({ timeout: 60_000 });
  await look('wizard-1-welcome');
  // From slide to slide: the buttons stay under the pointer.
  const slides = ['Welkom bij Scribolant', 'Wat doet Scribolant?', 'Hoe werkt het?'];
  for (const [i, to] of slides.slice(1).entries()) {
    await nothingMovesDuring(
      `slide "${slides[i]}" to "${to}"`,
      async () => {
        await button('Volgende').click();
        await page.getByRole('heading', { name: to }).waitFor();
      },
      async () => {
        await button('Vorige').click();
        await page.getByRole('heading', { name: slides[i] }).waitFor();
      },
    );
    await button('Volgende').click();
    await page.getByRole('heading', { name: to }).waitFor();
    if (i === 0) await look('wizard-2-what');
  }
  await look('wizard-3-how');
  await button('Aan de slag').click();
  await page.getByRole('heading', { name: 'Toegangswachtwoord instellen' }).waitFor();
  await page.locator('#vault-email').fill(EMAIL);
  // The first key of the password and a confirmation that does not match move nothing below them.
  await nothingMovesDuring(
    'the first key of the password',
    async () => {
      await page.locator('#vault-password').press('G');
      await page.locator('#vault-confirm-password').fill('x');
      await page.locator('#vault-email').focus();
    },
    async () => {
      await page.locator('#vault-password').fill('');
      await page.locator('#vault-confirm-password').fill('');
    },
  );
  await page.locator('#vault-password').fill(PASSWORD);
  await page.locator('#vault-confirm-password').fill(PASSWORD);
  await look('wizard-4-account');
  await button('Opslaan en doorgaan').click();
  await page.getByRole('heading', { name: 'Systeemcheck' }).waitFor({ timeout: 60_000 });
  // The panel shows its rows one after the other.
  await page.getByText('Videogeheugen').first().waitFor({ timeout: 30_000 });
  await page.waitForFunction(() => ![...document.querySelectorAll<HTMLElement>('[data-step] *')].some((e) => e.style.opacity === '0'));
  await look('wizard-5-systemcheck');
  await button('Volgende').click();
  await page.getByRole('heading', { name: 'Wat kunt u verwachten?' }).waitFor();
  await page.getByTestId('expectations').waitFor({ timeout: 30_000 });
  await look('wizard-6-expectations');
  await button('Volgende').click();
  await page.locator('.model-download-row[data-status="complete"]').nth(1).waitFor({ timeout: 60_000 });
  await look('wizard-7-models');
  await button('Volgende').click();
  await page.getByRole('heading', { name: 'Audio-instellingen' }).waitFor({ timeout: 60_000 });
  await page.locator('#setup-microphone:not([disabled])').waitFor({ timeout: 30_000 });
  await look('wizard-8-microphone');
  await button('Volgende').click();
  await page.getByRole('heading', { name: 'Export-instellingen' }).waitFor();
  await button('Bladeren...').click();
  await expect.poll(() => page.locator('#setup-export-path').inputValue(), { timeout: 30_000 }).not.toBe('');
  await look('wizard-9-export');
  await button('Volgende').click();
  await page.getByRole('heading', { name: 'Databeheer' }).waitFor();
  await look('wizard-10-data');
  // The seeded meetings are older than any retention period.
  await button('Onbeperkt').click();
  await button('Afronden').click();
  await reachFrame(page);

  // Sign-in, after signing out.
  await nav('Uitloggen').click();
  await page.getByRole('heading', { name: 'Log in bij Scribolant' }).waitFor({ timeout: 30_000 });
  await look('sign-in');
  await page.locator('#unlock-login-password').fill(PASSWORD);
  await button('Inloggen').click();
  await reachFrame(page);

  // The dashboard with meetings, the list of all meetings and the new-recording dialog.
  await seedMeetings(page, [
    minutesMeeting,
    { ...minutesMeeting, sessionId: 'look-2', metadata: { name: 'Teamoverleg' }, backendSummary: undefined, meetingSummary: undefined, startTime: Date.UTC(2025, 2, 12, 9) },
    { sessionId: 'look-3', startTime: Date.UTC(2025, 2, 10, 9), recordedOn: '2025-03-10', state: 'stopped', totalDuration: 600_000, metadata: { name: 'Weekstart' } },
  ]);
  await page.locator('.recent-row').first().waitFor();
  await look('dashboard');
  // An imported file asks for its date, the Dutch way.
  const wav = join(home, 'Overleg.wav');
  toneWav(wav, 1);
  await page.getByTestId('audio-file').setInputFiles(wav);
  const dated = page.getByRole('dialog', { name: 'Opname toevoegen' });
  await dated.waitFor();
  expect(await dated.getByLabel('Datum van de opname').inputValue()).toMatch(/^\d{2}-\d{2}-\d{4}$/);
  await look('recording-date');
  await dated.getByRole('button', { name: 'Annuleren' }).click();
  await nav('Gesprekken').click();
  await page.getByRole('heading', { name: 'Alle gesprekken' }).waitFor();
  await look('conversations');
  await button('Nieuwe opname starten').click();
  await page.getByRole('dialog', { name: 'Nieuwe opname' }).waitFor();
  await look('new-recording');
  await page.keyboard.press('Escape');

  // A recording of a few seconds, its stop question, and its processing.
  await nav('Dashboard').click();
  await page.getByLabel('Titel gesprek').fill('Proefopname');
  await button('Start opname').click();
  await page.locator('main.recording-screen[data-session^="session-"]').waitFor({ timeout: 60_000 });
  await page.getByTestId('elapsed').getByText('00:00:03').waitFor({ timeout: 60_000 });
  await look('recording');
  // The tip of the first recordings goes away: "Opname stoppen" stays where it is.
  await nothingMovesDuring('the recording tip going away', async () => {
    await page.getByRole('button', { name: 'Tip sluiten' }).click();
    await page.locator('[data-banner="recording-tip"]').waitFor({ state: 'detached', timeout: 60_000 });
  });
  await button('Opname stoppen').click();
  await page.getByRole('heading', { name: 'Opname stoppen?' }).waitFor();
  await look('recording-stop');
  await page.getByRole('dialog').getByRole('button', { name: 'Opname stoppen' }).click();
  await page.getByRole('heading', { name: 'Proefopname' }).waitFor({ timeout: 60_000 });
  await look('conversation-new');
  whisperWaits(120_000);
  await page.locator('.conversation-main').getByRole('button', { name: 'Transcript genereren' }).click();
  const speakers = page.getByRole('dialog', { name: 'Hoeveel deelnemers waren er bij de vergadering?' });
  await speakers.getByLabel('Aantal deelnemers').fill('2');
  await look('processing-speakers');
  await speakers.getByRole('button', { name: 'Transcript genereren' }).click();
  await expect.poll(() => inPage(page, 'return main.processing.get().phase;'), { timeout: 60_000 }).toBe('running');
  await look('processing');
  await button('Annuleer').click();
  await expect.poll(() => inPage(page, 'return main.processing.get().phase;'), { timeout: 60_000 }).toBe('idle');
  whisperWaits(0);

  // A meeting with transcript and minutes, and its export dialog.
  await nav('Gesprekken').click();
  await page.getByText('Begrotingsoverleg').first().click();
  await page.getByRole('heading', { name: 'Begrotingsoverleg' }).waitFor();
  expect(await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).locator('[aria-current="page"]').textContent()).toBe('Gesprekken');
  await page.getByText('Goedemorgen allemaal', { exact: false }).first().waitFor();
  await look('conversation-transcript');
  await page.getByRole('tab', { name: 'Notulen' }).click();
  await page.getByText('De kascommissie controleert de uitgaven.').first().waitFor();
  await look('conversation-minutes');
  await button('Exporteren').click();
  await page.getByRole('dialog').first().waitFor();
  await look('export-dialog');
  await page.keyboard.press('Escape');

  // Settings, its word lists, the backup section and its password dialog.
  await nav('Instellingen').click();
  await page.getByRole('heading', { name: 'Instellingen' }).waitFor();
  await page.locator('li[data-model-id]').first().waitFor({ timeout: 30_000 });
  await look('settings');
  await page.locator('[data-section="word-lists"]').scrollIntoViewIfNeeded();
  await button('Nieuwe lijst').click();
  await page.getByRole('dialog').first().waitFor();
  await look('word-list-dialog');
  await page.keyboard.press('Escape');
  await page.getByRole('heading', { name: 'Back-up & Herstel' }).scrollIntoViewIfNeeded();
  await look('settings-backup');
  // The retention select with its list open.
  await page.getByRole('heading', { name: 'Privacy & AVG' }).scrollIntoViewIfNeeded();
  await page.getByRole('combobox', { name: 'Bewaartermijn' }).click();
  await page.getByRole('listbox').waitFor();
  await look('settings-select-open');
  await page.getByRole('combobox', { name: 'Bewaartermijn' }).press('Escape');
  await button('Exporteer back-up').click();
  await page.getByRole('dialog').first().waitFor();
  await look('backup-dialog');
  await page.keyboard.press('Escape');
  await page.getByRole('heading', { name: 'Versie-info' }).scrollIntoViewIfNeeded();
  await look('settings-end');

  // The help centre: start page, a category, an article, the questions and a search.
  await nav('Helpcentrum').click();
  await page.getByRole('heading', { name: 'Helpcentrum' }).waitFor();
  await look('help');
  await page.getByRole('navigation', { name: 'Help-navigatie' }).getByRole('button', { name: 'Exporteren' }).click();
  await look('help-category');
  await page.locator('.help-content').getByRole('button', { name: /Exporteren naar PDF/ }).click();
  await page.locator('.help-article h2').first().waitFor({ timeout: 30_000 });
  await look('help-article');
  // Articles with a block quote and with code, opened by their links.
  await page.evaluate(() => (location.hash = '#help/how-minutes-generated'));
  await page.locator('.help-article blockquote').waitFor({ timeout: 30_000 });
  await look('help-article-quote');
  await page.evaluate(() => (location.hash = '#help/word-lists-formats'));
  await page.locator('.help-article code').first().waitFor({ timeout: 30_000 });
  await look('help-article-code');
  await page.getByRole('navigation', { name: 'Help-navigatie' }).getByRole('button', { name: 'Veelgestelde vragen' }).click();
  await page.locator('[aria-controls="faq-panel-is-data-safe"]').click();
  await look('help-faq');
  await page.getByLabel('Zoek in het helpcentrum').fill('back-up');
  await page.locator('.help-search-results').waitFor();
  await look('help-search');

  // The feedback dialog.
  await nav('Feedback geven').click();
  await page.getByRole('dialog', { name: 'Feedback geven' }).waitFor();
  await look('feedback');

  expect(problems).toEqual([]);
});
