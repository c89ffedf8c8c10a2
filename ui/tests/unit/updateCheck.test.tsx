// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { fakeCore } from './fakeCore';
import { StartupUpdateNotice } from '../../src/update/StartupUpdateDialog';
import { UpdateCheckSection } from '../../src/update/UpdateCheckSection';
import {
  DEFAULT_ANNOUNCEMENT,
  checkForUpdate,
  normaliseOutcome,
  parseAnnouncement,
  UpdateCheckStore,
} from '../../src/update/updateCheck';

afterEach(cleanup);

const AVAILABLE = { status: 'update-available', current: '1.0.0', announced: '1.1.0', text: 'Sneller\n- Nieuw scherm' };

describe('update outcome', () => {
  it('keeps well-formed answers and turns everything else into a failure', () => {
    const cases: [unknown, unknown][] = [
      [AVAILABLE, AVAILABLE],
      [{ ...AVAILABLE, text: null }, { ...AVAILABLE, text: null }],
      [{ ...AVAILABLE, text: 5 }, { status: 'failed' }],
      [{ ...AVAILABLE, announced: 11 }, { status: 'failed' }],
      [{ status: 'update-available', current: '1.0.0', announced: '1.1.0' }, { status: 'failed' }],
      [{ status: 'up-to-date', current: '1.0.0' }, { status: 'up-to-date', current: '1.0.0' }],
      [{ status: 'up-to-date' }, { status: 'failed' }],
      [{ status: 'skipped', current: '1.0.0' }, { status: 'skipped' }],
      [{ status: 'failed', current: '1.0.0' }, { status: 'failed' }],
      [{ status: 'later' }, { status: 'failed' }],
      [null, { status: 'failed' }],
      ['up-to-date', { status: 'failed' }],
      [[AVAILABLE], { status: 'failed' }],
    ];
    for (const [answer, outcome] of cases) expect(normaliseOutcome(answer), JSON.stringify(answer)).toEqual(outcome);
  });

  it('sends the trigger of each kind and turns a rejection into a failure', async () => {
    fakeCore.on('check_for_update', { status: 'up-to-date', current: '1.0.0' });
    await checkForUpdate('startup', true);
    await checkForUpdate('manual');
    expect(fakeCore.called('check_for_update')).toEqual([
      { trigger: { kind: 'startup', enabled: true } },
      { trigger: { kind: 'manual' } },
    ]);
    fakeCore.fail('check_for_update', 'Niet geauthenticeerd — ontgrendel de app eerst');
    expect(await checkForUpdate('manual')).toEqual({ status: 'failed' });
  });
});

describe('announcement text', () => {
  it('splits paragraphs and lists', () => {
    const cases: [string | null, unknown][] = [
      [
        'Sneller opstarten\n- Nieuw scherm\n-\n- Betere export',
        [
          { kind: 'paragraph', text: 'Sneller opstarten' },
          { kind: 'list', items: ['Nieuw scherm', 'Betere export'] },
        ],
      ],
      ['- a\n\n- b', [{ kind: 'list', items: ['a'] }, { kind: 'list', items: ['b'] }]],
      ['  - a \n tekst \n-b', [{ kind: 'list', items: ['a'] }, { kind: 'paragraph', text: 'tekst' }, { kind: 'list', items: ['b'] }]],
      ['', [{ kind: 'paragraph', text: DEFAULT_ANNOUNCEMENT }]],
      [null, [{ kind: 'paragraph', text: DEFAULT_ANNOUNCEMENT }]],
      ['-\n  \n-', [{ kind: 'paragraph', text: DEFAULT_ANNOUNCEMENT }]],
    ];
    for (const [text, blocks] of cases) expect(parseAnnouncement(text), String(text)).toEqual(blocks);
  });
});

describe('update-check store', () => {
  it('checks at start-up once per page life, and not at all when switched off', async () => {
    const calls: string[] = [];
    const check = async (kind: 'startup' | 'manual') => {
      calls.push(kind);
      return normaliseOutcome(AVAILABLE);
    };
    const store = new UpdateCheckStore(check);
    await store.runStartupUpdateCheck();
    await store.runStartupUpdateCheck();
    expect(calls).toEqual(['startup']);
    expect(store.snapshot().startupOutcome?.status).toBe('update-available');

    localStorage.setItem('updateCheckEnabled', 'false');
    const off = new UpdateCheckStore(check);
    await off.runStartupUpdateCheck();
    expect(calls).toEqual(['startup']);
    expect(off.snapshot().startupOutcome).toBeNull();
  });

  it('runs one manual check at a time and sets phase and outcome together', async () => {
    let finish: (outcome: ReturnType<typeof normaliseOutcome>) => void = () => {};
    let calls = 0;
    const store = new UpdateCheckStore(() => {
      calls++;
      return new Promise((resolve) => (finish = resolve));
    });
    const seen: string[] = [];
    store.subscribe(() => seen.push(`${store.snapshot().manualPhase}:${store.snapshot().manualOutcome?.status ?? '-'}`));
    const first = store.runManualUpdateCheck();
    void store.runManualUpdateCheck();
    finish({ status: 'failed' });
    await first;
    expect(calls).toBe(1);
    expect(seen).toEqual(['checking:-', 'done:failed']);
  });
});

describe('start-up dialog and version section', () => {
  it('shows the announced version once; "Later" dismisses it for the page life, the section keeps the block', async () => {
    const store = new UpdateCheckStore(async () => normaliseOutcome(AVAILABLE));
    await store.runStartupUpdateCheck();
    const { rerender } = render(<StartupUpdateNotice deferred={true} store={store} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<StartupUpdateNotice deferred={false} store={store} />);
    const dialog = screen.getByRole('dialog', { name: 'Nieuwe versie beschikbaar' });
    expect(dialog.textContent).toContain('Scribolant 1.1.0 is beschikbaar. U gebruikt versie 1.0.0.');
    expect(dialog.querySelector('ul')!.textContent).toBe('Nieuw scherm');
    fireEvent.click(screen.getByText('Later'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(store.snapshot().startupDialogDismissed).toBe(true);
    cleanup();

    render(<UpdateCheckSection info={null} store={store} />);
    expect(document.getElementById('settings-update-title')!.textContent).toBe('Nieuwe versie beschikbaar');
    expect(screen.getByText('Scribolant …')).toBeTruthy();
  });

  it('a manual outcome takes precedence: failed hides the block with the warning, up-to-date names the version', async () => {
    let answer: unknown = AVAILABLE;
    const store = new UpdateCheckStore(async () => normaliseOutcome(answer));
    await store.runStartupUpdateCheck();
    render(<UpdateCheckSection info={{ version: '1.0.0', buildType: 'release', shellVersion: '2.40.5' }} store={store} />);
    expect(document.getElementById('settings-update-title')).toBeTruthy();
    answer = { status: 'failed', current: '1.0.0' };
    await act(async () => fireEvent.click(screen.getByText('Controleren op nieuwe versie')));
    await waitFor(() =>
      expect(screen.getByRole('status').textContent).toBe(
        'Controleren is niet gelukt. Controleer uw internetverbinding en probeer het later opnieuw.',
      ),
    );
    expect(document.getElementById('settings-update-title')).toBeNull();
    answer = { status: 'up-to-date', current: '1.0.0' };
    await act(async () => fireEvent.click(screen.getByText('Controleren op nieuwe versie')));
    await waitFor(() =>
      expect(screen.getByRole('status').textContent).toBe('Er is geen nieuwe versie beschikbaar. U gebruikt versie 1.0.0.'),
    );
  });

  it('writes the start-up switch at once and shows the details from the fifth click', async () => {
    const store = new UpdateCheckStore(async () => ({ status: 'failed' }));
    render(<UpdateCheckSection info={{ version: '1.0.0', buildType: 'internal-test', shellVersion: '2.40.5' }} store={store} />);
    const box = screen.getByLabelText('Bij het starten controleren op een nieuwe versie') as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    expect(localStorage.getItem('updateCheckEnabled')).toBe('false');
    fireEvent.click(box);
    expect(localStorage.getItem('updateCheckEnabled')).toBe('true');
    const line = screen.getByText('Scribolant 1.0.0');
    for (let k = 0; k < 4; k++) fireEvent.click(line);
    expect(screen.queryByText('Kopieer versie-info')).toBeNull();
    fireEvent.click(line);
    expect(screen.getByText('Build: Internal Test Build')).toBeTruthy();
    expect(screen.getByText('WebKitGTK 2.40.5')).toBeTruthy();
  });
});
