// A backup from one window and its restore into a fresh installation, then
// feedback from that window to the maker's endpoint stand-in: a user imports
// a short Dutch WAV, exports a backup with its audio through the settings,
// and a second installation restores the meeting with its audio; its
// feedback reaches the endpoint. Each window starts from a fresh profile.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { registerAndSignIn } from '../browser/account';
import { buildDir } from '../browser/harness';
import { startMakerEndpoint, type MakerEndpoint } from '../browser/makerEndpoint';
import { WINDOW_URL, startWindow, type WindowSession } from './harness';

const here = dirname(fileURLToPath(import.meta.url));
const SPEECH_SCRIPT = resolve(here, '../../../tests/fixtures/transcription/speech/make_speech.sh');
const BACKUP_PASSWORD = 'Back-up!2024x';

let files: string;
let speech: string;
let endpoint: MakerEndpoint;
const homes: string[] = [];
const windows: WindowSession[] = [];

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), 'window-backup-files-'));
  copyFileSync(SPEECH_SCRIPT, join(files, 'make_speech.sh'));
  execFileSync('sh', [join(files, 'make_speech.sh')]);
  speech = join(files, 'speech_after_silence.wav');
  endpoint = await startMakerEndpoint({ '/api/feedback': { status: 200, body: '{}' } });
});

afterAll(async () => {
  for (const w of windows) await w.stop();
  await endpoint?.stop();
  for (const dir of [...homes, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function freshWindow(walk: string): Promise<WindowSession> {
  const home = mkdtempSync(join(tmpdir(), `window-${walk}-home-`));
  homes.push(home);
  execFileSync(join(buildDir, 'demo-home'), [home]);
  const w = await startWindow({ walk, home, env: { SCRIBOLANT_SERVER_URL: endpoint.url } });
  windows.push(w);
  await registerAndSignIn(w.page, WINDOW_URL);
  return w;
}

const audioCount = (w: WindowSession) =>
  w.inPage<number>(
    `const db = await new Promise((resolve, reject) => { const r = indexedDB.open('scribolant-db'); r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error); });
     const count = await new Promise((resolve) => { const r = db.transaction('audioData').objectStore('audioData').count(); r.onsuccess = () => resolve(r.result); });
     db.close();
     return count;`,
  );

const openSettings = async (w: WindowSession) => {
  await w.page.getByRole('navigation', { name: 'Hoofdnavigatie' }).getByRole('button', { name: 'Instellingen' }).click();
  await w.page.getByRole('heading', { name: 'Back-up & Herstel' }).waitFor();
};

let backup = '';

it('exports a backup with the audio of an imported meeting', async () => {
  const w = await freshWindow('backup-export');
  await w.page.getByLabel('Titel gesprek').fill('Back-upoverleg');
  await w.page.getByTestId('audio-file').setInputFiles(speech);
  await w.page.getByRole('dialog', { name: 'Opname toevoegen' }).getByRole('button', { name: 'Toevoegen' }).click();
  await w.page.getByRole('heading', { name: 'Back-upoverleg' }).waitFor({ timeout: 120_000 });
  expect(await audioCount(w)).toBe(1);

  await openSettings(w);
  const box = w.page.getByLabel('Inclusief audio-opnames');
  if (!(await box.isChecked())) await box.click();
  await w.page.getByRole('button', { name: 'Exporteer back-up' }).click();
  const dialog = w.page.getByRole('dialog', { name: 'Back-up beveiligen met wachtwoord' });
  await dialog.waitFor();
  await dialog.getByLabel('Back-upwachtwoord').fill(BACKUP_PASSWORD);
  await dialog.getByLabel('Wachtwoord bevestigen').fill(BACKUP_PASSWORD);
  backup = join(files, 'overleg.scribolantbackup');
  w.answers.answer(backup);
  await dialog.getByRole('button', { name: 'Back-up versleutelen en opslaan' }).click();
  await w.page.getByText(`Back-up opgeslagen: ${backup}`).waitFor({ timeout: 60_000 });
  await w.screenshot('backup-saved');
  expect(existsSync(backup)).toBe(true);
  await w.expectAlive();
});

it('restores it into a fresh installation, audio included, and sends feedback from there', async () => {
  expect(backup).not.toBe('');
  const w = await freshWindow('backup-restore');
  await openSettings(w);
  const dialog = w.page.getByRole('dialog', { name: 'Back-up herstellen' });
  // A click that lands while the settings screen still lays itself out
  // opens nothing; it is made once more, with its own answer.
  for (let attempt = 1; ; attempt += 1) {
    w.answers.answer(backup);
    await w.page.getByRole('button', { name: 'Importeer back-up' }).click();
    try {
      await dialog.waitFor({ timeout: 30_000 });
      break;
    } catch (error) {
      if (attempt === 2) throw error;
    }
  }
  await dialog.getByLabel('Wachtwoord', { exact: true }).fill(BACKUP_PASSWORD);
  await dialog.getByRole('button', { name: 'Herstellen' }).click();
  await expect
    .poll(() => w.inPage<string>(`return JSON.stringify(await main.storage.getAllConversations());`), { timeout: 120_000 })
    .toContain('Back-upoverleg');
  await expect.poll(() => audioCount(w), { timeout: 60_000 }).toBe(1);
  await w.screenshot('restored');

  await w.page.getByRole('button', { name: 'Feedback geven' }).click();
  const feedback = w.page.getByRole('dialog', { name: 'Feedback geven' });
  await feedback.waitFor();
  await w.page.locator('#feedback-message').fill('Het venster werkt prima');
  await w.screenshot('feedback');
  await w.page.getByRole('button', { name: 'Verzenden' }).click();
  await feedback.getByText('Feedback verzonden').waitFor({ timeout: 30_000 });
  await endpoint.logged(1, '/api/feedback');
  expect(JSON.parse(endpoint.seen('/api/feedback')[0].body).message).toBe('Het venster werkt prima');
  await w.expectAlive();
});
