// The audio worker of the recording screen, spoken for by a test: chunks
// when the test says, "complete" after "stop" (or, with `lateStop`, only
// when the test answers the stop).
import { act } from '@testing-library/react';

import type { WorkerInbound, WorkerOutbound } from '../../src/recording/workerCore';

export function fakeAudioWorker({ lateStop = false } = {}) {
  const posted: string[] = [];
  const complete = () => worker.onmessage?.({ data: { type: 'complete', data: { totalChunks: 0, vadStats: {} } } as WorkerOutbound });
  const worker = {
    onmessage: null as ((e: { data: WorkerOutbound }) => void) | null,
    onerror: null,
    terminated: false,
    postMessage(m: WorkerInbound) {
      posted.push(m.type);
      if (m.type === 'stop' && !lateStop) queueMicrotask(complete);
    },
    terminate() {
      worker.terminated = true;
    },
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
    /** The answer to a late stop: the last chunk (when given), then "complete". */
    answerStop(sessionId: string, lastChunk?: number) {
      if (lastChunk !== undefined) worker.chunk(sessionId, lastChunk);
      act(complete);
    },
  };
  return { worker, posted };
}
