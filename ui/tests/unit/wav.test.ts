// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { createHash } from 'node:crypto';

import { beforeEach, describe, expect, it, vi } from 'vitest';

import { soxWav } from '../browser/audioFiles';
import { fakeCore } from './fakeCore';
import { logger } from '../../src/lib/logger';
import { saveAudioChunk } from '../../src/storage/records';
import {
  buildSessionWav,
  exportSessionWav,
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

  it.each([
    ['every chunk present', [], 44 + 16005 * 2],
    ['a chunk whose audio is missing', ['m-chunk-1'], 44 + 16000 * 2],
  ])('hands the WAV to the core with its SHA-256 and the meeting id: %s', async (_name, lost, size) => {
    await seed('m', [16000, 5]);
    const { del } = await import('../../src/storage/db');
    for (const id of lost) await del('audioData', id);
    fakeCore.on('write_pipeline_wav', () => '/tmp/pipeline/m.wav');
    expect(await handOffSessionWav('m')).toBe('/tmp/pipeline/m.wav');
    const [call] = fakeCore.calls.filter((c) => c.command === 'write_pipeline_wav');
    const body = await bytesOf(call.args as unknown as Blob);
    expect(call.headers).toEqual({ 'session-id': 'm', sha256: createHash('sha256').update(body).digest('hex') });
    expect(body.length).toBe(size);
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
    expect(fakeCore.called('export_wav_start')).toEqual([{ defaultFilename: 'opname.wav', expectedBytes: 2 * PIECE_BYTES }]);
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

  it.each([
    ['Overleg  team/ÉÉN!', '2025-03-04', 'Overleg_teamÉÉN_2025-03-04.wav'],
    ['', '2025-03-04', 'opname_2025-03-04.wav'],
    [undefined, '2024-12-31', 'opname_2024-12-31.wav'],
  ])('file name of %s', (name, day, expected) => {
    expect(wavExportFileName(name, day)).toBe(expected);
  });
});
