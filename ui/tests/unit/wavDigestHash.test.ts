import { createHash } from 'node:crypto';

import { afterEach, describe, expect, it, vi } from 'vitest';

import { jsSha256, WavCollector, wasmSha256, type RunningSha256 } from '../../src/audio/wavDigest';

// Bytes made from their index, so that a block taken twice or skipped shows.
function bytes(count: number): Uint8Array {
  const out = new Uint8Array(count);
  for (let i = 0; i < count; i++) out[i] = (i * 131 + (i >>> 8) * 7 + 3) & 255;
  return out;
}

function standard(...parts: Uint8Array[]): string {
  const hash = createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest('hex');
}

const KIB = 1024;
const MIB = 1024 * KIB;
// hash-wasm copies its input into the module 16 KiB at a time.
const HEAP = 16 * KIB;

// The first split goes in as the header (hashed, not kept), the rest as
// samples; every split is a view into one larger buffer, as a record's
// samples are.
function collect(hash: RunningSha256, data: Uint8Array, splits: number[]): string {
  const collector = new WavCollector(hash);
  let at = 0;
  splits.forEach((size, k) => {
    const piece = data.subarray(at, at + size);
    if (k === 0) collector.hashOnly(piece);
    else collector.add(piece, k % 2 === 1);
    at += size;
  });
  expect(at).toBe(data.byteLength);
  return collector.finish().digest;
}

describe("the digest worker's hash", () => {
  // Lengths around the padding's edges (55/56 bytes leave room for the
  // length or not), the block's, and the 16 KiB that go into the module at
  // a time.
  const cases: [string, number, number[]][] = [
    ['nothing', 0, [0]],
    ['one byte', 1, [1]],
    ['55 bytes: the length fits the last block', 55, [55]],
    ['56 bytes: the length needs one more block', 56, [56]],
    ['a block less one, then one', 64, [63, 1]],
    ['a block and one, in bytes of one', 65, Array(65).fill(1)],
    ['the module\'s room exactly', HEAP, [HEAP]],
    ['the module\'s room less one, then two', HEAP + 1, [HEAP - 1, 2]],
    ['three rooms and a byte in one piece', 3 * HEAP + 1, [0, 3 * HEAP + 1]],
    ['the WAV header, then samples', 44 + 800_000 * 2, [44, 800_000, 800_000]],
    ['beyond a MiB, split across odd places', 3 * MIB + 100, [MIB - 10, 20, 2 * MIB, 90]],
  ];

  it.each(cases)('is the standard digest in WebAssembly: %s', async (_name, total, splits) => {
    const hash = await wasmSha256();
    expect(hash).not.toBeNull();
    const data = bytes(total);
    expect(collect(hash!, data, splits)).toBe(standard(data));
  });

  it.each(cases)('is the same digest in JavaScript: %s', (_name, total, splits) => {
    const data = bytes(total);
    expect(collect(jsSha256(), data, splits)).toBe(standard(data));
  });

  it('keeps each WebAssembly hash apart from the others made beside it', async () => {
    const [one, other] = await Promise.all([wasmSha256(), wasmSha256()]);
    one!.update(bytes(1000));
    other!.update(bytes(77));
    one!.update(bytes(5));
    expect(other!.hex()).toBe(standard(bytes(77)));
    expect(one!.hex()).toBe(standard(bytes(1000), bytes(5)));
  });
});

describe('where WebAssembly may not be compiled', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  // As the window's engine answers a page whose policy lacks
  // 'wasm-unsafe-eval'. hash-wasm keeps its compiled module, so the page's
  // modules are loaded anew under the refusal.
  it('the collector falls back to the JavaScript hash with the same digest', async () => {
    const refuse = () => Promise.reject(new WebAssembly.CompileError('Refused to compile WebAssembly'));
    vi.stubGlobal('WebAssembly', Object.create(WebAssembly, { compile: { value: refuse }, instantiate: { value: refuse } }));
    vi.resetModules();
    const digest = await import('../../src/audio/wavDigest');

    expect(await digest.wasmSha256()).toBeNull();
    const collector = await digest.fastCollector();
    const data = bytes(HEAP + 70);
    collector.hashOnly(data.subarray(0, 44));
    collector.add(data.subarray(44));
    const result = collector.finish();
    expect(result.digest).toBe(standard(data));
    expect(result.data.size).toBe(data.byteLength - 44);
  });
});
