// Hashes a WAV's bytes in order while gathering them into blobs of a few MiB.
// The hand-off sends the WAV with its SHA-256, so both happen in one pass;
// in a browser the pass runs in a worker (wavDigestWorker.ts) while the page
// reads and decrypts the next chunks. Blobs live outside the JS heap, so at
// most one batch of bytes is held here at a time.

import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex } from '@noble/hashes/utils.js';
import { createSHA256 } from 'hash-wasm';

// Fewer, larger blobs: each blob costs a round trip to the browser's store.
export const BATCH_BYTES = 8 * 1024 * 1024;
// Pieces handed over and not yet taken in; bounds the memory in between.
export const MAX_IN_FLIGHT = 6;

export interface WavDigestResult {
  // SHA-256 of everything added, 64 lower-case hex digits.
  digest: string;
  // The added bytes, except those added as `hashOnly`.
  data: Blob;
}

// A SHA-256 taken in pieces, its digest in hex at the end.
export interface RunningSha256 {
  update(bytes: Uint8Array): void;
  hex(): string;
}

// @noble/hashes' SHA-256, in JavaScript: runs wherever the page runs.
export function jsSha256(): RunningSha256 {
  const hash = sha256.create();
  return { update: (bytes) => void hash.update(bytes), hex: () => bytesToHex(hash.digest()) };
}

// hash-wasm's SHA-256, in WebAssembly: the hash is the slowest step of a
// hand-off, and the window's engine runs this one about twice as fast.
// Null where WebAssembly may not be compiled here (a page whose policy lacks
// 'wasm-unsafe-eval', an engine without it).
export async function wasmSha256(): Promise<RunningSha256 | null> {
  try {
    const hash = await createSHA256();
    return { update: (bytes) => void hash.update(bytes), hex: () => hash.digest('hex') };
  } catch {
    return null;
  }
}

export class WavCollector {
  constructor(private readonly hash: RunningSha256 = jsSha256()) {}

  private readonly blobs: Blob[] = [];
  private batch: Uint8Array[] = [];
  private batchBytes = 0;

  hashOnly(bytes: Uint8Array): void {
    this.hash.update(bytes);
  }

  // `keep` false: hashed, not gathered.
  add(bytes: Uint8Array, keep = true): void {
    this.hash.update(bytes);
    if (!keep) return;
    this.batch.push(bytes);
    this.batchBytes += bytes.byteLength;
    if (this.batchBytes >= BATCH_BYTES) this.flush();
  }

  finish(): WavDigestResult {
    this.flush();
    return { digest: this.hash.hex(), data: new Blob(this.blobs) };
  }

  private flush(): void {
    if (this.batchBytes === 0) return;
    this.blobs.push(new Blob(this.batch as BlobPart[]));
    this.batch = [];
    this.batchBytes = 0;
  }
}

// A collector with the faster of the two hashes that runs here.
export async function fastCollector(): Promise<WavCollector> {
  return new WavCollector((await wasmSha256()) ?? jsSha256());
}

// What the page and the worker say to each other.
export type DigestRequest =
  | { kind: 'hashOnly'; bytes: Uint8Array }
  | { kind: 'add'; bytes: Uint8Array; keep: boolean }
  | { kind: 'finish' };
export type DigestReply = { kind: 'taken' } | { kind: 'done'; result: WavDigestResult } | { kind: 'failed'; error: string };

export interface WavDigest {
  hashOnly(bytes: Uint8Array): void;
  // Takes the bytes over (their buffer may be moved to the worker); resolves
  // once there is room for the next piece. With `keep` false they are
  // hashed and not gathered into the result's data.
  add(bytes: Uint8Array, keep?: boolean): Promise<void>;
  finish(): Promise<WavDigestResult>;
  // Ends the work early; safe after finish.
  close(): void;
}

// The collector is made asynchronously; each call's work waits for it and
// for the calls before it, in the order they were made.
function inline(): WavDigest {
  let turn = fastCollector();
  const next = (work: (collector: WavCollector) => void) =>
    (turn = turn.then((collector) => {
      work(collector);
      return collector;
    }));
  return {
    hashOnly(bytes) {
      const own = bytes.slice();  // the caller may reuse its buffer at once
      void next((collector) => collector.hashOnly(own));
    },
    add: async (bytes, keep = true) => void (await next((collector) => collector.add(bytes, keep))),
    finish: () => turn.then((collector) => collector.finish()),
    close: () => {},
  };
}

// The bytes alone in their buffer, so that the buffer can be moved rather
// than copied; a view into a larger buffer is copied out first.
function ownBuffer(bytes: Uint8Array): Uint8Array {
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
}

// The worker's side of the protocol is wavDigestWorker.ts.
export type DigestWorker = Pick<Worker, 'postMessage' | 'terminate' | 'onmessage' | 'onerror'>;

export function digestInWorker(worker: DigestWorker): WavDigest {
  let inFlight = 0;
  let room: (() => void) | null = null;
  let failure: Error | null = null;
  let done: ((result: WavDigestResult) => void) | null = null;
  let failed: ((error: Error) => void) | null = null;
  const fail = (error: Error) => {
    failure ??= error;
    room?.();
    failed?.(failure);
  };
  worker.onmessage = (event: MessageEvent<DigestReply>) => {
    const reply = event.data;
    if (reply.kind === 'taken') {
      inFlight--;
      room?.();
    } else if (reply.kind === 'done') done?.(reply.result);
    else fail(new Error(reply.error));
  };
  worker.onerror = (event: ErrorEvent) => fail(new Error(event.message || 'WAV digest worker failed'));
  const post = (request: DigestRequest) => {
    if (request.kind === 'finish') worker.postMessage(request);
    else {
      const bytes = ownBuffer(request.bytes);
      worker.postMessage({ ...request, bytes }, [bytes.buffer]);
    }
  };
  return {
    hashOnly: (bytes) => post({ kind: 'hashOnly', bytes: bytes.slice() }),
    async add(bytes, keep = true) {
      if (failure) throw failure;
      inFlight++;
      post({ kind: 'add', bytes, keep });
      while (inFlight >= MAX_IN_FLIGHT && !failure) await new Promise<void>((resolve) => (room = resolve));
      room = null;
      if (failure) throw failure;
    },
    finish() {
      return new Promise<WavDigestResult>((resolve, reject) => {
        if (failure) return reject(failure);
        done = resolve;
        failed = reject;
        post({ kind: 'finish' });
      });
    },
    close: () => worker.terminate(),
  };
}

// A worker where the page can start one, else the same work in place.
export function startWavDigest(): WavDigest {
  if (typeof Worker === 'undefined') return inline();
  try {
    return digestInWorker(new Worker(new URL('./wavDigestWorker.ts', import.meta.url), { type: 'module' }));
  } catch {
    return inline();
  }
}
