// Backup bench: a stored meeting of BENCH_HOURS (2 by default) is exported
// with its audio and then, the meeting deleted, imported back, in Chromium
// over `--serve` and in the real window; the save and open dialogs are
// answered from a file. Beside each round, in the same run: `zip -0` of the
// same audio bytes as files and `openssl enc` of the archive. BENCH_ROUNDS
// rounds (3 by default), the median ratios against the goal.
// Run: make build && cd ui && npx vite-node bench/backup.bench.ts
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { registerQuietly, EMAIL, PASSWORD } from '../tests/browser/account';
import { buildDir, dialogAnswers, inPage, launchBrowser, startCore } from '../tests/browser/harness';
import { startWindow } from '../tests/window/harness';

const HOURS = Number(process.env.BENCH_HOURS ?? '2');
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? '3');
const SAMPLES = 400_000; // 25 s a chunk
const GOAL_RATIO = 10;
const BACKUP_PASSWORD = 'Back-up!2024';
const CHUNKS = Math.round((HOURS * 3600) / 25);
const SESSION = `session-${1700000000000 + HOURS * 1000}`;

type Run = <T>(body: string, arg?: unknown) => Promise<T>;

const SEED = `
  const samples = new Int16Array(arg.samples);
  for (let i = 0; i < samples.length; i++) samples[i] = (i * 37) % 65536 - 32768;
  await main.storage.putSession({ sessionId: arg.session, startTime: 1700000000000, lastUpdate: 1700000000000, state: 'stopped', chunks: [], totalDuration: arg.chunks * 25000, metadata: { name: 'Back-up bench' } });
  for (let c = 0; c < arg.chunks; c++)
    await main.storage.saveAudioChunk({ chunkId: arg.session + '-chunk-' + c, int16Data: samples, sampleRate: 16000, startTime: c * 25000, endTime: (c + 1) * 25000 });`;

const EXPORT = `
  const t0 = performance.now();
  const path = await main.backup.exportBackup(true, arg, () => {});
  if (!path) throw new Error('the export was not saved');
  return performance.now() - t0;`;

// The meeting goes first, so the import restores all of it.
const IMPORT = `
  await main.storage.deleteConversation(arg.session);
  const operation = await main.backup.pickBackupFile();
  const t0 = performance.now();
  const summary = await main.backup.importBackup(arg.password, operation, () => {}, { isCancelled: () => false });
  const ms = performance.now() - t0;
  if (summary.imported !== 1 || summary.audioRestored !== arg.chunks) throw new Error('the import restored ' + JSON.stringify(summary));
  return ms;`;

const dir = mkdtempSync(join(tmpdir(), 'backup-bench-'));

// The same audio bytes as files, archived without compression and sealed
// by the system's tools.
function reference(): number {
  const audio = join(dir, 'audio');
  mkdirSync(audio, { recursive: true });
  const samples = new Int16Array(SAMPLES);
  for (let i = 0; i < samples.length; i++) samples[i] = ((i * 37) % 65536) - 32768;
  for (let c = 0; c < CHUNKS; c++) writeFileSync(join(audio, `${SESSION}-chunk-${c}.pcm`), Buffer.from(samples.buffer));
  const t0 = performance.now();
  execFileSync('zip', ['-0', '-q', '-r', join(dir, 'ref.zip'), 'audio'], { cwd: dir });
  execFileSync('openssl', ['enc', '-aes-256-cbc', '-pbkdf2', '-salt', '-pass', 'pass:bench', '-in', join(dir, 'ref.zip'), '-out', join(dir, 'ref.enc')]);
  const ms = performance.now() - t0;
  rmSync(audio, { recursive: true, force: true });
  rmSync(join(dir, 'ref.zip'));
  rmSync(join(dir, 'ref.enc'));
  return ms;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function rounds(where: string, run: Run, answer: (line: string) => void): Promise<string> {
  await run(SEED, { samples: SAMPLES, chunks: CHUNKS, session: SESSION });
  const exports: number[] = [];
  const imports: number[] = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const file = join(dir, `${where}-${round}.sbbackup`);
    answer(file);
    const exportMs = await run<number>(EXPORT, BACKUP_PASSWORD);
    answer(file);
    const importMs = await run<number>(IMPORT, { password: BACKUP_PASSWORD, session: SESSION, chunks: CHUNKS });
    rmSync(file, { force: true });
    const referenceMs = reference();
    exports.push(exportMs / referenceMs);
    imports.push(importMs / referenceMs);
    console.log(
      `${where} round ${round}: export ${exportMs.toFixed(0)} ms, import ${importMs.toFixed(0)} ms, zip -0 + openssl enc ${referenceMs.toFixed(0)} ms; ` +
        `ratios ${(exportMs / referenceMs).toFixed(1)} and ${(importMs / referenceMs).toFixed(1)}`,
    );
  }
  const verdict = (ratio: number) => `${ratio.toFixed(1)} (goal <= ${GOAL_RATIO}: ${ratio <= GOAL_RATIO ? 'met' : 'NOT met'})`;
  return `${where}, backup of ${HOURS} h (${CHUNKS} chunks): median ratio export ${verdict(median(exports))}, import ${verdict(median(imports))}`;
}

const lines: string[] = [];
try {
  const answers = dialogAnswers(dir, 'chromium.answers');
  const core = await startCore(join(buildDir, 'scribolant'), ['--serve', '--dialog-answers', answers.path]);
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await registerQuietly(page, core.url);
    lines.push(await rounds('chromium', (body, arg) => inPage(page, body, arg), answers.answer));
  } finally {
    await browser.close();
    await core.stop();
  }

  const w = await startWindow({ walk: 'backup-bench' });
  try {
    await w.inPage(`await main.invoke('register_user', arg); await main.storage.loadAndInstallKey();`, { email: EMAIL, password: PASSWORD });
    lines.push(await rounds('window', (body, arg) => w.inPage(body, arg), w.answers.answer));
    await w.expectAlive();
  } finally {
    await w.stop();
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
console.log('\nbackup bench');
for (const line of lines) console.log(line);
