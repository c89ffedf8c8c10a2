import { describe, expect, it, vi } from 'vitest';

import {
  Bridge,
  errorText,
  HttpTransport,
  NO_CHANNEL_TEXT,
  NO_EVENTS_TEXT,
  PIECE_BYTES,
  tokenFromHash,
  WHOLE_BODY_LIMIT,
  WindowTransport,
} from '../../src/lib/bridge';

const TOKEN = 'ab'.repeat(32);
const ORIGIN = 'http://127.0.0.1:4567';

interface Sent {
  url: string;
  init: RequestInit;
}

function answer(status: number, body: BodyInit | null, type = 'application/json'): Response {
  return new Response(body, { status, headers: { 'Content-Type': type } });
}

// A fake EventSource: tests push named events into it.
class FakeSource {
  static made: FakeSource[] = [];
  static refuse = false;
  readyState = 0;
  closed = false;
  onopen: ((event: Event) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  listeners = new Map<string, ((event: MessageEvent) => void)[]>();
  constructor(public url: string) {
    FakeSource.made.push(this);
    const refuse = FakeSource.refuse;
    queueMicrotask(() => {
      this.readyState = refuse ? 2 : 1;
      if (refuse) this.onerror?.(new Event('error'));
      else this.onopen?.(new Event('open'));
    });
  }
  close() {
    this.closed = true;
  }
  addEventListener(type: string, listener: (event: MessageEvent) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  push(type: string, data: string) {
    for (const listener of this.listeners.get(type) ?? []) listener(new MessageEvent(type, { data }));
  }
}

function httpBridge(respond: (sent: Sent) => Response = () => answer(200, 'null')) {
  const sent: Sent[] = [];
  FakeSource.made = [];
  const bridge = new Bridge(
    (deliver) =>
      new HttpTransport(
        ORIGIN,
        TOKEN,
        deliver,
        async (url, init) => {
          sent.push({ url, init });
          return respond({ url, init });
        },
        (url) => new FakeSource(url),
      ),
  );
  return { bridge, sent };
}

describe('invoke over the browser transport', () => {
  it('posts JSON arguments with the bearer token', async () => {
    const { bridge, sent } = httpBridge(() => answer(200, '{"version":"1.0.0"}'));
    await expect(bridge.invoke('get_version_info')).resolves.toEqual({ version: '1.0.0' });
    await bridge.invoke('delete_model', { modelId: 'whisper-large-v3', priority: null });
    expect(sent.map((s) => s.url)).toEqual([`${ORIGIN}/ipc/get_version_info`, `${ORIGIN}/ipc/delete_model`]);
    expect(sent[0].init.method).toBe('POST');
    expect(sent[0].init.body).toBe('{}');
    expect(sent[1].init.body).toBe('{"modelId":"whisper-large-v3","priority":null}');
    expect(sent[0].init.headers).toEqual({ 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}` });
  });

  it('encodes built-in names in the path', async () => {
    const { bridge, sent } = httpBridge();
    await bridge.invoke('plugin:log|log', { level: 4, message: 'm' });
    expect(sent[0].url).toBe(`${ORIGIN}/ipc/plugin%3Alog%7Clog`);
  });

  it.each([
    ['Uint8Array', new Uint8Array([0, 255, 1])],
    ['ArrayBuffer', new Uint8Array([0, 255, 1]).buffer],
    ['byte list', [0, 255, 1]],
  ])('sends a %s as a raw body with its headers', async (_kind, body) => {
    const { bridge, sent } = httpBridge();
    await bridge.invoke('write_pipeline_wav', body, {
      headers: { 'session-id': 's1', sha256: 'f'.repeat(64), Authorization: 'Bearer forged' },
    });
    const headers = sent[0].init.headers as Record<string, string>;
    expect(headers['Content-Type']).toBe('application/octet-stream');
    expect(headers['session-id']).toBe('s1');
    expect(headers.sha256).toBe('f'.repeat(64));
    expect(headers.Authorization).toBe(`Bearer ${TOKEN}`);
    // As a Blob: the browser uploads one far faster than bytes in memory.
    expect(sent[0].init.body).toBeInstanceOf(Blob);
    expect([...new Uint8Array(await (sent[0].init.body as Blob).arrayBuffer())]).toEqual([0, 255, 1]);
  });

  it.each([
    ['a short JSON text goes as it is', 100, 'string'],
    ['a long one as a Blob of the same text', 70_000, 'Blob'],
  ])('%s', async (_name, length, kind) => {
    const { bridge, sent } = httpBridge();
    const args = { text: 'é'.repeat(length) };
    await bridge.invoke('save_file_dialog', args);
    const body = sent[0].init.body;
    expect(body instanceof Blob ? 'Blob' : typeof body).toBe(kind);
    expect(body instanceof Blob ? await body.text() : body).toBe(JSON.stringify(args));
  });

  it.each([
    ['JSON result', answer(200, '[1,2]'), { value: [1, 2] }],
    ['empty result', answer(200, ''), { value: null }],
    ['Dutch rejection', answer(400, '"Niet geauthenticeerd — ontgrendel de app eerst"'), { error: 'Niet geauthenticeerd — ontgrendel de app eerst' }],
    ['object rejection', answer(400, '{"category":"disk_full","neededBytes":5}'), { error: { category: 'disk_full', neededBytes: 5 } }],
    ['token refused', answer(401, '"Unauthorized"'), { error: 'HTTP 401: Unauthorized' }],
    ['server failure', answer(500, ''), { error: 'HTTP 500' }],
  ])('turns a %s into the promise outcome', async (_name, response, outcome) => {
    const { bridge } = httpBridge(() => response);
    const result = bridge.invoke('x').then(
      (value) => ({ value }),
      (error) => ({ error }),
    );
    await expect(result).resolves.toEqual(outcome);
  });

  it('resolves a raw answer with its bytes', async () => {
    const { bridge } = httpBridge(() => answer(200, new Uint8Array([7, 8]), 'application/octet-stream'));
    const bytes = await bridge.invoke<ArrayBuffer>('export_wav_finish');
    expect([...new Uint8Array(bytes)]).toEqual([7, 8]);
  });
});

describe('events', () => {
  it('delivers by name until unlisten, over one stream', async () => {
    const { bridge } = httpBridge();
    const seen: unknown[] = [];
    const stopA = await bridge.listen('pipeline:progress', (e) => seen.push(['a', e]));
    await bridge.listen('download-progress', (e) => seen.push(['b', e.payload]));
    expect(FakeSource.made).toHaveLength(1);
    expect(FakeSource.made[0].url).toBe(`${ORIGIN}/events?token=${TOKEN}`);

    const source = FakeSource.made[0];
    source.push('pipeline:progress', '{"percent":5}');
    source.push('download-progress', '{"modelId":"m"}');
    stopA();
    source.push('pipeline:progress', '{"percent":6}');
    expect(seen).toEqual([
      ['a', { event: 'pipeline:progress', id: 1, payload: { percent: 5 } }],
      ['b', { modelId: 'm' }],
    ]);
  });

  it('keeps delivering to other handlers when one throws, and drops payloads that are not JSON', async () => {
    const { bridge } = httpBridge();
    const seen: unknown[] = [];
    await bridge.listen('e', () => {
      throw new Error('handler fault');
    });
    await bridge.listen('e', (e) => seen.push(e.payload));
    FakeSource.made[0].push('e', 'not json');
    FakeSource.made[0].push('e', '3');
    expect(seen).toEqual([3]);
  });

  it('rejects listen when the stream is refused, and opens a new stream for the next listen', async () => {
    const { bridge } = httpBridge();
    FakeSource.refuse = true;
    await expect(bridge.listen('e', vi.fn())).rejects.toBe(NO_EVENTS_TEXT);
    FakeSource.refuse = false;
    const seen: unknown[] = [];
    await bridge.listen('e', (e) => seen.push(e.payload));
    expect(FakeSource.made).toHaveLength(2);
    expect(FakeSource.made[0].closed).toBe(true);
    FakeSource.made[1].push('e', '1');
    expect(seen).toEqual([1]);
  });

  it('reaches the window through the function the shell calls', async () => {
    const scope = {} as typeof globalThis;
    const sent: string[] = [];
    const bridge = new Bridge(
      (deliver) =>
        new WindowTransport(
          deliver,
          async (url) => {
            sent.push(url);
            return answer(200, 'true');
          },
          scope,
        ),
    );
    const seen: unknown[] = [];
    const stop = await bridge.listen('download-progress', (e) => seen.push(e.payload));
    scope.__scribolant_event?.('download-progress', { percentage: 50 });
    scope.__scribolant_event?.('other', 1);
    stop();
    scope.__scribolant_event?.('download-progress', { percentage: 60 });
    expect(seen).toEqual([{ percentage: 50 }]);
    await expect(bridge.invoke('plugin:dialog|ask', { message: 'm' })).resolves.toBe(true);
    expect(sent).toEqual(['ipc://localhost/plugin%3Adialog%7Cask']);
  });
});

// A fake window core that plays the piece protocol: it keeps what each
// request carried, and answers the command once all its pieces are in (or at
// once, with `refuseAfter` pieces taken, as a command that fails early; with
// `answerLate` its answer comes a moment after the refused piece's). With
// `takeLater` a piece after the first is taken (answered) only once the next
// has come, as a command busy with the one before; a piece out of order or beyond what the
// core holds unanswered (one before the first is taken, two after) fails
// the test, as the core fails the upload.
function windowCore(options: { refuseAfter?: number; answerAfter?: number; answerLate?: boolean; takeLater?: boolean } = {}) {
  const requests: { url: string; headers: Record<string, string>; body: BodyInit | null | undefined }[] = [];
  const received: Uint8Array[] = [];
  const faults: string[] = [];
  let finish: (response: Response) => void = () => {};
  let expected = 0;
  const waiting: (() => void)[] = [];
  let mostUnanswered = 0;
  let taken = 0;
  const fetchFn = async (url: string, init: RequestInit): Promise<Response> => {
    const headers = init.headers as Record<string, string>;
    requests.push({ url, headers, body: init.body });
    if (init.body instanceof Blob) throw new Error('the window engine crashes on a Blob body');
    if (headers['Scribolant-Body-Id']) {
      expected = Number(headers['Scribolant-Body-Length']);
      return new Promise<Response>((resolve) => (finish = resolve));
    }
    if (headers['Scribolant-Body-Abandoned']) {
      finish(answer(400, JSON.stringify('De WAV is niet volledig ontvangen: de pagina brak het verzenden af')));
      return new Response(null, { status: 204 });
    }
    if (headers['Scribolant-Piece-Of'] && options.takeLater) {
      const offset = Number(headers['Scribolant-Piece-Offset']);
      const at = received.reduce((n, piece) => n + piece.length, 0);
      if (offset !== at) faults.push(`piece at ${offset} came when ${at} bytes were in`);
      if (waiting.length >= (taken === 0 ? 1 : 2)) faults.push(`piece at ${offset} came with ${waiting.length} unanswered`);
      received.push(new Uint8Array(init.body as ArrayBuffer));
      const done = at + (init.body as ArrayBuffer).byteLength === expected;
      const response = new Promise<Response>((resolve) => waiting.push(() => resolve(new Response(null, { status: 204 }))));
      mostUnanswered = Math.max(mostUnanswered, waiting.length);
      // The first piece is taken at once; after it the command is slow and
      // takes a piece only once the next has come, or when it is the last.
      while (waiting.length > 0 && (taken === 0 || waiting.length > 1 || done)) {
        waiting.shift()!();
        taken++;
      }
      if (done) queueMicrotask(() => finish(answer(200, JSON.stringify(expected))));
      return response;
    }
    if (headers['Scribolant-Piece-Of']) {
      if (options.refuseAfter !== undefined && received.length >= options.refuseAfter) {
        const refused = () => finish(answer(400, JSON.stringify('De WAV is ongeldig')));
        if (options.answerLate) setTimeout(refused, 50);
        else refused();
        return answer(409, JSON.stringify('de opdracht is al beantwoord'));
      }
      received.push(new Uint8Array(init.body as ArrayBuffer));
      // The command fails once it has taken this many pieces, while the
      // piece itself was taken: nothing tells the page but the answer.
      if (options.answerAfter !== undefined && received.length === options.answerAfter)
        finish(answer(400, JSON.stringify('De WAV is ongeldig')));
      const total = received.reduce((n, piece) => n + piece.length, 0);
      if (total === expected) queueMicrotask(() => finish(answer(200, JSON.stringify(total))));
      return new Response(null, { status: 204 });
    }
    return answer(200, JSON.stringify(new Uint8Array(init.body as ArrayBuffer).length));
  };
  const bridge = new Bridge((deliver) => new WindowTransport(deliver, fetchFn, {} as typeof globalThis));
  return { bridge, requests, received, faults, mostUnanswered: () => mostUnanswered };
}

function blobOf(size: number): { blob: Blob; bytes: Uint8Array } {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 7 + (i >> 12)) & 0xff;
  return { blob: new Blob([bytes]), bytes };
}

describe('raw bodies through the window', () => {
  it.each([
    ['a small Blob', 1000, 1],
    ['a Blob of exactly the whole-body limit', WHOLE_BODY_LIMIT, 1],
    ['a Blob one byte over it', WHOLE_BODY_LIMIT + 1, 3],
    ['a Blob of several whole pieces', 3 * PIECE_BYTES, 3],
  ])('never hands the engine a Blob: %s arrives byte for byte', async (_name, size, pieces) => {
    const core = windowCore();
    const { blob, bytes } = blobOf(size);
    await expect(core.bridge.invoke('write_pipeline_wav', blob, { headers: { 'session-id': 's1' } })).resolves.toBe(size);
    const withBody = core.requests.filter((r) => r.body !== undefined);
    expect(withBody).toHaveLength(pieces);
    if (pieces > 1) {
      const [command, ...rest] = core.requests;
      expect(command.headers['session-id']).toBe('s1');
      expect(command.body).toBeUndefined();
      expect(rest.map((r) => r.headers['Scribolant-Piece-Offset'])).toEqual(
        rest.map((_r, i) => String(i * PIECE_BYTES)),
      );
      expect(new Set(rest.map((r) => r.headers['Scribolant-Piece-Of']))).toEqual(
        new Set([command.headers['Scribolant-Body-Id']]),
      );
      const joined = new Uint8Array(size);
      let at = 0;
      for (const piece of core.received) {
        joined.set(piece, at);
        at += piece.length;
      }
      // Compared as one buffer: a deep comparison of megabytes takes minutes.
      expect(Buffer.compare(joined, bytes)).toBe(0);
    }
  });

  // A body made as it is sent: its pieces, the last one short.
  async function* piecesOf(bytes: Uint8Array) {
    for (let at = 0; at < bytes.length; at += PIECE_BYTES) yield bytes.slice(at, at + PIECE_BYTES);
  }

  it.each(['a Blob', 'a body made as it is sent'])('sends %s in order, the first piece alone and then two at a time while the command takes them', async (kind) => {
    const core = windowCore({ takeLater: true });
    const { blob, bytes } = blobOf(6 * PIECE_BYTES + 5);
    const body = kind === 'a Blob' ? blob : { size: bytes.length, pieces: piecesOf(bytes) };
    await expect(core.bridge.invoke('write_pipeline_wav', body)).resolves.toBe(blob.size);
    expect(core.requests[0].headers['Scribolant-Body-Length']).toBe(String(bytes.length));
    expect(core.faults).toEqual([]);
    expect(core.mostUnanswered()).toBe(2);
    const joined = new Uint8Array(await new Blob(core.received as BlobPart[]).arrayBuffer());
    expect(Buffer.compare(joined, bytes)).toBe(0);
  });

  // A digest made as the body is sent: named on the command, its value on
  // the last piece only, made once that piece is out of the source.
  it('sends the headers that come after a body with its last piece, and gathers them into the call in the browser', async () => {
    const { bytes } = blobOf(2 * PIECE_BYTES + 9);
    let made = 0;
    async function* counted() {
      for await (const piece of piecesOf(bytes)) {
        made += 1;
        yield piece;
      }
    }
    const trailers = { names: ['sha256'], values: () => ({ sha256: `after ${made} pieces` }) };
    const core = windowCore();
    await expect(core.bridge.invoke('write_pipeline_wav', { size: bytes.length, pieces: counted(), trailers }, { headers: { 'session-id': 's' } })).resolves.toBe(bytes.length);
    const [command, ...pieces] = core.requests;
    expect(command.headers['Scribolant-Body-Trailer']).toBe('sha256');
    expect(pieces.map((p) => p.headers['Scribolant-Trailer-sha256'])).toEqual([undefined, undefined, 'after 3 pieces']);

    made = 0;
    const { bridge, sent } = httpBridge(() => answer(200, '"ok"'));
    await expect(bridge.invoke('write_pipeline_wav', { size: bytes.length, pieces: counted(), trailers }, { headers: { 'session-id': 's' } })).resolves.toBe('ok');
    expect(sent[0].init.headers).toMatchObject({ 'session-id': 's', sha256: 'after 3 pieces' });
  });

  it('ends a body whose source fails, so that its command answers at once', async () => {
    const core = windowCore();
    const { bytes } = blobOf(3 * PIECE_BYTES);
    async function* failing() {
      yield bytes.slice(0, PIECE_BYTES);
      throw new Error('the records differ');
    }
    await expect(core.bridge.invoke('write_pipeline_wav', { size: bytes.length, pieces: failing() })).rejects.toBe(
      'De WAV is niet volledig ontvangen: de pagina brak het verzenden af',
    );
    const abandoned = core.requests.filter((r) => r.headers['Scribolant-Body-Abandoned']);
    expect(abandoned.map((r) => r.headers['Scribolant-Piece-Of'])).toEqual([core.requests[0].headers['Scribolant-Body-Id']]);
  });

  // The requests seen: the command and the pieces sent before its answer
  // came or a piece was refused (the refused one included), and at most the
  // one that may have been on its way beside it; not the rest.
  it.each([
    ['the piece after its answer is refused', { refuseAfter: 1 }, 3],
    ['every piece was taken', { answerAfter: 2 }, 3],
    ['a piece is refused, the answer still to come', { refuseAfter: 1, answerLate: true }, 3],
  ])('stops sending pieces once the command has answered or refused one: %s', async (_name, options, requests) => {
    const core = windowCore(options);
    const { blob } = blobOf(5 * PIECE_BYTES);
    await expect(core.bridge.invoke('write_pipeline_wav', blob)).rejects.toBe('De WAV is ongeldig');
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(core.requests.length).toBeGreaterThanOrEqual(requests);
    expect(core.requests.length).toBeLessThanOrEqual(requests + 1);
  });
});

describe('without a core', () => {
  it('rejects commands and subscriptions with the missing-channel text', async () => {
    const bridge = new Bridge(() => null);
    await expect(bridge.invoke('get_version_info')).rejects.toBe(NO_CHANNEL_TEXT);
    await expect(bridge.listen('e', vi.fn())).rejects.toBe(NO_CHANNEL_TEXT);
  });
});

describe('tokenFromHash', () => {
  it.each([
    [`#token=${TOKEN}`, TOKEN],
    [`#help/start&token=${TOKEN}`, TOKEN],
    [`#token=${TOKEN}&x=1`, TOKEN],
    ['#token=abc', null],
    [`#token=${TOKEN}0`, null],
    [`#token=${TOKEN.toUpperCase()}`, null],
    ['', null],
  ])('%s', (hash, token) => {
    expect(tokenFromHash(hash)).toBe(token);
  });
});

describe('errorText', () => {
  it.each([
    [new Error('Opslaan mislukt'), 'Opslaan mislukt'],
    ['Niet geauthenticeerd — ontgrendel de app eerst', 'Niet geauthenticeerd — ontgrendel de app eerst'],
    [{ category: 'stalled' }, '{"category":"stalled"}'],
    [42, '42'],
    [null, 'null'],
  ])('%o', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
