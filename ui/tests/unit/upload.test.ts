// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { describe, expect, it } from 'vitest';

import { fileExtension, titleFromFileName, uploadAudioFile, type IngestDeps } from '../../src/intake/upload';
import { deleteKeys, getAll } from '../../src/storage/db';
import { getAudioChunk, getSession, getSessionChunks, saveAudioChunk, saveSessionSnapshot } from '../../src/storage/records';

interface Script {
  sampleCount?: number;
  failDecode?: string;
  failSlice?: number; // offset whose read is refused
}

function core(script: Script) {
  const calls: Array<[string, unknown, unknown?]> = [];
  const invoke = (async (command: string, args?: unknown, options?: { headers?: Record<string, string> }) => {
    if (command === 'ingest_decode_add_chunk') {
      calls.push([command, (args as Blob).size, options?.headers]);
      return null;
    }
    calls.push([command, args]);
    if (command === 'ingest_decode_finish') {
      if (script.failDecode) throw script.failDecode;
      return { sampleCount: script.sampleCount ?? 0, durationMs: ((script.sampleCount ?? 0) / 16000) * 1000 };
    }
    if (command === 'read_pcm_slice') {
      const { offsetSamples, lenSamples } = args as { offsetSamples: number; lenSamples: number };
      if (offsetSamples === script.failSlice) throw 'PCM-bereik ongeldig';
      const bytes = new Uint8Array(lenSamples * 2);
      const view = new DataView(bytes.buffer);
      for (let k = 0; k < lenSamples; k++) view.setInt16(k * 2, ((offsetSamples + k) % 65536) - 32768, true);
      return bytes.buffer;
    }
    return null;
  }) as IngestDeps['invoke'];
  const deps: IngestDeps = {
    invoke,
    saveAudioChunk,
    saveSessionSnapshot,
    discardChunks: async (ids) => {
      await deleteKeys('audioData', ids);
      await deleteKeys('chunks', ids);
    },
    now: () => 1700000000000,
  };
  return { calls, deps };
}

const file = (bytes: number, name: string) => Object.assign(new Blob([new Uint8Array(bytes)]), { name });

describe('names', () => {
  it.each([
    ['Overleg.team.MP3', 'mp3', 'Overleg.team'],
    ['opname', 'opname', 'opname'],
    ['leeg.', 'bin', 'leeg'],
    ['.wav', 'wav', '.wav'],
  ])('%j → ext %j, title %j', (name, ext, title) => {
    expect(fileExtension(name)).toBe(ext);
    expect(titleFromFileName(name)).toBe(title);
  });
});

describe('import', () => {
  it('20 MiB goes in pieces of 8, 8 and 4 MiB with 40, 80 and 100 %', async () => {
    await withKey();
    const { calls, deps } = core({ sampleCount: 16000 });
    const progress: string[] = [];
    await uploadAudioFile(file(20 * 1024 * 1024, 'Overleg.team.MP3'), 'x', (t) => progress.push(t), {}, deps);
    const MiB = 1024 * 1024;
    expect(calls.filter((c) => c[0] === 'ingest_decode_add_chunk')).toEqual(
      [8 * MiB, 8 * MiB, 4 * MiB].map((n) => ['ingest_decode_add_chunk', n, { 'ingest-id': 'session-1700000000000', ext: 'mp3' }]),
    );
    expect(progress).toEqual([
      'Bestand laden...',
      'Bestand laden... 40%',
      'Bestand laden... 80%',
      'Bestand laden... 100%',
      'Audio decoderen...',
      'Audio opslaan...',
      'Chunks opslaan... 1/1',
    ]);
  });

  it.each([
    [
      1000000,
      [
        [0, 400000, 0, 25000],
        [400000, 400000, 25000, 50000],
        [800000, 200000, 50000, 62500],
      ],
    ],
    [
      800000,
      [
        [0, 400000, 0, 25000],
        [400000, 400000, 25000, 50000],
      ],
    ],
  ])('%j samples become chunks of at most 25 s, each read once, and a stopped meeting', async (sampleCount, slices) => {
    await withKey();
    const { calls, deps } = core({ sampleCount });
    const id = await uploadAudioFile(file(100, 'a.wav'), 'Teamoverleg', () => {}, { recordedOn: '2025-03-04' }, deps);
    expect(calls.filter((c) => c[0] === 'read_pcm_slice').map((c) => c[1])).toEqual(
      slices.map(([offset, length]) => ({ ingestId: id, offsetSamples: offset, lenSamples: length })),
    );
    const chunks = await getSessionChunks(id);
    expect(chunks.map((c) => [c.chunkId, c.samples, c.startTime, c.endTime])).toEqual(
      slices.map(([, length, start, end], i) => [`${id}-chunk-${i}`, length, start, end]),
    );
    const [lastOffset] = slices.at(-1)!;
    const last = await getAudioChunk(`${id}-chunk-${slices.length - 1}`);
    expect([last!.int16Data[0], last!.int16Data[1]]).toEqual([(lastOffset % 65536) - 32768, ((lastOffset + 1) % 65536) - 32768]);
    expect(await getSession(id)).toMatchObject({
      state: 'stopped',
      totalDuration: slices.at(-1)![3],
      recordedOn: '2025-03-04',
      metadata: { name: 'Teamoverleg' },
    });
    expect(calls.at(-1)).toEqual(['ingest_cleanup', { ingestId: id }]);
  });

  it.each([
    ['a refused decode (0-byte file sends no piece)', 0, { failDecode: 'Dit audiobestand kon niet worden gelezen' }, 0],
    ['a refused second slice', 100, { sampleCount: 1000000, failSlice: 400000 }, 1],
  ])('%s: rejects, leaves no chunk, still cleans up', async (_name, bytes, script, sentPieces) => {
    await withKey();
    const { calls, deps } = core(script);
    await expect(uploadAudioFile(file(bytes, 'a.mp3'), 't', () => {}, {}, deps)).rejects.toBeTypeOf('string');
    expect(calls.filter((c) => c[0] === 'ingest_decode_add_chunk')).toHaveLength(sentPieces);
    expect(await getAll('chunks')).toEqual([]);
    expect(await getAll('audioData')).toEqual([]);
    expect(await getAll('sessions')).toEqual([]);
    expect(calls.at(-1)).toEqual(['ingest_cleanup', { ingestId: 'session-1700000000000' }]);
  });
});
