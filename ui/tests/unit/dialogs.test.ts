import { afterEach, beforeEach, expect, it, vi } from 'vitest';

// The page's dialog and opener functions, through the module's own bridge
// in a window (the shell flag set before the module loads).
let sent: { url: string; body: unknown }[] = [];
let reply = 'null';

beforeEach(() => {
  sent = [];
  vi.resetModules();
  vi.stubGlobal('__SCRIBOLANT_SHELL__', true);
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ url, body: JSON.parse(String(init.body)) });
    return new Response(reply, { status: 200, headers: { 'Content-Type': 'application/json' } });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

it.each([
  [
    'a title',
    'Titel',
    { message: 'Doorgaan?', title: 'Titel', kind: null, yesButtonLabel: null, noButtonLabel: null },
  ],
  [
    'a record',
    { title: 'Woordenlijst verwijderen', kind: 'warning' as const, okLabel: 'Verwijderen', cancelLabel: 'Annuleren' },
    { message: 'Doorgaan?', title: 'Woordenlijst verwijderen', kind: 'warning', yesButtonLabel: 'Verwijderen', noButtonLabel: 'Annuleren' },
  ],
  ['no options', undefined, { message: 'Doorgaan?', title: null, kind: null, yesButtonLabel: null, noButtonLabel: null }],
])('ask with %s', async (_name, options, args) => {
  const { ask } = await import('../../src/lib/bridge');
  reply = 'true';
  await expect(ask('Doorgaan?', options)).resolves.toBe(true);
  reply = 'false';
  await expect(ask('Doorgaan?', options)).resolves.toBe(false);
  expect(sent[0]).toEqual({ url: 'ipc://localhost/plugin%3Adialog%7Cask', body: args });
});

it('message and openUrl', async () => {
  const { message, openUrl, isInsideShell } = await import('../../src/lib/bridge');
  reply = 'null';
  await message('Export mislukt: schijf vol', { title: 'Export mislukt', kind: 'error', okLabel: 'OK' });
  await openUrl('ms-settings:sound');
  expect(sent).toEqual([
    {
      url: 'ipc://localhost/plugin%3Adialog%7Cmessage',
      body: { message: 'Export mislukt: schijf vol', title: 'Export mislukt', kind: 'error', okButtonLabel: 'OK' },
    },
    { url: 'ipc://localhost/plugin%3Aopener%7Copen_url', body: { url: 'ms-settings:sound' } },
  ]);
  expect(isInsideShell()).toBe(true);
});
