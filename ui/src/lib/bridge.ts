// The page's one door into the core: commands (`invoke`), events (`listen`),
// the native dialogs (`ask`, `message`) and the URL opener (`openUrl`).
// Nothing else in the page knows which transport carries them.
//
// Transports. Both speak the same request and answer form:
//   command   POST <base><command name, URI-encoded>
//             JSON arguments: Content-Type: application/json, the object as body
//             raw body:       Content-Type: application/octet-stream, the bytes
//                             as body, the caller's headers as request headers
//   answer    200 with the JSON result (empty body = null), or the bytes of a
//             raw answer (Content-Type: application/octet-stream)
//             400 with the rejection as JSON (a string, or an object)
// Shell built-ins travel as ordinary commands named
// "plugin:<facility>|<command>" (dialog ask/message, log, opener open_url).
//
// - Browser transport (`scribolant --serve`): the page was opened at
//   http://127.0.0.1:<port>/#token=<64 hex>. The token is read from the
//   fragment once at load and kept in memory only. Commands go to
//   /ipc/<command> with "Authorization: Bearer <token>"; events arrive as
//   server-sent events from /events?token=<token> ("event: <name>",
//   "data: <payload JSON>").
// - Window transport (the desktop window). Contract for the shell:
//   * before any page script runs it sets `window.__SCRIBOLANT_SHELL__ = true`;
//   * it answers POST requests to ipc://localhost/<command> as above (the
//     scheme must be CORS-enabled for the page's origin; no token, the
//     window's own scheme handler is the only way in);
//   * the engine of the window crashes reading a request body made from a
//     Blob or a file, and holds every body whole in the core's memory: the
//     window transport never hands it a Blob. A raw body of up to
//     WHOLE_BODY_LIMIT bytes goes as one ArrayBuffer; a larger one goes as
//     a command request without a body that names an upload
//     ("Scribolant-Body-Id", "Scribolant-Body-Length"), followed by its
//     pieces of PIECE_BYTES, each an ArrayBuffer posted to the same address
//     with "Scribolant-Piece-Of" and "Scribolant-Piece-Offset". The core
//     answers a piece with 204 once the command took it. The pieces go in
//     order: the first alone (the command may not be in yet), then up to
//     PIECES_IN_FLIGHT unanswered, so neither side holds more than a few.
//     Headers the page computes as it makes the body (its digest) are named
//     on the command request ("Scribolant-Body-Trailer", comma-separated)
//     and sent with the last piece as "Scribolant-Trailer-<name>". A body
//     whose source fails is ended with a request carrying
//     "Scribolant-Piece-Of" and "Scribolant-Body-Abandoned", so that its
//     command answers at once.
//   * it delivers every event by evaluating
//     `window.__scribolant_event(<name as JSON string>, <payload JSON>)`
//     in the page; the function exists from the moment the bridge module is
//     loaded, and events before that are not seen.
//   * on the window's close request (its title bar's close, Alt+F4) it
//     calls `window.__scribolant_close_request()`: true keeps the window
//     open while the page asks its user (the page then closes it with
//     `closeWindow()`); anything else closes the window at once.
//
// Event listeners live in the page's own registry: the core broadcasts
// every event to the page and the registry hands each to the handlers of its
// name, so subscribing needs no call into the core.

import { logger } from './logger';

// A Blob goes out without a copy in the page's memory where the transport
// can send it so (the browser); the window sends it as ArrayBuffer pieces.
export type RawBody = Uint8Array | ArrayBuffer | number[] | Blob;
// A raw body of `size` bytes made as it is sent, by an iterable of its
// pieces in order (each at most PIECE_BYTES), so that making the next piece
// overlaps sending this one. Used where the transport does not send Blobs
// (`sendsBlobs`); any other gathers the pieces first.
export interface PiecedBody {
  readonly size: number;
  readonly pieces: AsyncIterable<Uint8Array>;
  // Headers known only once the last piece has been made (a digest of the
  // pieces): `names` up front, `values()` once the last piece is out of the
  // iterable. The window sends them after the body; any other transport
  // gathers the pieces first and sends them with the command.
  readonly trailers?: { readonly names: readonly string[]; values(): Record<string, string> };
}
export type InvokeArgs = Record<string, unknown> | RawBody | PiecedBody;

function isPiecedBody(args: unknown): args is PiecedBody {
  return typeof args === 'object' && args !== null && 'pieces' in args && 'size' in args && !(args instanceof Blob);
}

export interface InvokeOptions {
  // Parameters of a raw-body command, sent as request headers.
  headers?: Record<string, string>;
}

export interface EventRecord<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: EventRecord<T>) => void;
export type UnlistenFn = () => void;

export interface Transport {
  // One command, one answer: resolves with the result, rejects with the
  // rejection value.
  call(command: string, body: BodyInit, headers: Record<string, string>): Promise<unknown>;
  // The same with a body made as it is sent.
  callPieced(command: string, body: PiecedBody, headers: Record<string, string>): Promise<unknown>;
  // Makes sure events of this name reach the deliver function given at
  // construction; resolves once they do.
  watch(event: string): Promise<void>;
  // Whether a Blob body goes out as it is, read by the engine as it sends.
  readonly sendsBlobs: boolean;
}

export type Deliver = (event: string, payload: unknown) => void;

// Text of the failure when the page runs outside Scribolant.
export const NO_CHANNEL_TEXT = 'Opdrachtkanaal niet beschikbaar: de pagina draait niet in Scribolant';

declare global {
  // Set by the desktop shell before the page's scripts run.
  var __SCRIBOLANT_SHELL__: boolean | undefined;
  // Called by the desktop shell for every event.
  var __scribolant_event: ((event: string, payload: unknown) => void) | undefined;
}

// ---- answers --------------------------------------------------------------

function parseJsonOr(text: string, fallback: unknown): unknown {
  if (text === '') return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

// Turns one HTTP answer into the command's result or its rejection.
export async function readAnswer(response: Response): Promise<unknown> {
  const type = response.headers.get('Content-Type') ?? '';
  if (response.status === 200) {
    if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
    const text = await response.text();
    if (text === '') return null;
    return JSON.parse(text);
  }
  const text = await response.text();
  if (response.status === 400) throw parseJsonOr(text, text);
  // Refusals of the transport itself (401, 403, 404, 5xx): a text the user
  // can read, with the status for diagnosis.
  const detail = parseJsonOr(text, text);
  throw `HTTP ${response.status}${typeof detail === 'string' && detail !== '' ? ': ' + detail : ''}`;
}

// ---- the two transports ---------------------------------------------------

type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

interface EventSourceLike {
  addEventListener(type: string, listener: (event: MessageEvent) => void): void;
  onopen: ((event: Event) => void) | null;
  onerror: ((event: Event) => void) | null;
  readyState: number;
  close(): void;
}

// Rejection of `listen` when the event stream cannot be opened.
export const NO_EVENTS_TEXT = 'Gebeurtenissen van Scribolant zijn niet bereikbaar';
type EventSourceFactory = (url: string) => EventSourceLike;

// The browser uploads a body from the page's memory many times slower than
// the same bytes as a Blob (20 bodies of 800 KB took 8 to 10 s, as Blobs
// under one): bytes, and JSON texts beyond a few pages, go as a Blob.
const BLOB_TEXT_FROM = 64 * 1024;
function asBlob(body: BodyInit): BodyInit {
  if (typeof Blob === 'undefined' || body instanceof Blob) return body;
  if (body instanceof Uint8Array || body instanceof ArrayBuffer) return new Blob([body as BlobPart]);
  if (typeof body === 'string' && body.length >= BLOB_TEXT_FROM) return new Blob([body]);
  return body;
}

export class HttpTransport implements Transport {
  // The browser uploads a Blob (a file's slice above all) far faster than
  // the same bytes from the page's memory.
  readonly sendsBlobs = true;
  private source: EventSourceLike | null = null;
  private opened: Promise<void> | null = null;
  private readonly watched = new Set<string>();

  constructor(
    private readonly origin: string,
    private readonly token: string,
    private readonly deliver: Deliver,
    private readonly fetchFn: FetchFn = (input, init) => fetch(input, init),
    private readonly openSource: EventSourceFactory = (url) => new EventSource(url) as unknown as EventSourceLike,
  ) {}

  async call(command: string, body: BodyInit, headers: Record<string, string>): Promise<unknown> {
    const response = await this.fetchFn(`${this.origin}/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { ...headers, Authorization: `Bearer ${this.token}` },
      body: asBlob(body),
    });
    return readAnswer(response);
  }

  async callPieced(command: string, body: PiecedBody, headers: Record<string, string>): Promise<unknown> {
    const pieces: Uint8Array[] = [];
    for await (const piece of body.pieces) pieces.push(piece);
    return this.call(command, new Blob(pieces as BlobPart[]), { ...headers, ...body.trailers?.values() });
  }

  watch(event: string): Promise<void> {
    if (!this.source) {
      const source = this.openSource(`${this.origin}/events?token=${encodeURIComponent(this.token)}`);
      this.source = source;
      // The server opens every stream with a comment line, so "open" comes
      // at once; the browser reconnects by itself after a drop. A stream the
      // server refuses (a wrong token) closes before it opens: the listen
      // fails, and the next one tries a new stream.
      this.opened = new Promise<void>((resolve, reject) => {
        if (source.readyState === 1) return resolve();
        source.onopen = () => resolve();
        source.onerror = () => {
          if (source.readyState !== 2) return;
          source.close();
          if (this.source === source) {
            this.source = null;
            this.watched.clear();
          }
          reject(NO_EVENTS_TEXT);
        };
      });
    }
    if (!this.watched.has(event)) {
      this.watched.add(event);
      this.source.addEventListener(event, (message: MessageEvent) => {
        let payload: unknown;
        try {
          payload = JSON.parse(String(message.data));
        } catch {
          logger.warn('Bridge', 'Dropped an event whose payload is not JSON', { event });
          return;
        }
        this.deliver(event, payload);
      });
    }
    return this.opened as Promise<void>;
  }
}

// The window's raw bodies: up to this size one ArrayBuffer, beyond it pieces.
export const WHOLE_BODY_LIMIT = 8 * 1024 * 1024;
export const PIECE_BYTES = 4 * 1024 * 1024;
// Pieces on their way at once once the command has taken the first: the
// core's streamed command holds the piece it reads and two queued behind it.
export const PIECES_IN_FLIGHT = 2;

function uploadId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export class WindowTransport implements Transport {
  readonly sendsBlobs = false;

  constructor(
    deliver: Deliver,
    private readonly fetchFn: FetchFn = (input, init) => fetch(input, init),
    scope: typeof globalThis = globalThis,
  ) {
    scope.__scribolant_event = (event: string, payload: unknown) => deliver(event, payload);
  }

  async call(command: string, body: BodyInit, headers: Record<string, string>): Promise<unknown> {
    if (typeof Blob !== 'undefined' && body instanceof Blob) {
      if (body.size > WHOLE_BODY_LIMIT) return this.callInPieces(command, body.size, blobPieces(body), headers);
      body = await body.arrayBuffer();
    }
    return readAnswer(await this.post(command, body, headers));
  }

  callPieced(command: string, body: PiecedBody, headers: Record<string, string>): Promise<unknown> {
    return this.callInPieces(command, body.size, body.pieces, headers, body.trailers);
  }

  watch(): Promise<void> {
    return Promise.resolve();
  }

  private post(command: string, body: BodyInit | undefined, headers: Record<string, string>): Promise<Response> {
    return this.fetchFn(`ipc://localhost/${encodeURIComponent(command)}`, { method: 'POST', headers, body });
  }

  private async callInPieces(
    command: string,
    size: number,
    source: AsyncIterable<Uint8Array>,
    headers: Record<string, string>,
    trailers?: PiecedBody['trailers'],
  ): Promise<unknown> {
    const id = uploadId();
    let settled = false;
    // Answered as soon as the answer's head is in, before its body is read:
    // a piece sent after that is refused and only costs the core.
    const answered = this.post(command, undefined, {
      ...headers,
      'Scribolant-Body-Id': id,
      'Scribolant-Body-Length': String(size),
      ...(trailers ? { 'Scribolant-Body-Trailer': trailers.names.join(',') } : {}),
    });
    answered.then(
      () => (settled = true),
      () => (settled = true),
    );
    const answer = answered.then(readAnswer);
    const send = async () => {
      // The next piece is made while this one is on its way, and the pieces
      // go out in order without waiting for each answer: until the first is
      // taken the core may not have the command yet and takes one piece
      // only, after that PIECES_IN_FLIGHT unanswered at a time.
      const pieces = source[Symbol.asyncIterator]();
      const unanswered: Promise<Response>[] = [];
      let limit = 1;
      let next = pieces.next();
      try {
        for (let at = 0; !settled; ) {
          let step: IteratorResult<Uint8Array>;
          try {
            step = await next;
          } catch (error) {
            // The command would wait for the rest until the core gives up
            // on it: it is told at once, and answers with the failure.
            if (!settled)
              void this.post(command, undefined, { 'Scribolant-Piece-Of': id, 'Scribolant-Body-Abandoned': '1' }).catch(() => {});
            throw error;
          }
          if (step.done) break;
          const piece = step.value;
          next = pieces.next();
          while (unanswered.length >= limit) {
            // Refused: the command has answered, or the body was cut short;
            // the command's own answer says which.
            if ((await unanswered.shift()!).status !== 204) return;
            limit = PIECES_IN_FLIGHT;
          }
          // The command may have answered meanwhile.
          if (settled) return;
          const last = at + piece.byteLength >= size;
          const after = last && trailers ? trailers.values() : {};
          unanswered.push(
            this.post(command, piece as BodyInit, {
              'Content-Type': 'application/octet-stream',
              'Scribolant-Piece-Of': id,
              'Scribolant-Piece-Offset': String(at),
              ...Object.fromEntries(Object.entries(after).map(([name, value]) => [`Scribolant-Trailer-${name}`, value])),
            }),
          );
          at += piece.byteLength;
        }
        for (const response of unanswered) await response;
      } finally {
        // What is left unawaited after a refusal fails unheard, and a source
        // left early stops.
        next.catch(() => {});
        for (const response of unanswered) response.catch(() => {});
        void pieces.return?.()?.catch(() => {});
      }
    };
    send().catch((error) => logger.warn('Bridge', 'Sending a body in pieces failed', { command, error: errorText(error) }));
    return answer;
  }
}

// A Blob's pieces of PIECE_BYTES, each read while the one before is sent.
async function* blobPieces(blob: Blob): AsyncGenerator<Uint8Array> {
  const read = (at: number) => blob.slice(at, Math.min(blob.size, at + PIECE_BYTES)).arrayBuffer();
  let next = read(0);
  try {
    for (let at = 0; at < blob.size; at += PIECE_BYTES) {
      const piece = await next;
      if (at + PIECE_BYTES < blob.size) next = read(at + PIECE_BYTES);
      yield new Uint8Array(piece);
    }
  } finally {
    next.catch(() => {});
  }
}

// The token of the browser transport: 64 hex digits in the URL fragment.
export function tokenFromHash(hash: string): string | null {
  const match = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(hash);
  return match ? match[1] : null;
}

// ---- the bridge -----------------------------------------------------------

export class Bridge {
  private readonly listeners = new Map<number, { event: string; handler: EventHandler<unknown> }>();
  private nextId = 1;
  readonly transport: Transport | null;

  constructor(makeTransport: (deliver: Deliver) => Transport | null) {
    this.transport = makeTransport((event, payload) => this.deliver(event, payload));
  }

  invoke<T = unknown>(command: string, args?: InvokeArgs, options: InvokeOptions = {}): Promise<T> {
    if (!this.transport) return Promise.reject(NO_CHANNEL_TEXT);
    let body: BodyInit;
    const headers: Record<string, string> = { ...(options.headers ?? {}) };
    if (isPiecedBody(args)) {
      headers['Content-Type'] = 'application/octet-stream';
      return this.transport.callPieced(command, args, headers) as Promise<T>;
    }
    if (typeof Blob !== 'undefined' && args instanceof Blob) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else if (args instanceof Uint8Array || args instanceof ArrayBuffer || Array.isArray(args)) {
      const bytes = Array.isArray(args) ? Uint8Array.from(args) : args instanceof ArrayBuffer ? new Uint8Array(args) : args;
      body = bytes as unknown as BodyInit;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args ?? {});
      headers['Content-Type'] = 'application/json';
    }
    return this.transport.call(command, body, headers) as Promise<T>;
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    if (!this.transport) throw NO_CHANNEL_TEXT;
    await this.transport.watch(event);
    const id = this.nextId++;
    this.listeners.set(id, { event, handler: handler as EventHandler<unknown> });
    return () => {
      this.listeners.delete(id);
    };
  }

  private deliver(event: string, payload: unknown): void {
    for (const [id, listener] of [...this.listeners]) {
      if (listener.event !== event) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (error) {
        // One failing handler must not keep the event from the others.
        logger.error('Bridge', 'Event handler failed', { event, error: errorText(error) });
      }
    }
  }
}

export function defaultTransport(deliver: Deliver, scope: typeof globalThis = globalThis): Transport | null {
  if (scope.__SCRIBOLANT_SHELL__ === true) return new WindowTransport(deliver, undefined, scope);
  const location = (scope as { location?: Location }).location;
  const token = location ? tokenFromHash(location.hash) : null;
  if (location && token) return new HttpTransport(location.origin, token, deliver);
  return null;
}

const bridge = new Bridge((deliver) => defaultTransport(deliver));

// ---- the page's functions -------------------------------------------------

export function invoke<T = unknown>(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  return bridge.invoke<T>(command, args, options);
}

// Whether the transport sends a Blob as it is (the browser), rather than as
// bytes it first reads back (the window).
export function transportSendsBlobs(): boolean {
  return bridge.transport?.sendsBlobs === true;
}

// A slice of a file as the raw body the transport sends fastest: the slice
// itself where the engine reads it as it sends, else its bytes, read at once
// so that a caller reading ahead has them while the previous body travels.
export function sliceBody(slice: Blob): Promise<RawBody> {
  return transportSendsBlobs() ? Promise.resolve(slice) : slice.arrayBuffer();
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge.listen<T>(event, handler);
}

// Whether the page reaches a core (the window, or the browser transport).
export function isInsideShell(): boolean {
  return bridge.transport !== null;
}

// Any failure as the text to show: an error object's message, else its text
// form, so the core's Dutch sentences reach the user unchanged.
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure !== null && typeof failure === 'object') {
    try {
      return JSON.stringify(failure);
    } catch {
      return String(failure);
    }
  }
  return String(failure);
}

export type DialogKind = 'info' | 'warning' | 'error';
export type DialogOptions =
  | string
  | { title?: string; kind?: DialogKind; okLabel?: string; cancelLabel?: string };

function dialogFields(options?: DialogOptions) {
  const record = typeof options === 'string' ? { title: options } : (options ?? {});
  return {
    title: record.title ?? null,
    kind: record.kind ?? null,
    okLabel: record.okLabel ?? null,
    cancelLabel: record.cancelLabel ?? null,
  };
}

// A modal yes/no dialog of the system; true when the first button was chosen.
export async function ask(text: string, options?: DialogOptions): Promise<boolean> {
  const f = dialogFields(options);
  const answer = await invoke<boolean>('plugin:dialog|ask', {
    message: text,
    title: f.title,
    kind: f.kind,
    yesButtonLabel: f.okLabel,
    noButtonLabel: f.cancelLabel,
  });
  return answer === true;
}

// A modal one-button dialog of the system; resolves when it closes.
export async function message(text: string, options?: DialogOptions): Promise<void> {
  const f = dialogFields(options);
  await invoke('plugin:dialog|message', { message: text, title: f.title, kind: f.kind, okButtonLabel: f.okLabel });
}

// Closes the application's window without asking the page again: for use
// once the user has answered the page's question about closing.
export async function closeWindow(): Promise<void> {
  await invoke('plugin:window|close');
}

// Opens an address with the system's handler; the core refuses addresses
// outside the maker's site and the sound settings.
export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}
