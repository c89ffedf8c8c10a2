// Module worker entry of the audio worker: only the message plumbing; the
// work is in AudioWorkerCore. Debug and info logging are off in the worker;
// warnings go to its console as "[AudioWorker] message {details}".

import { AudioWorkerCore, type WorkerInbound } from './workerCore';

const scope = self as unknown as {
  postMessage(message: unknown): void;
  onmessage: ((event: MessageEvent<WorkerInbound>) => void) | null;
};

const core = new AudioWorkerCore(
  (message) => scope.postMessage(message),
  (message, details) => console.warn(`[AudioWorker] ${message} ${JSON.stringify(details)}`),
);

scope.onmessage = (event) => {
  try {
    core.handle(event.data);
  } catch (error) {
    console.error(`[AudioWorker] Failed to handle message ${JSON.stringify({ error: String(error) })}`);
  }
};
