// Module worker entry of the WAV digest: only the message plumbing; the work
// is in WavCollector.

import { fastCollector, type DigestReply, type DigestRequest } from './wavDigest';

const scope = self as unknown as {
  postMessage(message: DigestReply): void;
  onmessage: ((event: MessageEvent<DigestRequest>) => void) | null;
};

// The collector's hash is made asynchronously (its WebAssembly is compiled
// once per worker), so each request waits its turn behind the ones before it.
let collector = fastCollector();
let turn: Promise<void> = Promise.resolve();

scope.onmessage = (event) => {
  const request = event.data;
  turn = turn.then(async () => {
    try {
      const current = await collector;
      if (request.kind === 'hashOnly') current.hashOnly(request.bytes);
      else if (request.kind === 'add') {
        current.add(request.bytes, request.keep !== false);
        scope.postMessage({ kind: 'taken' });
      } else {
        scope.postMessage({ kind: 'done', result: current.finish() });
        collector = fastCollector();
      }
    } catch (error) {
      scope.postMessage({ kind: 'failed', error: String(error) });
    }
  });
};
