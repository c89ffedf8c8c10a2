// Storage bench in Chromium against the real core (`scribolant --serve`):
//   - listing 200 meetings of 1,000 transcript lines (getAllConversations)
//   - the key bootstrap over 10 h of stored audio (loadAndInstallKey: the
//     stored-data tests and the migration pass over every audio record)
// each beside a bare loop over the same records (read, crypto.subtle.decrypt,
// JSON.parse for meetings) in the same run; prints the ratios and the JS heap.
// Run: make build && cd ui && npx vite-node bench/storage.bench.ts   (BENCH_HOURS=1 for a short run)
import { join } from 'node:path';

import { registerQuietly } from '../tests/browser/account';
import { buildDir, inPage, launchBrowser, startCore } from '../tests/browser/harness';

const MEETINGS = 200;
const LINES = 1000;
const HOURS = Number(process.env.BENCH_HOURS ?? 10);
const CHUNKS = Math.round((HOURS * 3600) / 25);

const core = await startCore(join(buildDir, 'scribolant'), ['--serve']);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await registerQuietly(page, core.url);

  // The same key, importable by the bare loop.
  const bare = `const raw = Uint8Array.from(atob(await main.invoke('get_idb_encryption_key')), (c) => c.charCodeAt(0));
    const key = await crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['decrypt']);
    const db = await new Promise((resolve) => { const r = indexedDB.open('scribolant-db'); r.onsuccess = () => resolve(r.result); });
    const open = (buffer) => { const b = new Uint8Array(buffer); return crypto.subtle.decrypt({ name: 'AES-GCM', iv: b.subarray(0, 12), tagLength: 128 }, key, b.subarray(12)); };`;
  const heap = `return performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) : null;`;

  await inPage(
    page,
    `const lines = Array.from({ length: arg.lines }, (_, i) => ({ id: 's' + i, start: i * 3, end: i * 3 + 2.5, text: 'Dit is regel ' + i + ' van het verslag over de begroting en de planning.', speaker: 'Spreker ' + (i % 4), speakerId: i % 4 }));
     for (let m = 0; m < arg.meetings; m++)
       await main.storage.putSession({ sessionId: 'session-' + (1700000000000 + m), startTime: 1700000000000 + m * 1000, state: 'stopped', chunks: [], totalDuration: 3600000, metadata: { name: 'Overleg ' + m }, transcript: lines });`,
    { meetings: MEETINGS, lines: LINES },
  );

  interface Timed {
    page: number;
    bare: number;
  }
  const listing = await inPage<Timed & { count: number; lines: number }>(
    page,
    `${bare}
     const t0 = performance.now();
     const list = await main.storage.getAllConversations();
     const t1 = performance.now();
     const stored = await new Promise((resolve) => { const r = db.transaction('sessions').objectStore('sessions').getAll(); r.onsuccess = () => resolve(r.result); });
     let n = 0;
     for (const s of stored) n += JSON.parse(new TextDecoder().decode(await open(s._encPayload))).transcript.length;
     const t2 = performance.now();
     db.close();
     return { count: list.length, lines: n, page: t1 - t0, bare: t2 - t1 };`,
  );

  await inPage(
    page,
    `const samples = new Int16Array(400000);
     for (let i = 0; i < samples.length; i++) samples[i] = (i * 37) % 65536 - 32768;
     for (let c = 0; c < arg.chunks; c++)
       await main.storage.saveAudioChunk({ chunkId: 'session-1700000000000-chunk-' + c, int16Data: samples, sampleRate: 16000, startTime: c * 25000, endTime: (c + 1) * 25000 });`,
    { chunks: CHUNKS },
  );
  const heapBefore = await inPage<number | null>(page, heap);
  const bootstrap = await inPage<Timed & { outcome: string; bytes: number }>(
    page,
    `${bare}
     main.storage.forgetKey();
     const t0 = performance.now();
     const outcome = await main.storage.loadAndInstallKey();
     const t1 = performance.now();
     let bytes = 0;
     await new Promise((resolve, reject) => {
       const pending = [];
       const r = db.transaction('audioData').objectStore('audioData').openCursor();
       r.onsuccess = () => { const c = r.result; if (!c) return resolve(Promise.all(pending)); pending.push(c.value._encInt16); if (pending.length >= 16) { const batch = pending.splice(0); Promise.all(batch.map(open)).then((o) => { for (const x of o) bytes += x.byteLength; }); } c.continue(); };
       r.onerror = () => reject(r.error);
     }).then((rest) => Promise.all(rest.map(open))).then((o) => { for (const x of o) bytes += x.byteLength; });
     const t2 = performance.now();
     db.close();
     return { outcome: outcome.kind, bytes, page: t1 - t0, bare: t2 - t1 };`,
  );
  const heapAfter = await inPage<number | null>(page, heap);

  const ratio = (r: Timed) => (r.page / r.bare).toFixed(2);
  console.log(`listing: ${listing.count} meetings, ${listing.lines} lines; page ${listing.page.toFixed(0)} ms, bare decrypt+parse ${listing.bare.toFixed(0)} ms, ratio ${ratio(listing)}`);
  console.log(`bootstrap over ${HOURS} h (${CHUNKS} chunks): page ${bootstrap.page.toFixed(0)} ms (${bootstrap.outcome}), bare read+decrypt ${bootstrap.bare.toFixed(0)} ms, ratio ${ratio(bootstrap)}`);
  console.log(`JS heap: ${heapBefore ?? '?'} MiB before the bootstrap, ${heapAfter ?? '?'} MiB after`);
} finally {
  await browser.close();
  await core.stop();
}
