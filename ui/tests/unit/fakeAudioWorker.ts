// The audio worker of the recording screen, spoken for by a test: chunks
// when the test says, "complete" after "stop".
import { act } from '@testing-library/react';

import type { WorkerInbound, WorkerOutbound } from '../../src/recording/workerCore';

export function fakeAudioWorker() {
  const posted: string[] = [];
  const worker = {
    onmessage: null as ((e: { data: WorkerOutbound }) => void) | null,
    onerror: null,
    postMessage(m: WorkerInbound) {
      posted.push(m.type);
      if (m.type === 'stop') queueMicrotask(() => worker.onmessage?.({ data: { type: 'complete', data: { totalChunks: 0, vadStats: {} } } as WorkerOutbound }));
    },
    terminate() {},
    chunk(sessionId: string, c: number) {
      act(() =>
        worker.onmessage?.({
          data: {
            type: 'chunk',
            data: { chunkId: `${sessionId}-chunk-${c}`, int16Data: new Int16Array(1000).fill(c), sampleRate: 16000, startTime: c * 25_000, endTime: (c + 1) * 25_000 },
          } as WorkerOutbound,
        }),
      );
    },
  };
  return { worker, posted };
}
