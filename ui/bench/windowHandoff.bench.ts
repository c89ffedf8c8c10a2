// Hand-off bench in the real window: a seeded meeting of BENCH_HOURS (2 by
// default) of stored audio goes to the core through the window's transport,
// as the page sends it there (pieces of the one WAV). Beside each hand-off,
// in the same run: the page's own read and decrypt of the stored records
// (what the hand-off cannot go below); three rounds, the median ratio
// against its goal. With BENCH_BUSY=1 the rounds run with the machine kept
// busy beyond its cores (a spinning process per core and half as many
// again). Prints the core's resident memory before the hand-off and its
// peak during it, beside the goal: the body is never held whole, so the
// core grows by far less than the WAV.
// Run: make build && cd ui && npx vite-node bench/windowHandoff.bench.ts
import { spawn, type ChildProcess } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';

import { EMAIL, PASSWORD } from '../tests/browser/account';
import { startWindow } from '../tests/window/harness';

const HOURS = Number(process.env.BENCH_HOURS ?? '2');
const SAMPLES = 400_000;  // 25 s a chunk
const GROWTH_GOAL_MIB = 64;
const ROUNDS = 3;
const BUSY = process.env.BENCH_BUSY === '1';
// The hand-off at most this many times the store read, calm and busy.
const RATIO_GOAL = BUSY ? 2 : 1.3;

// The application WebKitWebDriver started for this session: the one whose
// home is the session's.
function applicationPid(home: string): number {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (!args.includes('--automation')) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home}`)) return Number(entry);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  throw new Error('the application of this session was not found');
}

function rssMiB(pid: number): number {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 'NaN');
  return kib / 1024;
}

const w = await startWindow({ walk: 'handoff-bench' });
try {
  await w.inPage(`await main.invoke('register_user', arg); await main.storage.loadAndInstallKey();`, {
    email: EMAIL,
    password: PASSWORD,
  });
  const pid = applicationPid(w.home);
  const chunks = Math.round((HOURS * 3600) / 25);
  const session = `session-${1700000000000 + HOURS * 1000}`;
  await w.inPage(
    `const samples = new Int16Array(arg.samples);
     for (let i = 0; i < samples.length; i++) samples[i] = (i * 37) % 65536 - 32768;
     for (let c = 0; c < arg.chunks; c++)
       await main.storage.saveAudioChunk({ chunkId: arg.session + '-chunk-' + c, int16Data: samples, sampleRate: 16000, startTime: c * 25000, endTime: (c + 1) * 25000 });`,
    { chunks, samples: SAMPLES, session },
  );

  const spinners: ChildProcess[] = [];
  if (BUSY)
    for (let i = 0; i < Math.ceil(availableParallelism() * 1.5); i++)
      spinners.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  const ratios: number[] = [];
  try {
    for (let round = 1; round <= ROUNDS; round++) {
      // What the hand-off cannot go below in this window: reading the
      // stored records back and decrypting them, nothing else.
      const readMs = await w.inPage<number>(
        `const chunks = await main.storage.getSessionChunks(arg);
         const t0 = performance.now();
         for (const chunk of chunks) await main.storage.getAudioChunk(chunk.chunkId);
         return performance.now() - t0;`,
        session,
      );
      const before = rssMiB(pid);
      let peak = before;
      const sampler = setInterval(() => {
        peak = Math.max(peak, rssMiB(pid));
      }, 50);
      const t0 = performance.now();
      const path = await w.inPage<string>(`return await main.audio.handOffSessionWav(arg);`, session);
      const ms = performance.now() - t0;
      clearInterval(sampler);
      peak = Math.max(peak, rssMiB(pid));
      await w.expectAlive();

      const wavMiB = (chunks * SAMPLES * 2 + 44) / 1048576;
      const growth = peak - before;
      ratios.push(ms / readMs);
      console.log(
        `round ${round}${BUSY ? ' (busy)' : ''}: window hand-off of ${HOURS} h (${wavMiB.toFixed(0)} MiB WAV) to ${path}: ${ms.toFixed(0)} ms, ` +
          `store read ${readMs.toFixed(0)} ms, ratio ${(ms / readMs).toFixed(2)}; ` +
          `core RSS ${before.toFixed(0)} MiB before, peak ${peak.toFixed(0)} MiB, growth ${growth.toFixed(0)} MiB ` +
          `(goal < ${GROWTH_GOAL_MIB} MiB: ${growth < GROWTH_GOAL_MIB ? 'met' : 'NOT met'})`,
      );
    }
  } finally {
    for (const spinner of spinners) spinner.kill();
  }
  const median = [...ratios].sort((a, b) => a - b)[Math.floor(ratios.length / 2)];
  console.log(
    `window hand-off of ${HOURS} h${BUSY ? ', machine busy' : ''}: median ratio to the store read ${median.toFixed(2)} ` +
      `(goal <= ${RATIO_GOAL}: ${median <= RATIO_GOAL ? 'met' : 'NOT met'})`,
  );
} finally {
  await w.stop();
}
