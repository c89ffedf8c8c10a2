// Module worker entry of the WAV digest: only the message plumbing; the work
// is in WavCollector.

import { WavCollector, type DigestReply, type DigestRequest } from './wavDigest';

const scope = self as unknown as {
  postMessage(message: DigestReply): void;
  onmessage: ((event: MessageEvent<DigestRequest>) => void) | null;
};

let collector = new WavCollector();

scope.onmessage = (event) => {
  const request = event.data;
  try {
    if (request.kind === 'hashOnly') collector.hashOnly(request.bytes);
    else if (request.kind === 'add') {
      collector.add(request.bytes, request.keep !== false);
      scope.postMessage({ kind: 'taken' });
    } else {
      scope.postMessage({ kind: 'done', result: collector.finish() });
      collector = new WavCollector();
    }
  } catch (error) {
    scope.postMessage({ kind: 'failed', error: String(error) });
  }
};
