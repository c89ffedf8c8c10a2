// Backup and restore in the page against the real core, its save and open
// dialogs answered from a file (`--serve --dialog-answers`): an export
// without and with audio from one profile, a restore into another that
// already holds one of the meetings, and a restore cancelled mid-audio.
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { reachFrame, registerAndSignIn } from './account';
import { buildDir, dialogAnswers, inPage, launchBrowser, startCore, type Core } from './harness';

const BACKUP_PASSWORD = 'Back-up!2024';

let browser: Browser;
let folder: string;
const cores: Core[] = [];

interface Profile {
  core: Core;
  page: Page;
  answer(line: string): void;
}

// A core of its own (new HOME), a page in a context of its own, signed in.
async function profile(name: string): Promise<Profile> {
  const answers = dialogAnswers(folder, `${name}.answers`);
  const core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path]);
  cores.push(core);
  const page = await (await browser.newContext()).newPage();
  await registerAndSignIn(page, core.url);
  return { core, page, answer: answers.answer };
}

// Meetings as the recorder leaves them: the record and its chunks.
async function plant(page: Page, meetings: { id: string; name: string; transcript: boolean; chunks: number }[]) {
  await inPage(
    page,
    `for (const m of arg) {
       await main.storage.putSession({
         sessionId: m.id, startTime: Date.now(), state: 'stopped', chunks: [], metadata: { name: m.name },
         ...(m.transcript ? { transcript: [{ id: 's1', start: 0, end: 1, text: 'Welkom allemaal' }] } : {}),
       });
       for (let i = 0; i < m.chunks; i++)
         await main.storage.saveAudioChunk({
           chunkId: m.id + '-chunk-' + i, sampleRate: 16000, startTime: i * 25000, endTime: (i + 1) * 25000,
           int16Data: new Int16Array(4000).fill(i + 1),
         });
     }`,
    meetings,
  );
  await page.reload();
  await reachFrame(page);
}

async function openSettings(page: Page): Promise<void> {
  await page.getByRole('button', { name: /Instellingen/ }).click();
  await page.getByRole('heading', { name: 'Back-up & Herstel' }).waitFor();
}

function stored(page: Page): Promise<{ names: string[]; audio: number }> {
  return inPage(
    page,
    `const names = (await main.storage.getAllConversations()).map((c) => c.name).sort();
     const db = await new Promise((resolve, reject) => {
       const r = indexedDB.open('scribolant-db');
       r.onsuccess = () => resolve(r.result);
       r.onerror = () => reject(r.error);
     });
     const audio = await new Promise((resolve) => {
       const r = db.transaction('audioData').objectStore('audioData').count();
       r.onsuccess = () => resolve(r.result);
     });
     db.close();
     return { names, audio };`,
  );
}

async function exportBackup(p: Profile, target: string, includeAudio: boolean): Promise<string[]> {
  const chunkIds: string[] = [];
  const watch = (request: import('playwright-core').Request) => {
    if (request.url().endsWith('/ipc/backup_add_audio')) chunkIds.push(request.headers()['chunk-id']);
  };
  p.page.on('request', watch);
  const box = p.page.getByLabel('Inclusief audio-opnames');
  if ((await box.isChecked()) !== includeAudio) await box.click();
  await p.page.getByRole('button', { name: 'Exporteer back-up' }).click();
  const dialog = p.page.getByRole('dialog', { name: 'Back-up beveiligen met wachtwoord' });
  await dialog.waitFor();
  const notice = await dialog.getByText(/zonder transcript overgeslagen/).allTextContents();
  await dialog.getByLabel('Back-upwachtwoord').fill(BACKUP_PASSWORD);
  await dialog.getByLabel('Wachtwoord bevestigen').fill(BACKUP_PASSWORD);
  p.answer(target);
  await dialog.getByRole('button', { name: 'Back-up versleutelen en opslaan' }).click();
  await p.page.getByText(`Back-up opgeslagen: ${target}`).waitFor({ timeout: 60_000 });
  p.page.off('request', watch);
  expect(existsSync(target)).toBe(true);
  return [...notice, ...chunkIds];
}

async function startImport(p: Profile, file: string): Promise<void> {
  p.answer(file);
  await p.page.getByRole('button', { name: 'Importeer back-up' }).click();
  const dialog = p.page.getByRole('dialog', { name: 'Back-up herstellen' });
  await dialog.getByLabel('Wachtwoord', { exact: true }).fill(BACKUP_PASSWORD);
  await dialog.getByRole('button', { name: 'Herstellen' }).click();
}

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), 'scribolant-backup-'));
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const core of cores) await core.stop();
  rmSync(folder, { recursive: true, force: true });
});

it('exports without and with audio, and restores into a new profile beside a meeting it has', { timeout: 300_000 }, async () => {
  const old = await profile('oud');
  await plant(old.page, [
    { id: 'overleg-a', name: 'Overleg A', transcript: true, chunks: 2 },
    { id: 'overleg-b', name: 'Overleg B', transcript: false, chunks: 1 },
  ]);
  await openSettings(old.page);
  await old.page.getByText(/— 2 gesprekken$/).waitFor();

  const without = join(folder, 'zonder-audio.sbbackup');
  expect(await exportBackup(old, without, false)).toEqual([
    '1 gesprek zonder transcript overgeslagen — exporteer met audio-opnames om deze mee te nemen.',
  ]);
  await old.core.waitForLine((l) => l === '[Backup] Start: manifest + 1 sessies geschreven');
  const withAudio = join(folder, 'met-audio.sbbackup');
  expect((await exportBackup(old, withAudio, true)).sort()).toEqual(['overleg-a-chunk-0', 'overleg-a-chunk-1', 'overleg-b-chunk-0']);
  await old.core.waitForLine((l) => l === '[Backup] Start: manifest + 2 sessies geschreven');
  await old.core.waitForLine((l) => l.startsWith('[Dialog] save "Back-up opslaan" scribolant-backup-') && l.endsWith(withAudio));

  const fresh = await profile('nieuw');
  await plant(fresh.page, [{ id: 'overleg-a', name: 'Eigen overleg A', transcript: true, chunks: 0 }]);
  await openSettings(fresh.page);
  await startImport(fresh, withAudio);
  await fresh.page
    .getByText('1 gesprek geïmporteerd, 1 overgeslagen (bestonden al), 3 audiofragmenten hersteld.')
    .waitFor({ timeout: 60_000 });
  expect(await stored(fresh.page)).toEqual({ names: ['Eigen overleg A', 'Overleg B'], audio: 3 });
  expect(readdirSync(join(fresh.core.home, 'cache/scribolant/tmp/restore'))).toEqual([]);
});

it('ends a restore cancelled during the audio with the sessions kept and no archive left', { timeout: 300_000 }, async () => {
  const source = join(folder, 'met-audio.sbbackup');
  const p = await profile('geannuleerd');
  await openSettings(p.page);
  // The first chunk waits until the cancel is asked for.
  let release!: () => void;
  const released = new Promise<void>((resolve) => (release = resolve));
  await p.page.route('**/ipc/backup_import_read_audio', async (route) => {
    await released;
    await route.continue();
  });
  await startImport(p, source);
  const cancel = p.page.getByRole('button', { name: 'Annuleer import' });
  await cancel.click();
  await p.page.getByRole('button', { name: 'Annuleren…' }).waitFor();
  release();
  await p.page.getByText('Import geannuleerd.').waitFor({ timeout: 60_000 });
  expect((await stored(p.page)).names).toEqual(['Overleg A', 'Overleg B']);
  expect(readdirSync(join(p.core.home, 'cache/scribolant/tmp/restore'))).toEqual([]);
});
