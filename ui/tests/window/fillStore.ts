// Fills the page's store as earlier meetings would: records of `samples`
// under the meeting 'session-1000', numbered from `first`, until the store
// refuses one or, with `above`, while more than that many bytes are free.
// Answers how many went in. (The engine grants the store's quota in steps
// as it fills, so the room it reports is the real one only once a write has
// been refused.)
import type { WindowSession } from './harness';

export function fillStore(w: WindowSession, first: number, samples: number, above?: number): Promise<number> {
  return w.inPage<number>(
    `let n = 0;
     const data = new Int16Array(arg.samples).map((_, i) => (i * 7919) % 20000);
     for (;;) {
       if (arg.above !== null) {
         const e = await navigator.storage.estimate();
         if (e.quota - e.usage <= arg.above) return n;
       }
       try {
         await main.storage.saveAudioChunk({ chunkId: 'session-1000-chunk-' + (arg.first + n), int16Data: data, sampleRate: 16000, startTime: (arg.first + n) * 25000, endTime: (arg.first + n + 1) * 25000 });
       } catch (e) {
         if (e && e.name === 'QuotaExceededError') return n;
         throw e;
       }
       n++;
     }`,
    { first, samples, above: above ?? null },
  );
}
