// The look walk's set-up part in the real window, on screens of 1280×800 and 1024×700: a demo
// home (every model present) on a machine without any capture device (no sound server at all).
// At every step it keeps a screenshot and checks, as the Chromium look walk does, that no select,
// check box, radio or date field of the engine's own is left, that each primary button can be
// reached with the wheel and that the text asks for the shipped font, which has loaded; across the welcome slides and the first key of a password nothing a
// user may click moves by more than 4 px. The audio step says in Dutch that there is no
// microphone, and set-up completes without one. A second walk, with a microphone (a tone from the
// walk's own sound server), tests the level (its verdict moves nothing) and records for a few
// seconds: the recording screen passes the same checks, its timer is in the shipped font with
// figures of one width, and its tip goes away without moving anything; the feedback form's
// e-mail field appears without moving its buttons.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterEach, expect, it } from 'vitest';

import { EMAIL, PASSWORD } from '../browser/account';
import { buildDir } from '../browser/harness';
import {
  askedFontProblems,
  CLEAR_TEXT_MARKS,
  CLICKABLE_BOXES,
  CONVERSATION_STILL_AND_FITTING,
  MARK_TEXT,
  movedBoxes,
  RAW_CONTROLS,
  STILL_AND_FITTING,
  type Boxes,
  type MarkedText,
} from '../steps/look';
import { button, chooseExportFolder, createAccount, finishUnlimited, throughWelcome, toMicrophone } from '../steps/setupWizard';
import { startWindow, type WindowSession } from './harness';
import { until } from './page';

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

let w: WindowSession | undefined;
let home: string | undefined;

afterEach(async () => {
  await w?.stop();
  w = undefined;
  if (home) rmSync(home, { recursive: true, force: true });
});

// Finite animations over and two frames drawn.
async function settled(session: WindowSession): Promise<void> {
  await until(
    () =>
      session.inPage<boolean>(
        `return document.getAnimations().every((a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState !== 'running');`,
      ),
    10_000,
    () => 'animations never ended',
  );
  await session.inPage(`await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return null;`);
}

// Marks the visible primary buttons of the screen and answers their labels.
const MARK_PRIMARY = `
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  return [...document.querySelectorAll('.full-window .button-primary')].filter(shown).map((e, i) => {
    e.dataset.lookPrimary = String(i);
    return e.textContent.trim();
  });
`;
const PLACE = `
  const e = document.querySelector('[data-look-primary="' + arg + '"]');
  const r = e.getBoundingClientRect();
  const scrolled = [...document.querySelectorAll('*')].reduce((sum, x) => sum + x.scrollTop, 0);
  return { top: r.top, bottom: r.bottom, height: innerHeight, width: innerWidth, scrolled };
`;

// The wheel of WebDriver's actions (selenium-webdriver has it; its type package does not yet).
interface WheelActions {
  scroll(x: number, y: number, deltaX: number, deltaY: number): { perform(): Promise<void> };
}

interface Place {
  top: number;
  bottom: number;
  height: number;
  width: number;
  scrolled: number;
}

// One turn of the wheel over the middle of the window; true when the page moved.
async function turnWheel(session: WindowSession, index: number, deltaY: number): Promise<boolean> {
  const place = await session.inPage<Place>(PLACE, index);
  const x = Math.round(place.width / 2);
  const y = Math.round(place.height / 2);
  await session.driver.actions().move({ x, y }).perform();
  await (session.driver.actions() as unknown as WheelActions).scroll(x, y, 0, deltaY).perform();
  // The window's engine scrolls a wheel turn smoothly, over several frames: wait for it to move.
  return until(async () => (await session.inPage<Place>(PLACE, index)).scrolled !== place.scrolled, 3_000, () => '').then(
    () => true,
    () => false,
  );
}

// Back to the top the way a user goes there: the wheel, not a script (the window's engine keeps
// its own idea of a box's scroll position, which a script's change leaves behind).
async function wheelToTop(session: WindowSession, index: number): Promise<void> {
  for (let turn = 0; turn < 60; turn++) {
    if ((await session.inPage<Place>(PLACE, index)).scrolled === 0) return;
    if (!(await turnWheel(session, index, -300))) return;
  }
}

// Turns the wheel over the middle of the window until the button lies wholly inside it, or the
// page no longer moves.
async function reachableByWheel(session: WindowSession, index: number): Promise<boolean> {
  await wheelToTop(session, index);
  let reached = false;
  for (let turn = 0; turn < 60; turn++) {
    const place = await session.inPage<Place>(PLACE, index);
    if (place.top >= 0 && place.bottom <= place.height) {
      reached = true;
      break;
    }
    if (!(await turnWheel(session, index, 100))) break;
  }
  if (!reached) {
    const last = await session.inPage<Place>(PLACE, index);
    reached = last.top >= 0 && last.bottom <= last.height;
  }
  return reached;
}

// The checks of one walk at one screen size; what they find goes into `problems`.
function looker(session: WindowSession, width: number) {
  const problems: string[] = [];
  const where = (name: string) => `${name} ${width}`;

  const check = async (name: string) => {
    await settled(session);
    await session.screenshot(name);
    for (const control of await session.inPage<string[]>(RAW_CONTROLS)) problems.push(`${where(name)}: the engine's own ${control} is on the page`);
    const asked = await session.inPage<MarkedText>(MARK_TEXT);
    await session.inPage(CLEAR_TEXT_MARKS);
    for (const problem of askedFontProblems(asked)) problems.push(`${where(name)}: ${problem}, not the shipped font`);
    const primaries = await session.inPage<string[]>(MARK_PRIMARY);
    for (const [i, label] of primaries.entries())
      if (!(await reachableByWheel(session, i))) problems.push(`${where(name)}: "${label}" cannot be reached with the wheel`);
  };
  const nothingMoves = async (name: string, change: () => Promise<void>) => {
    await settled(session);
    const before = await session.inPage<Boxes>(CLICKABLE_BOXES);
    await change();
    await settled(session);
    problems.push(...movedBoxes(where(name), before, await session.inPage<Boxes>(CLICKABLE_BOXES)));
  };
  return { problems, check, nothingMoves };
}

it.each(SIZES)('set-up at $width×$height: no engine controls, every primary button in reach, nothing moves, no microphone needed', async (size) => {
  home = mkdtempSync(join(tmpdir(), 'window-look-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const session = (w = await startWindow({ walk: 'look', width: size.width, height: size.height, home }));
  const { page } = session;
  const { problems, check, nothingMoves } = looker(session, size.width);

  await page.getByRole('heading', { name: 'Welkom bij Scribolant' }).waitFor({ timeout: 120_000 });
  await check('welcome');
  for (const [from, to] of [
    ['Welkom bij Scribolant', 'Wat doet Scribolant?'],
    ['Wat doet Scribolant?', 'Hoe werkt het?'],
  ])
    await nothingMoves(`slide "${from}" to "${to}"`, async () => {
      await button(page, 'Volgende').click();
      await page.getByRole('heading', { name: to }).waitFor();
    });
  await check('welcome-how');
  await button(page, 'Vorige').click();
  await button(page, 'Vorige').click();
  await throughWelcome(page);

  await page.getByRole('heading', { name: 'Toegangswachtwoord instellen' }).waitFor();
  await page.locator('#vault-email').fill(EMAIL);
  await nothingMoves('the first key of the password', async () => {
    await page.locator('#vault-password').fill('G');
    await page.locator('#vault-confirm-password').fill('x');
    await page.locator('#vault-email').click();
  });
  await page.locator('#vault-password').fill(PASSWORD);
  await page.locator('#vault-confirm-password').fill(PASSWORD);
  await check('account');
  await button(page, 'Opslaan en doorgaan').click();

  await page.getByRole('heading', { name: 'Systeemcheck' }).waitFor({ timeout: 60_000 });
  await page.getByText('Videogeheugen').first().waitFor({ timeout: 30_000 });
  await check('systemcheck');
  await button(page, 'Volgende').click();
  await page.getByRole('heading', { name: 'Wat kunt u verwachten?' }).waitFor();
  await page.locator('[data-testid="expectations"]').waitFor({ timeout: 30_000 });
  await check('expectations');
  await button(page, 'Volgende').click();
  await page.locator('.model-download-row[data-status="complete"]').nth(1).waitFor({ timeout: 60_000 });
  await check('models');
  await button(page, 'Volgende').click();
  await page.getByRole('heading', { name: 'Audio-instellingen' }).waitFor({ timeout: 60_000 });

  // No capture device on this machine: the step says so in Dutch and lets the user go on.
  const hint = page.locator('[data-testid="no-microphone-hint"]');
  await hint.waitFor({ timeout: 60_000 });
  expect(await hint.textContent()).toContain('audio uploaden werkt ook zonder microfoon');
  expect(await page.locator('[data-step="microphone"]').textContent()).not.toMatch(/constraint|not found|denied|permission|device/i);
  await check('microphone-none');
  await button(page, 'Volgende').click();

  const folder = join(home, 'Notulen');
  mkdirSync(folder);
  await chooseExportFolder(page, folder, session.answers.answer);
  await page.getByRole('heading', { name: 'Databeheer' }).waitFor();
  await check('data');
  await button(page, 'Onbeperkt').click();
  await button(page, 'Afronden').click();
  await page.getByRole('navigation', { name: 'Hoofdnavigatie' }).waitFor({ timeout: 60_000 });
  await session.screenshot('dashboard');
  expect(await session.inPage(`return arg.map((k) => localStorage.getItem(k));`, ['setupCompleted', 'preferredMicDeviceId'])).toEqual(['true', null]);
  await session.expectAlive();
  expect(problems).toEqual([]);
});

it.each(SIZES)('a recording at $width×$height: the composed screen, and the tip going away moves nothing', async (size) => {
  home = mkdtempSync(join(tmpdir(), 'window-look-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const session = (w = await startWindow({ walk: 'look-recording', width: size.width, height: size.height, home, microphone: { peakDb: -20 } }));
  const { page } = session;
  const { problems, check, nothingMoves } = looker(session, size.width);

  await throughWelcome(page);
  await createAccount(page, EMAIL, PASSWORD);
  await toMicrophone(page, 'Stap 3 van 8');
  // The level test's verdict appears under its button: "Stop test" stays where it was clicked.
  // (The step grows under it, so the wizard's own buttons further down do move.)
  await button(page, 'Test microfoon').click();
  await button(page, 'Stop test').waitFor();
  const stopPlace = `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Stop test'); const r = b.getBoundingClientRect(); return [Math.round(r.x), Math.round(r.y)];`;
  await settled(session);
  const stopBefore = await session.inPage<number[]>(stopPlace);
  const verdict = page.locator('[data-verdict]');
  await until(async () => (await verdict.count()) > 0 && ((await verdict.getAttribute('data-verdict')) ?? '') !== '', 30_000, () => 'no verdict');
  await settled(session);
  expect(await session.inPage<number[]>(stopPlace)).toEqual(stopBefore);
  await check('microphone-verdict');
  await button(page, 'Stop test').click();
  await button(page, 'Volgende').click();
  const folder = join(home, 'Notulen');
  mkdirSync(folder);
  await chooseExportFolder(page, folder, session.answers.answer);
  await finishUnlimited(page);

  await page.locator('#new-recording-title').fill('Proefopname');
  await button(page, 'Start opname').click();
  await page.locator('main.recording-screen[data-session^="session-"]').waitFor({ timeout: 60_000 });
  const elapsed = page.locator('[data-testid="elapsed"]');
  await until(async () => ((await elapsed.textContent()) ?? '') >= '00:00:03', 60_000, () => 'the recording never ran 3 s');
  await check('recording');
  // The timer in the shipped font, its figures of one width so the time does not jitter.
  expect(
    await session.inPage<string[]>(`const c = getComputedStyle(document.querySelector('.recording-timer')); return [c.fontFamily.split(',')[0].replace(/["']/g, ''), c.fontVariantNumeric];`),
  ).toEqual(['Inter', 'tabular-nums']);
  await nothingMoves('the recording tip going away', async () => {
    await page.getByRole('button', { name: 'Tip sluiten' }).click();
    await page.locator('[data-banner="recording-tip"]').waitFor({ state: 'detached', timeout: 60_000 });
  });
  await check('recording-without-tip');
  await button(page, 'Opname stoppen').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Opname stoppen' }).click();
  await page.getByRole('heading', { name: 'Proefopname' }).waitFor({ timeout: 60_000 });
  await session.screenshot('conversation-new');
  expect(await session.inPage(CONVERSATION_STILL_AND_FITTING)).toEqual(STILL_AND_FITTING);
  // Feedback: ticking "contact" shows the e-mail field in room kept for it; "Verzenden" stays put.
  await page.getByRole('button', { name: 'Feedback geven' }).click();
  await page.locator('#feedback-message').fill('Alles werkt naar behoren.');
  await nothingMoves('the e-mail field of the feedback form appearing', async () => {
    await page.getByText('Mogen wij contact met u opnemen?').click();
    await page.locator('#feedback-email:not([disabled])').waitFor({ timeout: 60_000 });
  });
  await session.screenshot('feedback-contact');
  await page.getByRole('button', { name: 'Annuleren' }).click();
  await session.expectAlive();
  expect(problems).toEqual([]);
});
