// Every command that takes raw bytes or a byte list, sent by the page's own
// bridge through the window's ipc:// transport as the page sends it (a Blob,
// a Uint8Array, an ArrayBuffer, a JSON list), small and larger than the
// transport's pieces: each arrives byte for byte. Where the core keeps the
// body (a file, a backup) it is read back and hashed; a command that answers
// from the body (features, a transcript, speakers) answers in the window as
// the browser transport answers the same body.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { buildDir, executableWithStandins, startCore, type Core } from '../browser/harness';
import { startWindow, type WindowSession } from './harness';

const MiB = 1024 * 1024;
const KINDS = ['Blob', 'Uint8Array', 'ArrayBuffer'] as const;
// One piece, and more than a 4 MiB piece of the transport.
const SIZES = [{ name: '64 KiB', bytes: 64 * 1024 }, { name: '9 MiB', bytes: 9 * MiB + 123 }];

let w: WindowSession;
let home: string;
let served: Core;
let servedHome: string;

// In the page: `make(bytes, seed)` is a Uint8Array of that many bytes from
// the seed; `wav(samples)` a 16 kHz mono WAV of them; `as(kind, bytes)` the
// body in that kind; `hex(bytes)` its SHA-256.
const HELPERS = `
const make = (n, seed) => { const out = new Uint8Array(n); let x = seed >>> 0 || 1; for (let k = 0; k < n; k++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; out[k] = x & 255; } return out; };
const wav = (samples) => {
  const out = new Uint8Array(44 + samples.length * 2); const v = new DataView(out.buffer);
  const text = (at, s) => { for (let k = 0; k < s.length; k++) out[at + k] = s.charCodeAt(k); };
  text(0, 'RIFF'); v.setUint32(4, 36 + samples.length * 2, true); text(8, 'WAVE'); text(12, 'fmt ');
  v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 16000, true);
  v.setUint32(28, 32000, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, samples.length * 2, true);
  for (let k = 0; k < samples.length; k++) v.setInt16(44 + 2 * k, samples[k], true);
  return out;
};
const tone = (n, seed) => { const noise = make(n, seed); return Int16Array.from({ length: n }, (_, k) => Math.round(6000 * Math.sin(k / 7)) + noise[k] - 128); };
const as = (kind, bytes) => kind === 'Blob' ? new Blob([bytes]) : kind === 'ArrayBuffer' ? bytes.slice().buffer : bytes;
const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
`;

const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');
const fileHash = (path: string, from = 0) => sha256(readFileSync(path).subarray(from));

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'window-raw-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  w = await startWindow({ walk: 'raw-bodies', home });
  // The gate of these commands is a signed-in user.
  await w.inPage(`await main.invoke('register_user', arg); return null;`, { email: 'test@example.nl', password: 'Geheim!2024x' });
  servedHome = mkdtempSync(join(tmpdir(), 'window-raw-served-'));
  execFileSync(join(buildDir, 'demo-home'), [servedHome]);
  served = await startCore(executableWithStandins(servedHome), ['--serve'], { home: servedHome });
  await servedCall('register_user', { email: 'test@example.nl', password: 'Geheim!2024x' });
}, 180_000);

afterAll(async () => {
  await w?.screenshot('end').catch(() => {});
  await w?.stop();
  await served?.stop();
  for (const dir of [home, servedHome]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function servedCall(command: string, args: unknown): Promise<unknown> {
  const response = await fetch(`${served.origin}/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${served.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${command}: ${response.status} ${text}`);
  return text === '' ? null : JSON.parse(text);
}

const page = <T>(body: string, arg: unknown = null) => w.inPage<T>(`${HELPERS}\n${body}`, arg);

describe.each(KINDS)('a %s body', (kind) => {
  it.each(SIZES)('write_pipeline_wav of $name: the core checks its SHA-256 and keeps it whole', async ({ bytes }) => {
    const samples = Math.floor((bytes - 44) / 2);
    const sent = await page<{ path: string; hash: string }>(
      `const body = wav(tone(arg.samples, 7));
       const path = await main.invoke('write_pipeline_wav', as(arg.kind, body), { headers: { 'session-id': 'raw-' + arg.kind + '-' + arg.samples, sha256: await hex(body) } });
       return { path, hash: await hex(body) };`,
      { kind, samples },
    );
    expect(fileHash(sent.path)).toBe(sent.hash);
  });

  it.each(SIZES)('ingest_decode_add_chunk of $name in two pieces: decoded, every sample is back', async ({ bytes }) => {
    const samples = Math.floor((bytes - 44) / 2);
    const result = await page<{ count: number; same: boolean; first: number }>(
      `const samples = tone(arg.samples, 11); const body = wav(samples);
       const id = 'session-' + Date.now();
       const half = Math.floor(body.length / 2);
       for (const piece of [body.subarray(0, half), body.subarray(half)])
         await main.invoke('ingest_decode_add_chunk', as(arg.kind, piece), { headers: { 'ingest-id': id, ext: 'wav' } });
       const decoded = await main.invoke('ingest_decode_finish', { ingestId: id, ext: 'wav' });
       // Read back as the import reads it, in slices of 25 s.
       const back = new Int16Array(decoded.sampleCount);
       for (let at = 0; at < decoded.sampleCount; at += 400000)
         back.set(new Int16Array(await main.invoke('read_pcm_slice', { ingestId: id, offsetSamples: at, lenSamples: Math.min(400000, decoded.sampleCount - at) })), at);
       await main.invoke('ingest_cleanup', { ingestId: id });
       // The decoder's float round trip may take one step off a sample.
       let first = -1;
       for (let k = 0; k < samples.length && first < 0; k++) if (Math.abs(samples[k] - back[k]) > 1) first = k;
       return { count: decoded.sampleCount, same: decoded.sampleCount === samples.length, first };`,
      { kind, samples },
    );
    expect(result).toEqual({ count: samples, same: true, first: -1 });
  });

  it.each(SIZES)('export_wav_append of $name in two appends: the saved WAV holds them in order', async ({ bytes }) => {
    const target = join(w.home, `export-${kind}-${bytes}.wav`);
    w.answers.answer(target);
    const sent = await page<{ path: string; hash: string }>(
      `const body = make(arg.bytes & ~1, 13);
       const { exportId } = await main.invoke('export_wav_start', { defaultFilename: 'x.wav', expectedBytes: body.length });
       const half = (body.length / 2) & ~1;
       let seq = 0;
       for (const piece of [body.subarray(0, half), body.subarray(half)])
         await main.invoke('export_wav_append', as(arg.kind, piece), { headers: { 'export-id': String(exportId), seq: String(seq++) } });
       const path = await main.invoke('export_wav_finish', { exportId, appendCount: seq, sampleRate: 16000 });
       return { path, hash: await hex(body) };`,
      { kind, bytes },
    );
    expect(sent.path).toBe(target);
    expect(fileHash(target, 44)).toBe(sent.hash);
  });

  it.each(SIZES)('backup_add_audio of $name: the restored backup gives the same bytes back', async ({ bytes }) => {
    const target = join(w.home, `backup-${kind}-${bytes}.scribolantbackup`);
    w.answers.answer(target);
    const made = await page<string>(
      `const body = make(arg.bytes & ~1, 17);
       const chunkId = 'raw-1-chunk-0';
       await main.invoke('backup_start', { manifestJson: JSON.stringify({ version: 1, include_audio: true }), sessionsJson: [JSON.stringify({ sessionId: 'raw-1' })],
                                           chunksMetadataJson: JSON.stringify([{ chunkId, sessionId: 'raw-1', samples: body.length / 2 }]) });
       await main.invoke('backup_add_audio', as(arg.kind, body), { headers: { 'chunk-id': chunkId } });
       await main.invoke('backup_finish', { password: 'Abcdefg1!' });
       return await hex(body);`,
      { kind, bytes },
    );
    w.answers.answer(target);
    const back = await page<string>(
      `const operationId = await main.invoke('backup_import_pick');
       await main.invoke('backup_import_start', { operationId, password: 'Abcdefg1!' });
       const bytes = await main.invoke('backup_import_read_audio', { operationId, chunkId: 'raw-1-chunk-0' });
       await main.invoke('backup_import_finish', { operationId });
       return await hex(bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes));`,
    );
    expect(back).toBe(made);
  });
});

// The hand-off's own form: pieces made as they are sent and the digest
// after the last; the core checks it as it checks the header, and a source
// that fails ends the command at once: the core hears that the page broke
// off, rather than waiting out its stall time.
describe('a body made as it is sent, its digest after it', () => {
  it.each([
    { name: 'the right digest', digest: 'right', answer: 'stored' },
    { name: 'another digest', digest: 'wrong', answer: 'SHA-256 MISMATCH' },
    { name: 'a source that fails after a piece', digest: 'fails', answer: 'De WAV is niet volledig ontvangen' },
  ])('write_pipeline_wav with $name', async ({ digest, answer }) => {
    const sent = await page<{ path: string; hash: string; error: string }>(
      `const body = wav(tone(5 * 1024 * 1024 + 7, 19));
       const hash = await hex(body);
       async function* pieces() {
         for (let at = 0; at < body.length; at += 4 * 1024 * 1024) {
           if (at > 0 && arg.digest === 'fails') throw new Error('the records differ');
           yield body.slice(at, at + 4 * 1024 * 1024);
         }
       }
       const sha256 = arg.digest === 'right' ? hash : '0'.repeat(64);
       try {
         const path = await main.invoke('write_pipeline_wav', { size: body.length, pieces: pieces(), trailers: { names: ['sha256'], values: () => ({ sha256 }) } },
           { headers: { 'session-id': 'raw-after-' + arg.digest } });
         return { path, hash, error: '' };
       } catch (error) {
         return { path: '', hash, error: main.errorText(error) };
       }`,
      { digest },
    );
    if (answer === 'stored') expect(fileHash(sent.path)).toBe(sent.hash);
    else expect(sent.error).toContain(answer);
    if (digest === 'fails') expect(w.lines.some((line) => line.includes('Body incomplete: de pagina brak het verzenden af'))).toBe(true);
  });
});

describe('byte lists (JSON)', () => {
  it.each(SIZES)('save_file_dialog of $name: the chosen file holds the list', async ({ bytes }) => {
    const target = join(w.home, `saved-${bytes}.bin`);
    w.answers.answer(target);
    const sent = await page<{ path: string; hash: string }>(
      `const body = make(arg.bytes, 19);
       const path = await main.invoke('save_file_dialog', { suggestedName: 'x.bin', data: Array.from(body), filterName: 'Bestand', filterExtensions: ['bin'] });
       return { path, hash: await hex(body) };`,
      { bytes },
    );
    expect(sent.path).toBe(target);
    expect(fileHash(target)).toBe(sent.hash);
  });

  // Commands that answer from the body: the window's answer is the browser
  // transport's for the same bytes.
  const answering = [
    {
      name: 'extract_log_mel_features (samples)',
      command: 'extract_log_mel_features',
      args: (samples: number[]) => ({ audio: samples.map((s) => s / 32768), sampleRate: 16000 }),
    },
    {
      name: 'generate_transcript_from_data (wavData)',
      command: 'generate_transcript_from_data',
      args: (_: number[], wav: number[], model?: string) => ({ sessionId: 'raw-t', wavData: wav, modelPath: model, language: 'nl' }),
    },
    {
      name: 'diarize_audio (wavData)',
      command: 'diarize_audio',
      args: (_: number[], wav: number[]) => ({
        sessionId: 'raw-d',
        wavData: wav,
        transcriptSegments: [{ id: 'seg-0', start: 0, end: 3, words: [{ word: 'Goedemorgen', start: 0, end: 1.5 }, { word: 'allemaal', start: 1.5, end: 3 }] }],
        config: { maxSpeakers: 20, vadThreshold: 0.03, similarityThreshold: 0.55, minSpeechDuration: 1.0, chunkDuration: 30.0, chunkOverlap: 3.0 },
      }),
    },
  ];

  it.each(answering)('$name answers as over the browser transport', async ({ command, args }) => {
    const { samples, wav } = await page<{ samples: number[]; wav: number[] }>(
      `const samples = Array.from(tone(48000, 23)); return { samples, wav: Array.from(wav(samples)) };`,
    );
    const model = command === 'generate_transcript_from_data' ? await w.inPage<string>(`return await main.invoke('resolve_whisper_model_path');`) : undefined;
    const servedModel =
      command === 'generate_transcript_from_data' ? ((await servedCall('resolve_whisper_model_path', {})) as string) : undefined;
    const inWindow = await w.inPage(`return await main.invoke(arg.command, arg.args);`, { command, args: args(samples, wav, model) });
    const overServe = await servedCall(command, args(samples, wav, servedModel));
    expect(inWindow).toEqual(overServe);
  });
});

it('the core is alive after every body', async () => {
  await w.expectAlive();
});
