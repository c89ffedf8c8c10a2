// @vitest-environment happy-dom
import { withKey } from './setupPage';

import { beforeEach, describe, expect, it, vi } from 'vitest';

import { fakeCore } from './fakeCore';
import { BlockTranscriptionManager, storeBlockResults, type BlockResults } from '../../src/recording/blockTranscription';
import { logger } from '../../src/lib/logger';
import { setModelsMissing } from '../../src/models/integrity';
import { MeetingController } from '../../src/processing/client';
import { ProcessingStore } from '../../src/processing/store';
import { getAudioChunk, getSession, putSession, saveAudioChunk } from '../../src/storage/records';

const CHUNK = 400_000;
const ID = 'session-7';

// Chunk c holds the value c + 1 in every sample, so a block WAV shows which
// chunks went in and where.
async function seedChunks(count: number, samples = CHUNK): Promise<void> {
  for (let c = 0; c < count; c++)
    await saveAudioChunk({
      chunkId: `${ID}-chunk-${c}`,
      int16Data: new Int16Array(samples).fill(c + 1),
      sampleRate: 16000,
      startTime: 1000 + c * 25_000,
      endTime: 1000 + (c + 1) * 25_000,
    });
}

// The core's side: every stored WAV by path, and a transcript per block with
// `segmentsPerBlock[b]` segments, moved by the offset as the core does.
function scriptCore({ ramGb = 16, segmentsPerBlock = [2, 2, 2, 2] as number[], failures = {} as Record<number, number> } = {}) {
  const wavs = new Map<string, { id: string; bytes: Uint8Array }>();
  const left = { ...failures };
  fakeCore
    .on('get_system_info', () => ({ totalRamGb: ramGb }))
    .on('cancel_transcription', null)
    .on('write_pipeline_wav', async (body: unknown, headers?: Record<string, string>) => {
      const id = headers!['session-id'];
      const path = `/tmp/scribolant/pipeline/${id}.wav`;
      wavs.set(path, { id, bytes: new Uint8Array(await (body as Blob).arrayBuffer()) });
      return path;
    })
    .on('transcribe_chunk', (args: Record<string, unknown>) => {
      const block = Number(/-bl6-chunk-(\d+)\.wav$/.exec(String(args.wavPath))![1]);
      if ((left[block] ?? 0) > 0) {
        left[block]--;
        throw `Chunk WAV niet gevonden: ${String(args.wavPath)}`;
      }
      const shift = Number(args.offsetMs) / 1000;
      return Array.from({ length: segmentsPerBlock[block] ?? 1 }, (_, k) => ({ id: `b${block}-${k}`, start: k + shift, end: k + 1 + shift, text: `Blok ${block}` }));
    });
  return wavs;
}

const samplesOf = (bytes: Uint8Array) => new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.byteLength));

// Feeds chunk counts 1..total as the recording screen does and lets each block finish.
async function record(manager: BlockTranscriptionManager, total: number, from = 1): Promise<void> {
  for (let n = from; n <= total; n++) {
    await manager.checkAndProcessNext(n);
    await manager.waitForIdle();
  }
}

beforeEach(async () => {
  await withKey();
  setModelsMissing(false);
});

describe('block transcription', () => {
  it('4:59 gives no block; 5:00 gives block 0 at offset 0 without overlap; block 1 holds the last 10 s of chunk 11, then chunks 12-23', async () => {
    const wavs = scriptCore();
    await seedChunks(24);
    const m = new BlockTranscriptionManager(ID);
    await record(m, 11);
    expect(fakeCore.called('transcribe_chunk')).toHaveLength(0);
    await record(m, 24, 12);

    const calls = fakeCore.calls.filter((c) => c.command === 'write_pipeline_wav');
    expect(calls.map((c) => c.headers!['session-id'])).toEqual([`${ID}-bl6-chunk-0`, `${ID}-bl6-chunk-1`]);
    expect(fakeCore.called('transcribe_chunk').map((a) => [a.sessionId, a.offsetMs])).toEqual([
      [ID, 0],
      [ID, 300_000],
    ]);
    const [block0, block1] = [...wavs.values()].map((w) => w.bytes);
    expect(samplesOf(block0)).toHaveLength(12 * CHUNK);
    expect([samplesOf(block0)[0], samplesOf(block0)[12 * CHUNK - 1]]).toEqual([1, 12]);
    const body1 = samplesOf(block1);
    expect(body1).toHaveLength(160_000 + 12 * CHUNK);
    expect([body1[0], body1[159_999], body1[160_000], body1[body1.length - 1]]).toEqual([12, 12, 13, 24]);
    // The header and the digest the core checks the body against.
    const view = new DataView(block1.buffer, block1.byteOffset);
    expect([view.getUint32(4, true), view.getUint32(24, true), view.getUint32(40, true)]).toEqual([36 + body1.length * 2, 16000, body1.length * 2]);
    const { sha256 } = await import('@noble/hashes/sha2.js');
    const { bytesToHex } = await import('@noble/hashes/utils.js');
    expect(calls[1].headers!.sha256).toBe(bytesToHex(sha256(block1)));
    expect(m.results.map((r) => [r.chunkIndex, r.samplesProcessed])).toEqual([
      [0, 4_800_000],
      [1, 4_800_000],
    ]);
    expect(m.getResults()[2]).toMatchObject({ start: 300, text: 'Blok 1' });
  });

  it('blocks of 40 and 35 segments: boundaries [0, 40] / [0, 300000], overlap 10000, offset 600000; 24 of 30 chunks is 80 %', async () => {
    scriptCore({ segmentsPerBlock: [40, 35] });
    await seedChunks(24, 1000);
    const m = new BlockTranscriptionManager(ID);
    // Short chunks here: the boundaries follow the content samples.
    await record(m, 24);
    expect(m.getChunkBoundaries()).toEqual({ chunkStartIndices: [0, 40], chunkContentStartMs: [0, 750], overlapMs: 10_000 });

    const full = new BlockTranscriptionManager(ID);
    full.results = [
      { chunkIndex: 0, segments: m.results[0].segments, samplesProcessed: 4_800_000 },
      { chunkIndex: 1, segments: m.results[1].segments, samplesProcessed: 4_800_000 },
    ];
    full.totalSamplesTranscribed = 9_600_000;
    full.nextChunkIndex = 2;
    expect(full.stopResults(30)).toEqual({
      segments: [...m.results[0].segments, ...m.results[1].segments],
      offsetMs: 600_000,
      completionPct: 80,
      chunkBoundaries: { chunkStartIndices: [0, 40], chunkContentStartMs: [0, 300_000], overlapMs: 10_000 },
    });
    expect([0, 12, 24, 25].map((n) => full.getCompletionPercentage(n))).toEqual([0, 100, 100, 96]);
    expect(new BlockTranscriptionManager(ID).stopResults(30)).toBeUndefined();
  });

  it.each([
    ['a first failure is retried and counts', { 0: 1 }, [0, 1, 2], false, 4],
    ['block 1 failing twice stops the blocks; block 0 still counts, the failed block counts as done', { 1: 2 }, [0], true, 3],
    ['block 0 failing twice leaves no results', { 0: 2 }, [], true, 2],
  ])('%s', async (_name, failures, done, gap, transcribeCalls) => {
    const warn = vi.spyOn(logger, 'warn');
    const error = vi.spyOn(logger, 'error');
    scriptCore({ failures });
    await seedChunks(36, 1600);
    const m = new BlockTranscriptionManager(ID);
    await record(m, 36);
    expect(m.results.map((r) => r.chunkIndex)).toEqual(done);
    expect(m.hasGap).toBe(gap);
    expect(fakeCore.called('transcribe_chunk')).toHaveLength(transcribeCalls);
    expect(warn).toHaveBeenCalledWith('BL6', 'Chunk failed, retrying once', expect.objectContaining({ chunkIndex: Number(Object.keys(failures)[0]) }));
    if (gap) expect(error).toHaveBeenCalledWith('BL6', 'Chunk failed after retry, stopping BL6', expect.anything());
    const results = m.stopResults(36);
    if (done.length === 0) expect(results).toBeUndefined();
    else expect(results!.offsetMs).toBe(done.length * 1200);
    if (gap && done.length === 1) expect(m.getCompletionPercentage(36)).toBe(Math.round((24 / 36) * 100));
  });

  it('a gap in storage: missing chunk records fail the block, a missing audio record is left out', async () => {
    scriptCore();
    const m = new BlockTranscriptionManager(ID);
    await record(m, 12); // nothing stored at all: "No chunks found for range 0-12", twice
    expect(m.hasGap).toBe(true);
    expect(fakeCore.called('write_pipeline_wav')).toHaveLength(0);

    fakeCore.reset();
    fakeCore.keyStore();
    const wavs = scriptCore();
    await seedChunks(12, 1000);
    const holed = new BlockTranscriptionManager(ID, {
      getAudioChunk: async (chunkId) => (chunkId.endsWith('-chunk-5') ? undefined : getAudioChunk(chunkId)),
    });
    await record(holed, 12);
    expect(holed.results[0].samplesProcessed).toBe(11_000);
    expect(samplesOf([...wavs.values()][0].bytes)).toHaveLength(11_000);
  });

  it.each([
    ['RAM 11 GB', { ramGb: 11 }, null, false, 1],
    ['RAM 12 GB', { ramGb: 12 }, null, true, 1],
    ['switched off in the settings', {}, 'false', false, 0],
    ['any other setting value', {}, 'nee', true, 1],
    ['AI models missing', { modelsMissing: true }, null, false, 0],
    ['system information failing', { infoFails: true }, null, false, 1],
  ])('%s', async (_name, machine: { ramGb?: number; modelsMissing?: boolean; infoFails?: boolean }, setting, runs, infoCalls) => {
    scriptCore({ ramGb: machine.ramGb ?? 16 });
    if (machine.infoFails) fakeCore.fail('get_system_info', 'geen informatie');
    setModelsMissing(machine.modelsMissing ?? false);
    if (setting !== null) localStorage.setItem('backgroundTranscriptionEnabled', setting);
    await seedChunks(24, 100);
    const m = new BlockTranscriptionManager(ID);
    await record(m, 24);
    expect(fakeCore.called('transcribe_chunk')).toHaveLength(runs ? 2 : 0);
    // Decided once per recording.
    expect(fakeCore.called('get_system_info')).toHaveLength(infoCalls);
    expect(m.eligible).toBe(runs);
  });

  it('one block at a time; a cancel drops the running block, asks the core to stop it and ends the blocks', async () => {
    scriptCore();
    await seedChunks(36, 100);
    let release: () => void = () => {};
    const transcribe = fakeCore.handlers.get('transcribe_chunk')!;
    fakeCore.on('transcribe_chunk', async (args: Record<string, unknown>) => {
      await new Promise<void>((r) => (release = r));
      return transcribe(args);
    });
    const m = new BlockTranscriptionManager(ID);
    await m.checkAndProcessNext(36);
    await m.checkAndProcessNext(36);
    await vi.waitFor(() => expect(fakeCore.called('transcribe_chunk')).toHaveLength(1), { timeout: 60_000 });
    expect(m.state).toBe('processing');

    fakeCore.fail('cancel_transcription', 'Niet geauthenticeerd — ontgrendel de app eerst');
    await m.cancel();
    await m.cancel();
    release();
    await m.waitForIdle();
    expect(fakeCore.called('cancel_transcription')).toEqual([{ sessionId: `${ID}-bl6-chunk` }]);
    expect([m.state, m.results.length, m.nextChunkIndex]).toEqual(['cancelled', 0, 0]);
    await m.checkAndProcessNext(36);
    expect(fakeCore.called('transcribe_chunk')).toHaveLength(1);
  });

  it('the stop stores results with segments in the meeting, and processing sends them and only the audio after them', async () => {
    await putSession({ sessionId: ID, startTime: 1000, state: 'recording', totalDuration: 0, metadata: { name: 'Overleg' } });
    const empty: BlockResults = { segments: [], offsetMs: 300_000, completionPct: 50, chunkBoundaries: { chunkStartIndices: [0], chunkContentStartMs: [0], overlapMs: 10_000 } };
    expect(await storeBlockResults(ID, empty)).toBe(false);
    expect(await storeBlockResults(ID, undefined)).toBe(false);
    expect(await getSession(ID)).not.toHaveProperty('bl6Segments');

    const results: BlockResults = { ...empty, segments: [{ id: 'b0-0', start: 1, end: 2, text: 'Welkom', speaker: 'SPEAKER_00', words: [] }] };
    expect(await storeBlockResults(ID, results)).toBe(true);
    expect(await storeBlockResults('session-onbekend', results)).toBe(false);
    const stored = await getSession(ID);
    expect(stored).toMatchObject({ bl6Segments: results.segments, bl6OffsetMs: 300_000, bl6CompletionPct: 50, bl6ChunkBoundaries: results.chunkBoundaries });

    await putSession({ ...stored!, state: 'stopped' });
    fakeCore.on('first_run_notice_check', false).on('force_clear_pipeline', null).on('start_background_pipeline', null).on('is_on_battery', false);
    const c = new MeetingController(ID, { store: new ProcessingStore(), handOff: async () => '/pipeline/session-7.wav', onBattery: () => false });
    await c.startFull(null);
    expect(fakeCore.called('start_background_pipeline')[0]).toMatchObject({
      existingSegments: results.segments,
      whisperOffsetMs: 300_000,
      bl6CompletionPct: 50,
      bl6ChunkBoundaries: results.chunkBoundaries,
    });
  });
});
