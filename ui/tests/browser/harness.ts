// Starts a core on the browser transport and a headless Chromium against it.
// The core runs with HOME and the XDG folders in a fresh temporary folder,
// prints "Serving on <url>" and is stopped with SIGTERM. Chromium is
// Debian's own; no browser is ever downloaded.

import { spawn, type ChildProcess } from 'node:child_process';
import { appendFileSync, chmodSync, copyFileSync, cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium, type Browser, type Page } from 'playwright-core';

import { toneWav } from './audioFiles';

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = resolve(process.env.SCRIBOLANT_BUILD_DIR ?? join(here, '../../../build'));
export const CHROMIUM = process.env.SCRIBOLANT_CHROMIUM ?? '/usr/bin/chromium';

export interface Core {
  url: string; // with the token fragment
  origin: string;
  token: string;
  home: string; // HOME; unless prepared beforehand, XDG config, data and cache are folders in it
  out: string[]; // lines on standard output after the first
  err: string[]; // lines on standard error
  stop(): Promise<void>;
  // Resolves once a line on either stream matches; rejects after `within` ms.
  waitForLine(match: (line: string) => boolean, within?: number): Promise<string>;
}

export interface CoreOptions {
  // A home prepared beforehand (such as by demo-home); the XDG folders then
  // stay unset, so the application finds its folders below it.
  home?: string;
  // Further variables for the core and its child programs.
  env?: Record<string, string>;
}

// Hands each whole line of a child's output stream to `sink`, without its newline.
export function splitLines(stream: NodeJS.ReadableStream, sink: (line: string) => void): void {
  let rest = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk: string) => {
    rest += chunk;
    let at: number;
    while ((at = rest.indexOf('\n')) >= 0) {
      sink(rest.slice(0, at));
      rest = rest.slice(at + 1);
    }
  });
}

export async function startCore(executable: string, args: string[] = [], options: CoreOptions = {}): Promise<Core> {
  if (!existsSync(executable)) throw new Error(`${executable} is missing: build the project first (make build)`);
  const home = options.home ?? mkdtempSync(join(tmpdir(), 'scribolant-ui-'));
  const child: ChildProcess = spawn(executable, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: options.home
      ? { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home, TMPDIR: home, ...options.env }
      : {
          ...options.env,
          PATH: process.env.PATH ?? '/usr/bin:/bin',
          HOME: home,
          XDG_CONFIG_HOME: join(home, 'config'),
          XDG_DATA_HOME: join(home, 'data'),
          XDG_CACHE_HOME: join(home, 'cache'),
          TMPDIR: home,
        },
  });
  const out: string[] = [];
  const err: string[] = [];
  const waiters: { match: (line: string) => boolean; resolve: (line: string) => void }[] = [];
  const onLine = (into: string[]) => (line: string) => {
    into.push(line);
    for (const waiter of [...waiters])
      if (waiter.match(line)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(line);
      }
  };
  const exited = new Promise<void>((done) => child.once('exit', () => done()));

  let serving: (line: string) => void = () => {};
  const servingLine = new Promise<string>((resolveLine, reject) => {
    serving = resolveLine;
    child.once('exit', (code) => reject(new Error(`core ended (${code}) before serving: ${err.join('\n')}`)));
    setTimeout(() => reject(new Error(`core printed no "Serving on" line: ${err.join('\n')}`)), 30_000).unref();
  });
  let first = true;
  splitLines(child.stdout!, (line) => {
    if (first && line.startsWith('Serving on ')) {
      first = false;
      serving(line);
      return;
    }
    onLine(out)(line);
  });
  splitLines(child.stderr!, onLine(err));

  const line = await servingLine;
  const match = /^Serving on (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})$/.exec(line);
  if (!match) throw new Error(`unexpected serving line: ${line}`);
  return {
    url: `${match[1]}/#token=${match[2]}`,
    origin: match[1],
    token: match[2],
    home,
    out,
    err,
    async stop() {
      child.kill('SIGTERM');
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
    waitForLine(matchLine, within = 60_000) {
      const seen = [...out, ...err].find(matchLine);
      if (seen !== undefined) return Promise.resolve(seen);
      return new Promise<string>((resolveLine, reject) => {
        const waiter = { match: matchLine, resolve: resolveLine };
        waiters.push(waiter);
        setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`no such line; out: ${out.join(' | ')}; err: ${err.join(' | ')}`));
        }, within).unref();
      });
    },
  };
}

// A link of the executable in `home`/app with the build's child programs
// beside it, the engines being the stand-ins (build/bin/engines holds the
// real programs once set-up built them).
export function executableWithStandins(home: string): string {
  const dir = join(home, 'app');
  mkdirSync(dir);
  const exe = join(dir, 'scribolant');
  try {
    linkSync(join(buildDir, 'scribolant'), exe);
  } catch {
    copyFileSync(join(buildDir, 'scribolant'), exe);
    chmodSync(exe, 0o755);
  }
  cpSync(join(buildDir, 'bin'), join(dir, 'bin'), { recursive: true });
  cpSync(join(buildDir, 'standins/engines'), join(dir, 'bin/engines'), { recursive: true, force: true });
  return exe;
}

export async function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// Chromium with its fake microphone playing a 5 s, −20 dBFS 440 Hz tone at 48 kHz (made in `folder`),
// or the given WAV, in a loop; the page is granted the microphone without a prompt.
export function launchWithFakeMicrophone(folder: string, wav?: string): Promise<Browser> {
  const sound = wav ?? join(folder, 'tone.wav');
  if (wav === undefined) toneWav(sound, 5, 48000);
  return launchBrowser([
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${sound}`,
    '--autoplay-policy=no-user-gesture-required',
  ]);
}

// The first-run gate weighs this machine's own memory and free disk. A walk
// that is about the set-up after it gets the answer of a machine that meets
// every bound, so that a nearly full disk on the test machine cannot stop it
// at the gate; the gate's own walk routes its answers itself.
export const SUPPORTED_MACHINE = { verdict: { verdict: 'supported' }, diskRecoverable: false };
export async function pastHardwareGate(page: Page): Promise<void> {
  await page.route('**/ipc/check_hardware_eligibility', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(SUPPORTED_MACHINE) }),
  );
}

// Runs `body` (plain JavaScript, the body of an async function) in the page
// with `main` bound to the page's bridge and logger (window.__scribolant)
// and `arg` to the given value.
export function inPage<T>(page: Page, body: string, arg: unknown = null): Promise<T> {
  return page.evaluate(`(async (arg) => {
    const main = window.__scribolant;
    ${body}
  })(${JSON.stringify(arg)})`) as Promise<T>;
}

// Collects the page's reports of content-security-policy violations.
export async function watchPolicyViolations(page: Page): Promise<string[]> {
  const violations: string[] = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  return violations;
}

// An empty `--dialog-answers` file in `dir` and a way to add the next answer
// while the core runs (it reads the file again at every dialog).
export function dialogAnswers(dir: string, name = 'answers.txt'): { path: string; answer(line: string): void } {
  const path = join(dir, name);
  writeFileSync(path, '');
  return { path, answer: (line) => appendFileSync(path, `${line}\n`) };
}
