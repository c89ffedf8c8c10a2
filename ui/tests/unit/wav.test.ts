// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { createHash } from 'node:crypto';

import { beforeEach, describe, expect, it, vi } from 'vitest';

import { soxWav } from '../browser/audioFiles';
import { fakeCore } from './fakeCore';
import { BATCH_BYTES, digestInWorker, MAX_IN_FLIGHT, WavCollector, type DigestReply, type DigestRequest, type DigestWorker } from '../../src/audio/wavDigest';
import type { PiecedBody } from '../../src/lib/bridge';
import { logger } from '../../src/lib/logger';
import { saveAudioChunk } from '../../src/storage/records';
import { EXPORT_DEFAULT_PATH_KEY } from '../../src/settings/exportFolder';
import { removeKey, writeKey } from '../../src/ui/localStore';
import {
  buildSessionWav,
  exportSessionWav,
  HANDOFF_PIECE_BYTES,
  handOffSessionWav,
  PIECE_BYTES,
  wavExportFileName,
  WavExportCancelledError,
} from '../../src/audio/wav';

// Samples made from their index, so every chunk differs.
function samples(count: number, seed: number): Int16Array {
  const out = new Int16Array(count);
  for (let i = 0; i < count; i++) out[i] = ((i * 7919 + seed * 104729) % 65536) - 32768;
  return out;
}

async function seed(id: string, lengths: number[], gapsMs: number[] = []): Promise<Int16Array[]> {
  const made: Int16Array[] = [];
  let t = Date.UTC(2025, 2, 4, 9);
  for (let i = 0; i < lengths.length; i++) {
    const data = samples(lengths[i], i);
    made.push(data);
    const end = t + (lengths[i] / 16000) * 1000;
    await saveAudioChunk({ chunkId: `${id}-chunk-${i}`, sampleRate: 16000, startTime: t, endTime: end, int16Data: data });
    t = end + (gapsMs[i] ?? 0);
  }
  return made;
}

async function bytesOf(blob: Blob): Promise<Buffer> {
  return Buffer.from(await blob.arrayBuffer());
}

// A raw body as the core gets it: a Blob's bytes, or the pieces in order.
async function bodyOf(body: Blob | PiecedBody): Promise<Buffer> {
  if (body instanceof Blob) return bytesOf(body);
  const pieces: Buffer[] = [];
  for await (const piece of body.pieces) {
    if (pieces.length > 0) expect(pieces.at(-1)!.length).toBe(HANDOFF_PIECE_BYTES);
    pieces.push(Buffer.from(piece));
  }
  const joined = Buffer.concat(pieces);
  expect(joined.length).toBe(body.size);
  return joined;
}

beforeEach(async () => {
  await withKey();
});

describe('the meeting WAV', () => {
  it('is byte for byte the WAV sox makes of the samples, with a gap warning for 800 ms between chunks', async () => {
    const warn = vi.spyOn(logger, 'warn');
    const parts = await seed('m', [4000, 3999, 100], [800, 300]);
    const wav = await bytesOf(await buildSessionWav('m'));
    expect(wav.equals(soxWav(parts))).toBe(true);
    expect(warn.mock.calls.filter((c) => c[1] === 'Gap detected between chunks')).toEqual([
      ['AudioPlayback', 'Gap detected between chunks', { from: '0', to: '1', gapMs: 800 }],
    ]);
  });

  // The core's side of a hand-off: it takes the body as it comes (a piece
  // source that fails fails the command) and checks the digest given with
  // the call or after the body; each body taken is kept with its digest.
  function coreTakesWav(path: string, before: (call: number) => Promise<void> = async () => {}) {
    const taken: { body: Buffer; sha256: string; after: boolean }[] = [];
    let calls = 0;
    fakeCore.on('write_pipeline_wav', async (args: Record<string, unknown>, headers?: Record<string, string>) => {
      await before(++calls);
      const pieced = args as unknown as Blob | PiecedBody;
      let body: Buffer;
      try {
        body = await bodyOf(pieced);
      } catch {
        throw 'De WAV is niet volledig ontvangen';
      }
      const after = !(pieced instanceof Blob) && pieced.trailers !== undefined;
      const sha256 = headers?.sha256 ?? (pieced instanceof Blob ? undefined : pieced.trailers?.values().sha256) ?? '';
      taken.push({ body, sha256, after });
      if (createHash('sha256').update(body).digest('hex') !== sha256) throw '[write_pipeline_wav] SHA-256 MISMATCH!';
      return path;
    });
    return taken;
  }

  // The browser gets one Blob with its digest; the window gets pieces made
  // as they are sent from one read of the records, the digest after them,
  // and reads the records twice only when they differ from the chunk list.
  it.each([
    ['every chunk present', 'browser', [], 44 + 16005 * 2, [false]],
    ['a chunk whose audio is missing', 'browser', ['m-chunk-1'], 44 + 16000 * 2, [false]],
    ['every chunk present', 'window', [], 44 + 16005 * 2, [true]],
    ['a chunk whose audio is missing', 'window', ['m-chunk-1'], 44 + 16000 * 2, [false]],
    ['the last chunk whose audio is missing', 'window', ['m-chunk-2'], 44 + (HANDOFF_PIECE_BYTES / 2) * 2, [false]],
    ['more than a piece', 'window', [], 44 + (HANDOFF_PIECE_BYTES / 2 + 3) * 2, [true]],
    ['exactly two pieces', 'window', [], 2 * HANDOFF_PIECE_BYTES, [true]],
  ])('hands the WAV to the core with its SHA-256 and the meeting id: %s, through the %s', async (name, transport, lost, size, digestAfter) => {
    const lengths: Record<string, number[]> = {
      'more than a piece': [HANDOFF_PIECE_BYTES / 4, HANDOFF_PIECE_BYTES / 4, 3],
      'the last chunk whose audio is missing': [HANDOFF_PIECE_BYTES / 4, HANDOFF_PIECE_BYTES / 4, 3],
      'exactly two pieces': [HANDOFF_PIECE_BYTES / 2, HANDOFF_PIECE_BYTES / 2 - 22],
    };
    const parts = await seed('m', lengths[name] ?? [16000, 5]);
    const { del } = await import('../../src/storage/db');
    for (const id of lost) await del('audioData', id);
    fakeCore.sendsBlobs = transport === 'browser';
    const taken = coreTakesWav('/tmp/pipeline/m.wav');
    expect(await handOffSessionWav('m')).toBe('/tmp/pipeline/m.wav');
    expect(taken.map((t) => t.after)).toEqual(digestAfter);
    const calls = fakeCore.calls.filter((c) => c.command === 'write_pipeline_wav');
    // A window whose records differ tried the promised WAV first.
    expect(calls).toHaveLength(transport === 'window' && lost.length > 0 ? 2 : 1);
    const last = calls.at(-1)!;
    expect(last.headers).toEqual(digestAfter[0] ? { 'session-id': 'm' } : { 'session-id': 'm', sha256: taken[0].sha256 });
    const { body } = taken[0];
    expect(body.length).toBe(size);
    const kept = parts.filter((_p, i) => !lost.includes(`m-chunk-${i}`));
    expect(body.equals(soxWav(kept))).toBe(true);
  });

  it('a chunk that cannot be read again while its pieces are sent keeps its length, so the digest refuses the body', async () => {
    await seed('m', [16000, 5, 7]);
    const { del } = await import('../../src/storage/db');
    // The records differ from the chunk list, so the window reads them
    // twice; between the two reads another chunk goes.
    await del('audioData', 'm-chunk-2');
    const taken = coreTakesWav('/tmp/pipeline/m.wav', async (call) => {
      if (call === 2) await del('audioData', 'm-chunk-0');
    });
    await expect(handOffSessionWav('m')).rejects.toBe('[write_pipeline_wav] SHA-256 MISMATCH!');
    expect(taken).toHaveLength(1);
    expect(taken[0].body.length).toBe(44 + 16005 * 2);
  });

  it.each([
    ['no chunks', [], 'No audio chunks found for session'],
    ['only missing audio', [10], 'No PCM data could be loaded'],
  ])('%s fails', async (_name, lengths, text) => {
    await seed('m', lengths);
    if (lengths.length > 0) {
      const { del } = await import('../../src/storage/db');
      await del('audioData', 'm-chunk-0');
    }
    await expect(buildSessionWav('m')).rejects.toThrow(text);
  });
});

describe('the WAV digest', () => {
  function pieces(sizes: number[]): Uint8Array[] {
    return sizes.map((size, p) => Uint8Array.from({ length: size }, (_, i) => (i * 31 + p * 7) & 255));
  }

  // A worker that runs the collector a turn later, as a real one would; it
  // fails at the request given.
  type FakeWorker = DigestWorker & { posted: number; mostOutstanding: number };
  function fakeWorker(failAt = -1): FakeWorker {
    const collector = new WavCollector();
    let outstanding = 0;
    const worker = {
      posted: 0,
      mostOutstanding: 0,
      onmessage: null as ((event: MessageEvent<DigestReply>) => void) | null,
      onerror: null as ((event: ErrorEvent) => void) | null,
      terminate: () => {},
      postMessage(request: DigestRequest) {
        const at = worker.posted++;
        if (request.kind === 'add') worker.mostOutstanding = Math.max(worker.mostOutstanding, ++outstanding);
        setTimeout(() => {
          const reply = (data: DigestReply) => worker.onmessage?.({ data } as MessageEvent<DigestReply>);
          if (at === failAt) return worker.onerror?.({ message: 'kapot' } as ErrorEvent);
          if (request.kind === 'hashOnly') collector.hashOnly(request.bytes);
          else if (request.kind === 'add') {
            collector.add(request.bytes);
            outstanding--;
            reply({ kind: 'taken' });
          } else reply({ kind: 'done', result: collector.finish() });
        }, 0);
      },
    };
    return worker as FakeWorker;
  }

  it.each([
    ['one small piece', [5]],
    ['a batch less one byte, then one', [BATCH_BYTES - 1, 1, 3]],
    ['pieces across two batches', [BATCH_BYTES / 2, BATCH_BYTES / 2 + 7, BATCH_BYTES - 9, 11]],
  ])('digest and bytes hold every piece in order, in place and through a worker: %s', async (_name, sizes) => {
    const header = Uint8Array.of(1, 2, 3, 4);
    const all = pieces(sizes);
    const expected = createHash('sha256').update(header);
    for (const piece of all) expected.update(piece);
    const digest = expected.digest('hex');
    const body = Buffer.concat(all);

    const inPlace = new WavCollector();
    inPlace.hashOnly(header);
    for (const piece of pieces(sizes)) inPlace.add(piece);
    const direct = inPlace.finish();
    expect(direct.digest).toBe(digest);
    expect((await bytesOf(direct.data)).equals(body)).toBe(true);

    const viaWorker = digestInWorker(fakeWorker());
    viaWorker.hashOnly(header);
    for (const piece of pieces(sizes)) await viaWorker.add(piece);
    const result = await viaWorker.finish();
    expect(result.digest).toBe(digest);
    expect((await bytesOf(result.data)).equals(body)).toBe(true);
  });

  it('waits for room rather than piling pieces up in the worker', async () => {
    const worker = fakeWorker();
    const digest = digestInWorker(worker);
    const all = pieces(Array(20).fill(10));
    for (const piece of pieces(Array(20).fill(10))) await digest.add(piece);
    expect((await digest.finish()).digest).toBe(createHash('sha256').update(Buffer.concat(all)).digest('hex'));
    expect(worker.mostOutstanding).toBeLessThanOrEqual(MAX_IN_FLIGHT);
  });

  it.each([
    ['while pieces go in', 2],
    ['at the end', 8],
  ])('a worker that fails %s fails the digest instead of leaving it waiting', async (_name, failAt) => {
    const digest = digestInWorker(fakeWorker(failAt));
    const run = async () => {
      for (const piece of pieces([1, 2, 3, 4, 5, 6, 7, 8])) await digest.add(piece);
      return digest.finish();
    };
    await expect(run()).rejects.toThrow('kapot');
  });
});

describe('WAV export', () => {
  function scriptedExport(cancelAt?: (seq: number) => boolean) {
    const pieces: Uint8Array[] = [];
    let cancelled = false;
    fakeCore
      .on('export_wav_start', () => ({ exportId: 7, path: '/tmp/x.wav' }))
      .on('export_wav_append', (body, headers) => {
        expect(headers).toEqual({ 'export-id': '7', seq: String(pieces.length) });
        pieces.push(new Uint8Array(body as unknown as Uint8Array));
        if (cancelAt?.(pieces.length)) cancelled = true;
        return null;
      })
      .on('export_wav_finish', () => '/home/u/opname.wav')
      .on('export_wav_cancel', () => null);
    return { pieces, isCancelled: () => cancelled };
  }

  it('a size of exactly two pieces sends two full pieces and no empty one', async () => {
    // Lengths in samples of two bytes: 2 × PIECE_BYTES bytes in all.
    await seed('m', [PIECE_BYTES / 4, PIECE_BYTES / 8, PIECE_BYTES / 8, PIECE_BYTES / 2]);
    const { pieces } = scriptedExport();
    const progress: string[] = [];
    const path = await exportSessionWav('m', 'opname.wav', {
      onProgress: (p) => progress.push(`${p.phase} ${p.percent}`),
      repaint: async () => {},
    });
    expect(path).toBe('/home/u/opname.wav');
    expect(pieces.map((p) => p.byteLength)).toEqual([PIECE_BYTES, PIECE_BYTES]);
    expect(fakeCore.called('export_wav_start')).toEqual([{ defaultFilename: 'opname.wav', expectedBytes: 2 * PIECE_BYTES, directory: null }]);
    expect(fakeCore.called('export_wav_finish')).toEqual([{ exportId: 7, appendCount: 2, sampleRate: 16000 }]);
    expect(progress).toEqual(['streaming 25', 'streaming 50', 'streaming 75', 'streaming 100', 'finishing 100']);
    expect(fakeCore.called('export_wav_cancel')).toEqual([]);
  });

  it('a cancel during streaming fails with the cancel error and discards the core file', async () => {
    await seed('m', [PIECE_BYTES / 2, PIECE_BYTES / 2, PIECE_BYTES / 2, PIECE_BYTES / 2]);
    const { isCancelled } = scriptedExport((n) => n === 1);
    await expect(exportSessionWav('m', 'opname.wav', { isCancelled, repaint: async () => {} })).rejects.toBeInstanceOf(WavExportCancelledError);
    expect(fakeCore.called('export_wav_cancel')).toEqual([{ exportId: 7 }]);
    expect(fakeCore.called('export_wav_finish')).toEqual([]);
  });

  it('a refused piece ends the export with the core text and cancels it; a dialog cancel returns null', async () => {
    await seed('m', [100]);
    scriptedExport();
    fakeCore.fail('export_wav_append', 'Onverwacht volgnummer');
    await expect(exportSessionWav('m', 'opname.wav', { repaint: async () => {} })).rejects.toBe('Onverwacht volgnummer');
    expect(fakeCore.called('export_wav_cancel')).toEqual([{ exportId: 7 }]);
    fakeCore.on('export_wav_start', null);
    expect(await exportSessionWav('m', 'opname.wav')).toBeNull();
  });

  it('the save dialog opens in the export folder the user chose', async () => {
    await seed('m', [100]);
    scriptedExport();
    writeKey(EXPORT_DEFAULT_PATH_KEY, ' /home/u/Notulen ');
    try {
      await exportSessionWav('m', 'opname.wav', { repaint: async () => {} });
    } finally {
      removeKey(EXPORT_DEFAULT_PATH_KEY);
    }
    expect(fakeCore.called('export_wav_start')).toEqual([{ defaultFilename: 'opname.wav', expectedBytes: 200, directory: '/home/u/Notulen' }]);
  });

  it.each([
    ['Overleg  team/ÉÉN!', '2025-03-04', 'Overleg_teamÉÉN_2025-03-04.wav'],
    ['', '2025-03-04', 'opname_2025-03-04.wav'],
    [undefined, '2024-12-31', 'opname_2024-12-31.wav'],
  ])('file name of %s', (name, day, expected) => {
    expect(wavExportFileName(name, day)).toBe(expected);
  });
});
