import { describe, expect, it } from 'vitest';

import type { SessionRecord } from '../../src/storage/records';
import { exportDocument, type ExportDeps } from '../../src/conversation/exportDocument';

const stored: SessionRecord = {
  sessionId: 's', startTime: 0, state: 'stopped', recordedOn: '2025-03-14',
  backendSummary: { summary: 'x' }, transcript: [{ id: '1', start: 0, end: 1, text: 'opgeslagen' }],
};

function deps(over: Partial<ExportDeps> = {}) {
  const said: string[] = [];
  const saved: unknown[] = [];
  const built: string[] = [];
  const d: ExportDeps = {
    read: async (id) => (id === 's' ? stored : undefined),
    build: {
      notulen: () => new Uint8Array([1, 2]),
      transcript: (_r, t) => {
        built.push(t.map((s) => s.text).join());
        return new Uint8Array([3]);
      },
    },
    save: async (args) => {
      saved.push(args);
      return '/home/u/out';
    },
    message: async (text, title, kind) => {
      said.push(`${kind}|${title}|${text}`);
    },
    exportDirectory: () => '  /home/u  ',
    logError: () => {},
    ...over,
  };
  return { d, said, saved, built };
}

describe('document export dispatcher', () => {
  it('saves with the file name, filter and trimmed directory, then says where', async () => {
    const { d, said, saved } = deps();
    expect(await exportDocument(d, 's', 'notulen', 'odt')).toBe('/home/u/out');
    expect(saved).toEqual([{
      suggestedName: 'Vergaderverslag_2025-03-14.odt', data: [1, 2], filterName: 'OpenDocument-tekst',
      filterExtensions: ['odt'], directory: '/home/u',
    }]);
    expect(said).toEqual(['info|Export geslaagd|Document opgeslagen:\n/home/u/out']);
  });

  it('the editing copy wins over the stored transcript; no directory when empty', async () => {
    const { d, built, saved, said } = deps({
      liveTranscript: () => ({ transcript: [{ id: '1', start: 0, end: 1, text: 'bewerkt' }] }),
      exportDirectory: () => ' ',
    });
    await exportDocument(d, 's', 'transcript', 'pdf');
    expect(built).toEqual(['bewerkt']);
    expect((saved[0] as { directory?: string }).directory).toBeUndefined();
    expect(said[0]).toBe('info|Export geslaagd|Transcript opgeslagen:\n/home/u/out');
  });

  it.each([
    ['missing meeting', 'x', 'notulen', 'docx', {}, 'error|Fout|Sessie niet gevonden.'],
    ['no minutes', 's', 'notulen', 'docx', { read: async () => ({ ...stored, backendSummary: undefined }) }, 'warning|Export niet mogelijk|Geen exporteerbare notulen gevonden.'],
    ['write failure', 's', 'notulen', 'odt', { save: async () => { throw new Error('Bestand opslaan mislukt: vol'); } }, 'error|Export mislukt|Export mislukt: Bestand opslaan mislukt: vol'],
    ['pdf failure', 's', 'transcript', 'pdf', { build: { notulen: () => new Uint8Array(), transcript: () => { throw new Error('kapot'); } } }, 'error|Export mislukt|PDF export mislukt: kapot'],
  ] as const)('%s', async (_n, id, kind, format, over, expected) => {
    const { d, said, saved } = deps(over as Partial<ExportDeps>);
    expect(await exportDocument(d, id, kind, format)).toBeNull();
    expect(said).toEqual([expected]);
    if (_n !== 'write failure') expect(saved).toEqual([]);
  });

  it('a cancelled save says nothing', async () => {
    const { d, said } = deps({ save: async () => null });
    expect(await exportDocument(d, 's', 'transcript', 'docx')).toBeNull();
    expect(said).toEqual([]);
  });
});
