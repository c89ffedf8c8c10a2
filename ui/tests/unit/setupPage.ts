// Shared set-up of the page's unit tests: the scripted core in place of the
// bridge, a fresh IndexedDB and browser storage for every test, and an empty
// key slot.
import { configure } from '@testing-library/dom';
import { IDBFactory } from 'fake-indexeddb';
import 'fake-indexeddb/auto';
import { beforeEach, vi } from 'vitest';

import { fakeCore } from './fakeCore';

// The page's waits settle in milliseconds on a quiet machine; a starved
// one (other suites and builds beside it) can take many seconds over one,
// so a wait gives up only well past that, within the test's own limit.
configure({ asyncUtilTimeout: 30_000 });

vi.mock('../../src/lib/bridge', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/lib/bridge')>();
  const { fakeCore: core } = await import('./fakeCore');
  return {
    ...real,
    invoke: (command: string, args?: Record<string, unknown>, options?: { headers?: Record<string, string> }) =>
      core.invoke(command, args, options),
    isInsideShell: () => true,
    transportSendsBlobs: () => core.sendsBlobs,
    message: (text: string, options?: unknown) => core.invoke('plugin:dialog|message', { message: text, options }),
    closeWindow: () => core.invoke('plugin:window|close'),
    ask: async (text: string, options?: string | { title?: string; kind?: string }) =>
      (await core.invoke('plugin:dialog|ask', { message: text, title: typeof options === 'string' ? options : (options?.title ?? null), kind: typeof options === 'string' ? null : (options?.kind ?? null) })) === true,
  };
});

beforeEach(async () => {
  const { closeDB } = await import('../../src/storage/db');
  const { forgetKey } = await import('../../src/storage/bootstrap');
  const { heldWrites } = await import('../../src/storage/heldAudio');
  closeDB();
  forgetKey();
  heldWrites.clear();
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
  fakeCore.reset();
});

// The core hands out a storage key and the page installs it: what a signed-in
// page has before it stores a meeting.
export async function withKey(): Promise<void> {
  const { loadAndInstallKey } = await import('../../src/storage/bootstrap');
  fakeCore.keyStore();
  await loadAndInstallKey();
}
