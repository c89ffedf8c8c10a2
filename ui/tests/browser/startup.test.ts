// The page's start against the real core (`scribolant --serve`, a new HOME):
// account, sign-in, key bootstrap, sign-out, and what the start does to
// records an earlier version left.
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, BrowserContext, Page } from 'playwright-core';

import { reachFrame } from './account';
import { buildDir, inPage, launchBrowser, startCore, type Core } from './harness';

let core: Core;
let browser: Browser;
let context: BrowserContext;
let page: Page;

const EMAIL = 'Anna@Example.nl';
// Ends in a blank: it signs in only when registered exactly as typed.
const PASSWORD = 'Geheim!2024 ';

beforeAll(async () => {
  core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();
  await page.goto(core.url);
  await page.evaluate(() => localStorage.setItem('setupCompleted', 'true'));
  await page.reload();
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

async function keyBytes(): Promise<number> {
  const key = await inPage<string>(page, `return main.invoke('get_idb_encryption_key');`);
  return Buffer.from(key, 'base64').length;
}

// Generous limits: several page loads on a machine other builds share.
it('registers, signs in with the same password, enters, reloads without the form and signs out', { timeout: 180_000 }, async () => {
  await page.getByRole('heading', { name: 'Nieuw account' }).waitFor();
  await page.locator('#unlock-register-email').fill(EMAIL);
  await page.locator('#unlock-register-password').fill(PASSWORD);
  await page.locator('#unlock-register-confirm').fill(PASSWORD);
  await page.getByRole('button', { name: 'Account aanmaken' }).click();
  await page.getByText('Account succesvol aangemaakt! U kunt nu inloggen.').waitFor();

  await page.getByRole('heading', { name: 'Log in bij Scribolant' }).waitFor({ timeout: 60_000 });
  expect(await page.locator('#unlock-login-email').inputValue()).toBe('anna@example.nl');
  await page.locator('#unlock-login-password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Inloggen', exact: true }).click();
  await reachFrame(page);
  expect(await keyBytes()).toBe(32);

  await page.reload();
  await reachFrame(page);
  expect(await page.locator('#unlock-login-password').count()).toBe(0);

  await page.getByRole('button', { name: 'Uitloggen' }).click();
  await page.getByRole('heading', { name: 'Log in bij Scribolant' }).waitFor();
  expect(await page.evaluate(() => localStorage.getItem('currentUser'))).toBeNull();
});

it('encrypts planted plain records at the next start and applies the retention', { timeout: 180_000 }, async () => {
  // Signed in again for the core's key commands.
  await page.locator('#unlock-login-password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Inloggen', exact: true }).click();
  await reachFrame(page);

  const day = 86_400_000;
  await page.evaluate(
    async ({ day }) => {
      const db: IDBDatabase = await new Promise((resolve, reject) => {
        const r = indexedDB.open('scribolant-db');
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const tx = db.transaction(['sessions', 'chunks', 'audioData'], 'readwrite');
      const plant = (id: string, ageDays: number) => {
        const startTime = Date.now() - ageDays * day;
        tx.objectStore('sessions').put({
          sessionId: id,
          startTime,
          state: 'stopped',
          chunks: [],
          metadata: { name: `Overleg ${ageDays}` },
          transcript: [{ id: 's1', start: 0, end: 1, text: 'vertrouwelijk' }],
        });
        const chunkId = `${id}-chunk-0`;
        tx.objectStore('chunks').put({ chunkId, sessionId: id, startTime, endTime: startTime + 25_000, duration: 25_000, sampleRate: 16000, samples: 4 });
        tx.objectStore('audioData').put({ chunkId, sampleRate: 16000, startTime, endTime: startTime + 25_000, int16Data: new Int16Array([1, -2, 3, -4]) });
      };
      plant('session-old', 31);
      plant('session-new', 29);
      await new Promise((resolve) => (tx.oncomplete = resolve));
      db.close();
      // Records in the clear come from an older version, whose profile never
      // carries the mark that everything is sealed.
      localStorage.removeItem('idbAllSealed');
      localStorage.setItem('dataRetentionDays', '30');
    },
    { day },
  );

  await page.reload();
  await reachFrame(page);
  const stored = await page.evaluate(async () => {
    const db: IDBDatabase = await new Promise((resolve, reject) => {
      const r = indexedDB.open('scribolant-db');
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    const all = (store: string) =>
      new Promise<Record<string, unknown>[]>((resolve) => {
        const r = db.transaction(store).objectStore(store).getAll();
        r.onsuccess = () => resolve(r.result);
      });
    const shape = (r: Record<string, unknown>) =>
      Object.fromEntries(Object.entries(r).map(([k, v]) => [k, v instanceof ArrayBuffer ? 'buffer' : typeof v]));
    const out = {
      sessions: (await all('sessions')).map(shape),
      chunks: (await all('chunks')).map((c) => c.chunkId),
      audio: (await all('audioData')).map(shape),
      pending: localStorage.getItem('pendingLogDeletionHashes'),
    };
    db.close();
    return out;
  });
  expect(stored.sessions).toEqual([
    { sessionId: 'string', startTime: 'number', state: 'string', chunks: 'object', _enc: 'number', _encPayload: 'buffer' },
  ]);
  expect(stored.chunks).toEqual(['session-new-chunk-0']);
  expect(stored.audio).toEqual([
    { chunkId: 'string', sampleRate: 'number', startTime: 'number', endTime: 'number', _enc: 'number', _encInt16: 'buffer' },
  ]);
  // The list shows the kept meeting, decrypted.
  const names = await inPage<string[]>(
    page,
    `const db = await new Promise((resolve) => { const r = indexedDB.open('scribolant-db'); r.onsuccess = () => resolve(r.result); });
     const count = await new Promise((resolve) => { const r = db.transaction('sessions').objectStore('sessions').count(); r.onsuccess = () => resolve(r.result); });
     db.close();
     return [String(count), document.querySelector('#main-content').dataset.meetings];`,
  );
  expect(names).toEqual(['1', '1']);
  // The core of this build cannot delete session logs yet or does so: either
  // way the old meeting's log key is pending exactly until it confirms.
  const confirmed = await inPage<boolean>(
    page,
    `return main.invoke('delete_session_logs_by_hash', { hash: '0'.repeat(64) }).then(() => true, () => false);`,
  );
  if (confirmed) expect(stored.pending).toBeNull();
  else expect(JSON.parse(stored.pending!)).toHaveLength(1);
});
