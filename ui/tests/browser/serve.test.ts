// The page against the real core: `scribolant --serve`.
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';

import { buildDir, inPage, launchBrowser, startCore, watchPolicyViolations, type Core } from './harness';

let core: Core;
let browser: Browser;
let page: Page;
let violations: string[];
let policy: string | undefined;

beforeAll(async () => {
  core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
  browser = await launchBrowser();
  page = await browser.newPage();
  violations = await watchPolicyViolations(page);
  const response = await page.goto(core.url);
  policy = response?.headers()['content-security-policy'];
  // Warnings are forwarded once the lazily loaded log facility is attached.
  await inPage(page, 'await main.logForwarding;');
});

afterAll(async () => {
  await browser?.close();
  await core?.stop();
});

// Calls one of the page's functions; the outcome as {value} or {error}.
function call(fn: string, ...args: unknown[]) {
  return inPage(
    page,
    `try { return { value: await main[arg.fn](...arg.args) }; }
     catch (error) { return { error: main.errorText(error) }; }`,
    { fn, args },
  );
}

describe('scribolant --serve', () => {
  it('serves the entry page under the policy, with a nonce and the script hashes', async () => {
    expect(policy).toMatch(
      /^default-src 'self'; connect-src 'self' ipc: http:\/\/ipc\.localhost; img-src 'self' blob: data:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval' 'nonce-[A-Za-z0-9+/=]+'( 'sha256-[A-Za-z0-9+/]{43}=')+; worker-src 'self' blob:$/,
    );
    const nonce = /'nonce-([^']+)'/.exec(policy!)![1];
    expect(await inPage(page, `return document.querySelector('script[type="module"]').nonce;`)).toBe(nonce);
    // The script ran: the splash has made way for the first screen.
    await page.waitForFunction(() => !document.getElementById('splash') && document.getElementById('root')!.childElementCount > 0);
    expect(violations).toEqual([]);
  });

  it('serves the entry page for a path that names no file', async () => {
    const other = await browser.newPage();
    const response = await other.goto(`${core.origin}/help/start`);
    expect(response?.status()).toBe(200);
    expect(response?.headers()['content-type']).toBe('text/html; charset=utf-8');
    await other.waitForFunction(() => !document.getElementById('splash') && document.getElementById('root')!.childElementCount > 0);
    await other.close();
  });

  it('refuses a page with a foreign token: commands and the event stream', async () => {
    const other = await browser.newPage();
    await other.goto(`${core.origin}/#token=${'0'.repeat(64)}`);
    const outcome = await inPage(
      other,
      `const settle = (p) => p.then((value) => ({ value }), (error) => ({ error: main.errorText(error) }));
       return { call: await settle(main.invoke('get_version_info')), events: await settle(main.listen('e', () => {})) };`,
    );
    expect(outcome).toEqual({
      call: { error: 'HTTP 401: Unauthorized' },
      events: { error: 'Gebeurtenissen van Scribolant zijn niet bereikbaar' },
    });
    await other.close();
  });

  it('lets the service worker of an earlier version remove itself and every cache', async () => {
    const context = await browser.newContext();
    const other = await context.newPage();
    await other.goto(core.url);
    // The page's own start-up clears workers and caches too; plant the old
    // state once it is past that.
    await other.waitForFunction(() => !document.body.textContent!.includes('Scribolant wordt geladen'));
    await inPage(other, `const cache = await caches.open('scribolant-precache-v1'); await cache.put('/old.js', new Response('stale'));`);
    const reloaded = other.waitForEvent('load');
    // What a profile of an earlier version finds when it checks its worker.
    await inPage(other, `navigator.serviceWorker.register('/sw.js'); return null;`);
    await reloaded;
    await other.waitForFunction(
      `Promise.all([navigator.serviceWorker.getRegistrations(), caches.keys()])
         .then(([registrations, keys]) => registrations.length === 0 && keys.length === 0)`,
    );
    await context.close();
  });

  it('shows the splash with scripts blocked', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false });
    const other = await context.newPage();
    await other.goto(core.url);
    await expect(other.locator('#splash').textContent()).resolves.toContain('Scribolant wordt geladen…');
    await context.close();
  });

  it('resolves the design tokens, and drops animation time under reduced motion', async () => {
    // Values as the minified style sheet writes them (".15s").
    const tokens = `const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(arg.map((name) => [name, style.getPropertyValue(name).trim()]));`;
    const names = ['--primary-600', '--text-link', '--surface-subtle', '--speaker-10', '--duration-normal', '--duration-deliberate'];
    expect(await inPage(page, tokens, names)).toEqual({
      '--primary-600': '#1e807a',
      '--text-link': '#1e807a',
      '--surface-subtle': '#f4f4f8',
      '--speaker-10': '#3d3d56',
      '--duration-normal': '.15s',
      '--duration-deliberate': '.22s',
    });
    const context = await browser.newContext({ reducedMotion: 'reduce' });
    const other = await context.newPage();
    await other.goto(core.url);
    expect(await inPage(other, tokens, ['--duration-normal', '--duration-deliberate'])).toEqual({
      '--duration-normal': '0ms',
      '--duration-deliberate': '0ms',
    });
    await context.close();
  });

  it('answers get_version_info and check_auth_session', async () => {
    const version = (await call('invoke', 'get_version_info')) as { value: Record<string, unknown> };
    expect(version.value).toMatchObject({ version: '1.0.0', build_type: 'release' });
    expect(await call('invoke', 'check_auth_session')).toEqual({ value: false });
    expect(await call('isInsideShell')).toEqual({ value: true });
  });

  it('rejects an unknown command with the router text', async () => {
    expect(await call('invoke', 'no_such_command')).toEqual({ error: 'Command no_such_command not found' });
  });

  it('refuses dialogs and the opener without a window, and addresses outside the scope first', async () => {
    expect(await call('ask', 'Doorgaan?', 'Titel')).toEqual({
      error: 'Dit is niet beschikbaar zonder venster van Scribolant',
    });
    expect(await call('openUrl', 'https://example.com/')).toEqual({ error: 'Dit adres mag niet worden geopend' });
  });

  it("puts a page warning into the core's log without its data", async () => {
    await inPage(page, `main.logger.warn('BrowserTest', 'Warned from the page', { sessionId: 'meeting-content-7f3a' });`);
    const line = await core.waitForLine((l) => l.includes('[BrowserTest] Warned from the page'));
    expect(line).toMatch(/^\[Page\] warning: \[BrowserTest\] Warned from the page( \(at .+\))?$/);
    const log = [...core.out, ...core.err].join('\n');
    expect(log).not.toContain('meeting-content-7f3a');
    expect(log).not.toContain(core.token);
  });
});
