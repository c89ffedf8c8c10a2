// @vitest-environment happy-dom
import './setupPage';

import { describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { Startup, type StartupState } from '../../src/app/startup';
import { isModelsMissing, setModelsMissing } from '../../src/models/integrity';

interface Scenario {
  storage?: Record<string, string>;
  search?: string;
  session?: boolean | 'fails';
  restored?: string | null;
  modelsNeeded?: boolean;
}

function scripted(s: Scenario) {
  for (const [k, v] of Object.entries(s.storage ?? {})) localStorage.setItem(k, v);
  fakeCore.keyStore();
  fakeCore
    .on('get_version_info', { version: '1.0.0', build_type: 'release', shell_version: 'x' })
    .on('check_persistent_session', s.restored ?? null)
    .on('check_auth_session', () => {
      if (s.session === 'fails') throw 'Interne fout bij sessiebeheer';
      return s.session ?? true;
    })
    .on('cleanup_expired_logs', { deleted: 0, failed: 0 })
    .on('find_interrupted_pipelines', []);
  if (s.modelsNeeded !== undefined)
    fakeCore.on('check_model_integrity', {
      downloadsNeeded: s.modelsNeeded ? [{ modelId: 'whisper-large-v3', reason: 'missing', filename: 'w.bin', expectedSize: 1_600_000_000 }] : [],
      obsoleteFiles: [],
      screenKind: 'repair',
      totalBytes: s.modelsNeeded ? 1_600_000_000 : 0,
    });
  const reload = vi.fn();
  const startup = new Startup({ reload, search: () => s.search ?? '', clearCaches: async () => {} });
  return { startup, reload };
}

const signedIn = { setupCompleted: 'true', currentUser: '{"email":"anna@example.nl"}', _appVersion: '1.0.0' };

describe('start-up', () => {
  it.each<[string, Scenario, StartupState, string[]]>([
    ['no setupCompleted: the wizard before anything else', { storage: { currentUser: signedIn.currentUser } }, 'setup-required', []],
    ['resetSetup=1: the wizard again', { storage: { ...signedIn, summarizationConfigCache: '{}' }, search: '?resetSetup=1' }, 'setup-required', []],
    ['no stored user', { storage: { setupCompleted: 'true' } }, 'unlock-required', ['check_persistent_session']],
    ['a stored user that is not JSON', { storage: { setupCompleted: 'true', currentUser: '{broken' } }, 'unlock-required', ['check_persistent_session']],
    ['an expired core session', { storage: signedIn, session: false }, 'unlock-required', ['check_persistent_session', 'check_auth_session']],
    ['a session check that fails', { storage: signedIn, session: 'fails' }, 'unlock-required', ['check_persistent_session', 'check_auth_session']],
    ['models needed', { storage: signedIn, modelsNeeded: true }, 'model-update-required', ['check_persistent_session', 'check_auth_session', 'check_model_integrity']],
    ['a valid session, integrity check not available', { storage: signedIn }, 'ready', ['check_persistent_session', 'check_auth_session', 'check_model_integrity', 'get_idb_encryption_key']],
    ['a restored sign-in without a stored user', { storage: { setupCompleted: 'true' }, restored: 'anna@example.nl', modelsNeeded: false }, 'ready', ['check_persistent_session', 'check_auth_session', 'check_model_integrity', 'get_idb_encryption_key']],
  ])('%s', async (_n, scenario, state, sequence) => {
    const { startup, reload } = scripted(scenario);
    await startup.start();
    expect(startup.snapshot().state).toBe(state);
    expect(reload).not.toHaveBeenCalled();
    const order = fakeCore.calls.map((c) => c.command).filter((c) => sequence.includes(c));
    expect([...new Set(order)]).toEqual(sequence);
    if (scenario.search) {
      expect(localStorage.getItem('setupCompleted')).toBeNull();
      expect(localStorage.getItem('summarizationConfigCache')).toBeNull();
    }
    if (scenario.storage?.currentUser === '{broken') expect(localStorage.getItem('currentUser')).toBeNull();
  });

  it('reloads once for a new version; the second load starts normally', async () => {
    const first = scripted({ storage: { ...signedIn, _appVersion: '0.9.0' } });
    await first.startup.start();
    expect(first.reload).toHaveBeenCalledTimes(1);
    expect(first.startup.snapshot().state).toBe('loading');
    expect(localStorage.getItem('_appVersion')).toBe('1.0.0');
    const second = new Startup({ reload: first.reload, search: () => '', clearCaches: async () => {} });
    await second.start();
    expect(first.reload).toHaveBeenCalledTimes(1);
    expect(second.snapshot().state).toBe('ready');
  });

  it('runs the start tasks once: signing out and in again skips the second retention', async () => {
    const { startup } = scripted({ storage: { ...signedIn, dataRetentionDays: '30' }, modelsNeeded: false });
    await startup.start();
    expect(startup.snapshot().state).toBe('ready');
    startup.authExpired();
    expect(startup.snapshot().state).toBe('unlock-required');
    await startup.signedIn();
    expect(startup.snapshot().state).toBe('ready');
    expect(fakeCore.called('cleanup_expired_logs')).toHaveLength(1);
    expect(fakeCore.called('find_interrupted_pipelines')).toHaveLength(1);
    // The key stayed installed: the second entry did not ask the core.
    expect(fakeCore.called('get_idb_encryption_key')).toHaveLength(1);
  });

  it('"Later" on the model screen enters with models missing; a clean re-check clears it', async () => {
    setModelsMissing(false);
    const { startup } = scripted({ storage: signedIn, modelsNeeded: true });
    await startup.start();
    expect(startup.snapshot().modelRequest).toMatchObject({ origin: 'boot', totalBytes: 1_600_000_000, key: 1 });
    await startup.modelUpdateLater();
    expect(startup.snapshot().state).toBe('ready');
    expect(isModelsMissing()).toBe(true);
    fakeCore.on('check_model_integrity', { downloadsNeeded: [], obsoleteFiles: [], screenKind: 'repair', totalBytes: 0 });
    await startup.modelsDownloadRequested();
    expect(isModelsMissing()).toBe(false);
    expect(startup.snapshot().state).toBe('ready');
  });

  it('a failed key bootstrap shows the locked dialog with its detail; the wipe enters', async () => {
    const { startup } = scripted({ storage: signedIn, modelsNeeded: false });
    fakeCore.on('get_idb_encryption_key', Buffer.alloc(31).toString('base64'));
    await startup.start();
    expect(startup.snapshot()).toMatchObject({
      state: 'idb-locked',
      locked: { reason: 'key-unprotect-failed', detail: '[idb-bootstrap] Unexpected IDB key length: 31 (expected 32)' },
    });
    fakeCore.on('delete_all_session_logs', { deleted: 0, failed: 0 });
    await startup.lockedWipeConfirmed();
    expect(startup.snapshot()).toMatchObject({ state: 'ready', locked: null });
    expect(fakeCore.called('store_idb_encryption_key')).toHaveLength(1);
  });

  it('the wizard finishing with a valid session goes through the key bootstrap to the main screen', async () => {
    const { startup } = scripted({ storage: { _appVersion: '1.0.0' } });
    await startup.start();
    expect(startup.snapshot().state).toBe('setup-required');
    localStorage.setItem('currentUser', '{"email":"anna@example.nl"}');
    await startup.setupCompleted();
    expect(startup.snapshot().state).toBe('ready');
  });
});
