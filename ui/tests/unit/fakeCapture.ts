// The microphone of the recording screen, spoken for by a test: opening it
// succeeds, or fails with `microphone.failure` as the engine fails when no
// device exists; the capture graph only passes "init" on to the worker.
// A test file mocks the capture module with it:
//   vi.mock('../../src/recording/capture', async (importOriginal) =>
//     (await import('./fakeCapture')).fakeCapture(await importOriginal()));
import type * as Capture from '../../src/recording/capture';
import type { WorkerInbound } from '../../src/recording/workerCore';

export const microphone = { failure: null as unknown };

export function fakeCapture(real: typeof Capture) {
  return {
    ...real,
    acquireStream: async () => {
      if (microphone.failure) throw microphone.failure;
      return { getTracks: () => [], getAudioTracks: () => [] };
    },
    buildCaptureGraph: async (_stream: unknown, init: WorkerInbound, hooks: { post: (m: WorkerInbound) => void }) => {
      hooks.post(init);
      return { teardown() {} };
    },
  };
}
