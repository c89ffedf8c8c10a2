// The bridge's events and raw bodies against a core whose handlers make
// them on demand (tests/shell/serve_fixture.cpp).
import { createHash } from 'node:crypto';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, inPage, launchBrowser, startCore, type Core } from './harness';

let core: Core;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  core = await startCore(join(buildDir, 'tests', 'serve_fixture'));
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(core.url);
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

it('delivers an event to listen and stops after unlisten', async () => {
  // The second listener stays, so each tick is known to have reached the
  // page before the first listener's record is read.
  const result = await inPage<{ first: unknown[]; second: unknown[]; answers: unknown[] }>(
    page,
    `const first = [];
     const second = [];
     let arrived = () => {};
     const stopFirst = await main.listen('fixture-tick', (e) => first.push(e));
     await main.listen('fixture-tick', (e) => { second.push(e.payload); arrived(); });
     const tick = async () => {
       const seen = new Promise((resolve) => (arrived = resolve));
       const answer = await main.invoke('reprobe_gpu');
       await seen;
       return answer;
     };
     const answers = [await tick()];
     stopFirst();
     answers.push(await tick());
     return { first, second, answers };`,
  );
  expect(result.answers).toEqual([1, 2]);
  expect(result.second).toEqual([{ n: 1 }, { n: 2 }]);
  expect(result.first).toEqual([{ event: 'fixture-tick', id: 1, payload: { n: 1 } }]);
});

it('carries a raw body with its headers', async () => {
  const bytes = Array.from({ length: 70_000 }, (_, i) => (i * 7) % 256);
  const sha = createHash('sha256').update(Buffer.from(bytes)).digest('hex');
  const echo = await inPage(
    page,
    `return main.invoke('write_pipeline_wav', new Uint8Array(arg.bytes),
                        { headers: { 'session-id': 'meeting-1', sha256: arg.sha } });`,
    { bytes, sha },
  );
  expect(echo).toEqual({ size: 70_000, bodySha256: sha, sessionId: 'meeting-1', sha256: sha });
});

it('answers the native dialogs and the opener through the shell built-ins', async () => {
  const result = await inPage(
    page,
    `const refused = await main.openUrl('mailto:info@scribolant.nl').then(() => 'opened', (e) => main.errorText(e));
     return {
       yes: await main.ask('Doorgaan met laptopmicrofoon?', { title: 'ja', kind: 'warning' }),
       no: await main.ask('Notulen opnieuw genereren', 'nee'),
       message: (await main.message('Export mislukt', { title: 'Export mislukt', kind: 'error' })) ?? null,
       opened: (await main.openUrl('https://scribolant.nl/download')) ?? null,
       refused,
     };`,
  );
  expect(result).toEqual({ yes: true, no: false, message: null, opened: null, refused: 'Dit adres mag niet worden geopend' });
});
