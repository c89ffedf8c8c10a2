// Encryption at rest of the page's meeting records: AES-GCM with a 256-bit
// key held only as a non-extractable key object. Envelope = 12-byte IV,
// ciphertext, 16-byte tag; no additional data. The key slot holds at most one
// key for the page's life; only the wipe swaps it.

export const IV_BYTES = 12;
const TAG_BITS = 128;
export const MIN_ENVELOPE_BYTES = IV_BYTES + TAG_BITS / 8;

export const ENCRYPTED_FIELDS = [
  'metadata',
  'transcript',
  'speakerMap',
  'backendSummary',
  'editedSummary',
  'meetingSummary',
  'customInstructions',
  'bl6Segments',
  'pendingTranscript',
  'summaryOutdated',
  'agenda',
  'currentAgendaId',
  'transcriptionError',
  'recordedOn',
] as const;

export const KEY_DIFFERENT_TEXT =
  '[idb-crypto] A different IDB encryption key is already installed. Call clearIdbKey() first if you really intend to swap keys — but note that data written under the previous key will be undecryptable.';
export const NO_KEY_TEXT =
  '[idb-crypto] No IDB encryption key installed — loadAndInstallKey must run during app startup before any IDB read/write.';
export const TOO_SHORT_TEXT = '[idb-crypto] Encrypted payload too short to contain IV + tag';
export const NOT_JSON_TEXT =
  '[idb-crypto] encryptJsonForIDB: value is not JSON-serializable (JSON.stringify returned undefined — top-level undefined, function, or symbol is not supported).';

let installed: CryptoKey | null = null;

export function installIdbKey(key: CryptoKey): void {
  if (installed && installed !== key) throw new Error(KEY_DIFFERENT_TEXT);
  installed = key;
}

export function requireIdbKey(): CryptoKey {
  if (!installed) throw new Error(NO_KEY_TEXT);
  return installed;
}

export function hasIdbKey(): boolean {
  return installed !== null;
}

export function clearIdbKey(): void {
  installed = null;
}

// Records cloned by IndexedDB may come from another realm, so the buffer test
// does not rely on `instanceof`.
export function isArrayBuffer(value: unknown): value is ArrayBuffer {
  return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
}

function asBytes(data: ArrayBuffer | ArrayBufferView): Uint8Array {
  if (isArrayBuffer(data)) return new Uint8Array(data);
  const view = data as ArrayBufferView;
  return new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
}

export async function encryptBytes(data: ArrayBuffer | ArrayBufferView): Promise<ArrayBuffer> {
  const key = requireIdbKey();
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: TAG_BITS }, key, asBytes(data) as BufferSource),
  );
  const envelope = new Uint8Array(IV_BYTES + sealed.byteLength);
  envelope.set(iv, 0);
  envelope.set(sealed, IV_BYTES);
  return envelope.buffer;
}

export async function decryptBytes(envelope: ArrayBuffer | ArrayBufferView): Promise<ArrayBuffer> {
  const key = requireIdbKey();
  const bytes = asBytes(envelope);
  if (bytes.byteLength < MIN_ENVELOPE_BYTES) throw new Error(TOO_SHORT_TEXT);
  return crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: bytes.subarray(0, IV_BYTES) as BufferSource, tagLength: TAG_BITS },
    key,
    bytes.subarray(IV_BYTES) as BufferSource,
  );
}

export async function encryptJsonForIDB(value: unknown): Promise<ArrayBuffer> {
  const text = JSON.stringify(value);
  if (text === undefined) throw new Error(NOT_JSON_TEXT);
  return encryptBytes(new TextEncoder().encode(text));
}

export async function decryptJsonFromIDB<T = unknown>(envelope: ArrayBuffer | ArrayBufferView): Promise<T> {
  const plain = await decryptBytes(envelope);
  const text = new TextDecoder('utf-8', { fatal: true }).decode(plain);
  return JSON.parse(text) as T;
}

type AnyRecord = Record<string, unknown>;

export function isEncryptedSession(record: unknown): boolean {
  const r = record as AnyRecord | null;
  return !!r && r._enc === 1 && isArrayBuffer(r._encPayload);
}

export function isEncryptedAudio(record: unknown): boolean {
  const r = record as AnyRecord | null;
  return !!r && r._enc === 1 && isArrayBuffer(r._encInt16);
}

export async function encryptSessionRecord<T extends object>(record: T): Promise<AnyRecord> {
  const source = record as AnyRecord;
  const picked: AnyRecord = {};
  const rest: AnyRecord = { ...source };
  for (const field of ENCRYPTED_FIELDS) {
    if (source[field] !== undefined) picked[field] = source[field];
    delete rest[field];
  }
  delete rest._enc;
  delete rest._encPayload;
  return { ...rest, _enc: 1, _encPayload: await encryptJsonForIDB(picked) };
}

export async function decryptSessionRecord<T = AnyRecord>(stored: unknown): Promise<T> {
  if (!isEncryptedSession(stored)) return stored as T;
  const { _enc: _e, _encPayload, ...rest } = stored as AnyRecord;
  const fields = await decryptJsonFromIDB<AnyRecord>(_encPayload as ArrayBuffer);
  return { ...rest, ...fields } as T;
}

export interface PlainAudio {
  chunkId: string;
  sampleRate: number;
  startTime: number;
  endTime: number;
  int16Data: Int16Array;
}

export interface EncryptedAudio {
  chunkId: string;
  sampleRate: number;
  startTime: number;
  endTime: number;
  _enc: 1;
  _encInt16: ArrayBuffer;
}

// Samples are stored little-endian; every engine we run on is little-endian,
// so the array's own bytes are that form.
export async function encryptAudioRecord(chunk: PlainAudio): Promise<EncryptedAudio> {
  return {
    chunkId: chunk.chunkId,
    sampleRate: chunk.sampleRate,
    startTime: chunk.startTime,
    endTime: chunk.endTime,
    _enc: 1,
    _encInt16: await encryptBytes(chunk.int16Data),
  };
}

export async function decryptAudioRecord(stored: unknown): Promise<PlainAudio> {
  if (!isEncryptedAudio(stored)) return stored as PlainAudio;
  const r = stored as EncryptedAudio;
  const plain = await decryptBytes(r._encInt16);
  return {
    chunkId: r.chunkId,
    sampleRate: r.sampleRate,
    startTime: r.startTime,
    endTime: r.endTime,
    int16Data: new Int16Array(plain, 0, plain.byteLength >> 1),
  };
}
