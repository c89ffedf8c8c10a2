// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { describe, expect, it } from 'vitest';

import {
  DECODE_NO_ROOM,
  DECODE_TOO_LONG,
  STORE_FULL_TEXT,
  dutchSize,
  fileExtension,
  noRoomLeftText,
  noRoomText,
  samplesFitting,
  storedBytesFor,
  titleFromFileName,
  uploadAudioFile,
  wavDecodedSamples,
  type IngestDeps,
} from '../../src/intake/upload';
import { deleteKeys, getAll } from '../../src/storage/db';
import { getAudioChunk, getSession, getSessionChunks, saveAudioChunk, saveSessionSnapshot } from '../../src/storage/records';

interface Script {
  sampleCount?: number;
  room?: number | null; // what the store says it may still take
  refuseStore?: number; // the slice whose write the store refuses as full
  failDecode?: string;
  failSlice?: number; // offset whose read is refused
}

function core(script: Script) {
  const calls: Array<[string, unknown, unknown?]> = [];
  const invoke = (async (command: string, args?: unknown, options?: { headers?: Record<string, string> }) => {
    if (command === 'ingest_decode_add_chunk') {
      calls.push([command, args instanceof Blob ? args.size : (args as ArrayBuffer).byteLength, options?.headers]);
      return null;
    }
    calls.push([command, args]);
    if (command === 'ingest_decode_finish') {
      if (script.failDecode) throw script.failDecode;
      // As the core: a decode stops once past the samples it was told fit.
      const { maxSamples } = args as { maxSamples?: number };
      if (maxSamples !== undefined && (script.sampleCount ?? 0) > maxSamples) throw DECODE_NO_ROOM;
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
    saveAudioChunk: async (chunk) => {
      if (script.refuseStore !== undefined && chunk.chunkId.endsWith(`-chunk-${script.refuseStore}`))
        throw new DOMException('Failed to PutOrAdd in database because not enough space for domain', 'QuotaExceededError');
      await saveAudioChunk(chunk);
    },
    saveSessionSnapshot,
    storageRoom: async () => (script.room === undefined ? null : script.room),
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

  // A WAV's header says what it decodes to: an import without room for it is
  // refused before a byte goes to the core; other formats while the core
  // decodes, which stops once past the room it was told (a few kilobytes of
  // a compressed file may hold hours of silence), before a slice is read.
  it.each([
    ['a WAV of 10 minutes, 15 MB of room', wavFile(16000, 1, 600), 15e6, 0, false, noRoomText(storedBytesFor(600 * 16000), 15e6)],
    ['an MP3 of 10 minutes, 15 MB of room', file(100, 'a.mp3'), 15e6, 1, true, noRoomLeftText(15e6)],
  ])('%s: refused with the room there is, nothing stored', async (_name, input, room, pieces, decoded, text) => {
    await withKey();
    const { calls, deps } = core({ sampleCount: 600 * 16000, room });
    await expect(uploadAudioFile(input, 't', () => {}, {}, deps)).rejects.toThrow(text);
    expect(calls.filter((c) => c[0] === 'ingest_decode_add_chunk')).toHaveLength(pieces);
    expect(calls.some((c) => c[0] === 'ingest_decode_finish')).toBe(decoded);
    expect(calls.some((c) => c[0] === 'read_pcm_slice')).toBe(false);
    expect(calls.at(-1)).toEqual(['ingest_cleanup', { ingestId: 'session-1700000000000' }]);
  });

  it('the refusals say what there is and what to do', () => {
    expect(noRoomText(storedBytesFor(600 * 16000), 15e6)).toMatch(
      /^Er is niet genoeg opslagruimte om deze opname te importeren: nodig is ongeveer 37 MB, vrij is 14 MB\. Maak ruimte vrij/,
    );
    expect(noRoomLeftText(15e6)).toMatch(
      /^Er is niet genoeg opslagruimte om deze opname te importeren: vrij is 14 MB, en de opname is groter\. Maak ruimte vrij/,
    );
  });

  // The core is told how many samples the store can take, and only then.
  it.each([
    ['room said', 100e6, samplesFitting(100e6)],
    ['less room than the margin', 1e6, 0],
    ['room not said', null, undefined],
  ])('%s: the decode is bounded by it', async (_name, room, maxSamples) => {
    await withKey();
    const { calls, deps } = core({ sampleCount: 16000, room });
    await uploadAudioFile(file(100, 'a.mp3'), 't', () => {}, {}, deps).catch(() => {});
    const finish = calls.find((c) => c[0] === 'ingest_decode_finish')![1] as Record<string, unknown>;
    expect(finish.maxSamples).toBe(maxSamples);
    expect('maxSamples' in finish).toBe(maxSamples !== undefined);
  });

  it('the most samples said to fit are what the store takes, and one more is not', () => {
    for (const room of [16 * 1024 * 1024 + 2200, 100e6, 5e9]) {
      const most = samplesFitting(room);
      expect(storedBytesFor(most)).toBeLessThanOrEqual(room);
      expect(storedBytesFor(most + 1)).toBeGreaterThan(room);
    }
  });

  // The core's own sentence for a recording past the longest import is shown
  // as it stands; its other refusals stay texts, as before.
  it.each([
    ['longer than the longest import', DECODE_TOO_LONG, DECODE_TOO_LONG],
    ['unreadable', 'Dit audiobestand kon niet worden gelezen', undefined],
  ])('a decode refused as %s', async (_name, reason, shown) => {
    await withKey();
    const { calls, deps } = core({ failDecode: reason, room: 1e12 });
    const refusal = uploadAudioFile(file(100, 'a.mp3'), 't', () => {}, {}, deps);
    if (shown) await expect(refusal).rejects.toThrow(shown);
    else await expect(refusal).rejects.toBe(reason);
    expect(await getAll('chunks')).toEqual([]);
    expect(calls.at(-1)).toEqual(['ingest_cleanup', { ingestId: 'session-1700000000000' }]);
  });

  it('a store that fills during the import leaves no slice and says so in Dutch', async () => {
    await withKey();
    const { calls, deps } = core({ sampleCount: 16000 * 300, room: 1e12, refuseStore: 5 });
    await expect(uploadAudioFile(file(100, 'a.mp3'), 't', () => {}, {}, deps)).rejects.toThrow(STORE_FULL_TEXT);
    expect(STORE_FULL_TEXT).toMatch(/^De audio kon niet worden opgeslagen, omdat de opslag vol is\. Er is niets van deze import bewaard\./);
    expect(await getAll('chunks')).toEqual([]);
    expect(await getAll('audioData')).toEqual([]);
    expect(await getAll('sessions')).toEqual([]);
    expect(calls.at(-1)).toEqual(['ingest_cleanup', { ingestId: 'session-1700000000000' }]);
  });
});

function wavFile(rate: number, channels: number, seconds: number, name = 'a.wav') {
  const header = new DataView(new ArrayBuffer(44));
  const text = (at: number, t: string) => [...t].forEach((c, i) => header.setUint8(at + i, c.charCodeAt(0)));
  const dataBytes = rate * channels * 2 * seconds;
  text(0, 'RIFF');
  header.setUint32(4, 36 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  header.setUint32(16, 16, true);
  header.setUint16(20, 1, true);
  header.setUint16(22, channels, true);
  header.setUint32(24, rate, true);
  header.setUint32(28, rate * channels * 2, true);
  header.setUint16(32, channels * 2, true);
  header.setUint16(34, 16, true);
  text(36, 'data');
  header.setUint32(40, dataBytes, true);
  return Object.assign(new Blob([header.buffer, new Uint8Array(dataBytes)]), { name });
}

describe('sizes in the refusal', () => {
  it.each([
    [37.9e6, 'up', '37 MB'],
    [15e6, 'down', '14 MB'],
    [1.5 * 1024 ** 3, 'up', '1,5 GB'],
    [1.04 * 1024 ** 3, 'down', '1,0 GB'],
    [250_000, 'down', '0,2 MB'],
    [1.01 * 1024 ** 2, 'up', '1,1 MB'],
  ] as const)('%d bytes rounded %s: %s', (bytes, round, text) => {
    expect(dutchSize(bytes, round)).toBe(text);
  });
});

describe('decoded length from a WAV header', () => {
  it.each([
    ['16 kHz mono', wavFile(16000, 1, 3), 48000],
    ['44.1 kHz stereo', wavFile(44100, 2, 2), 32000],
    ['8 kHz mono', wavFile(8000, 1, 5), 80000],
    ['not a WAV', file(100, 'a.mp3'), null],
  ])('%s', async (_name, input, samples) => {
    expect(await wavDecodedSamples(input)).toBe(samples);
  });
});
