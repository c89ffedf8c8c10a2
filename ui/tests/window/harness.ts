// The real window as a test target: the application's own WebKitGTK window
// on a virtual screen of its own (Xvfb), driven by Debian's WebKitWebDriver
// over W3C WebDriver (selenium-webdriver). No browser stands in between: the
// page talks to the core through the window's ipc:// scheme, as a user's.
//
// How a walk runs in the window
//   const w = await startWindow({ walk: 'look', width: 1024, height: 700 });
//     - starts Xvfb at that screen size (default 1280x800), a private
//       PulseAudio when `microphone` is asked for, and WebKitWebDriver, which
//       launches `scribolant --automation --dialog-answers <file>` (a link of
//       this build's executable with the stand-in engines beside it) with
//       HOME and XDG_CONFIG_HOME/XDG_DATA_HOME/XDG_CACHE_HOME in a fresh
//       temporary folder, or in `home` (a demo-home, made beforehand: its
//       models are present) with the XDG variables unset;
//     - prints the folder the walk's screenshots go to (SCRIBOLANT_WINDOW_SHOTS
//       chooses its parent; the default is the system's temporary folder).
//   w.page            the page, behind the part of Playwright's Page API that
//                     the walks use (page.ts): getByRole, getByText,
//                     locator, waitFor, click, fill, ... Step helpers written
//                     against WalkPage run in Chromium and here alike.
//   w.inPage(body, arg)  as the Chromium harness's inPage: `main` is the
//                     page's window.__scribolant (bridge, storage, logger).
//   w.screenshot(name) the whole virtual screen as <shots>/<nn>-<name>.png,
//                     the window's frame and any GTK dialog included.
//   w.answers.answer(line)  the next line of the dialog answers file (file
//                     dialogs take a path, questions "yes"/"no"), as --serve.
//   w.route(command, answer)  what page.route(...).fulfill does in Chromium:
//                     the page's fetch to ipc://localhost/<command> is
//                     answered with `answer` (JSON, status 200) from then on,
//                     until the page reloads. A start-up call (the first-run
//                     hardware gate) runs before any walk code can route it:
//                     in the window it gets the machine's real answer.
//   w.closeRequest()   sends the window the close request its title bar's
//                     close button sends (WM_DELETE_WINDOW; the screen has
//                     no window manager, a small X client of ours sends it).
//   w.exited()         whether the application has ended.
//   w.pactl(...args)   runs pactl against the walk's own sound server (with
//                     `microphone`): unload the tone's module to unplug the
//                     microphone, load it again to plug it back in.
//   w.expectAlive()    fails unless the core still runs, the page still
//                     answers WebDriver and a command still makes the round
//                     trip through the window's transport. Every walk ends so.
//   w.stop()           ends the session, the driver, the sound server and the
//                     screen, and removes the fresh home.
// The window's own size: the window opens at its default size; to try
// another, start the screen at that size, or w.driver.manage().window()
// .setRect({ width, height }).
//
// Routes with a handler that alters the core's answer (Playwright's
// route.fetch) have no counterpart here; walks that need them stay in
// Chromium.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http';

import { buildDir, dialogAnswers, executableWithStandins, splitLines } from '../browser/harness';
import { WindowPage, until } from './page';

export const WINDOW_URL = 'scribolant://app/';
const DRIVER = process.env.SCRIBOLANT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';

export interface WindowOptions {
  // Names the screenshot folder.
  walk: string;
  // The virtual screen's size in pixels.
  width?: number;
  height?: number;
  // A home prepared beforehand (demo-home); the XDG folders then stay unset.
  home?: string;
  // A microphone: a private PulseAudio whose default source is a 440 Hz sine
  // at this peak level (dBFS), or none at all.
  microphone?: { peakDb: number };
  // Further variables for the application.
  env?: Record<string, string>;
  // The page's store made this small (bytes), to meet a full store quickly.
  storageQuota?: number;
}

export interface WindowSession {
  driver: WebDriver;
  page: WindowPage;
  home: string;
  shots: string;
  answers: ReturnType<typeof dialogAnswers>;
  // The application's output lines (standard output and error).
  lines: string[];
  screenshot(name: string): Promise<string>;
  inPage<T>(body: string, arg?: unknown): Promise<T>;
  route(command: string, answer: unknown): Promise<void>;
  waitForLine(match: (line: string) => boolean, within?: number): Promise<string>;
  // Sends a close request to the main window, or to a window of another
  // process by its role; with check, only tells whether that window is shown.
  closeRequest(target?: { pid: number; role: string; check?: boolean }): Promise<void>;
  // Starts the executable once more beside the window, with its home and
  // screen; ended at stop.
  startBeside(args: string[]): { pid: number; lines: string[]; exit: Promise<number | null> };
  exited(): boolean;
  pactl(...args: string[]): Promise<boolean>;
  expectAlive(): Promise<void>;
  stop(): Promise<void>;
}

// A child that is ended at stop; its exit is awaited.
interface Owned {
  child: ChildProcess;
  exited: Promise<void>;
}

function own(child: ChildProcess): Owned {
  return { child, exited: new Promise((done) => child.once('exit', () => done())) };
}

async function end(owned: Owned | undefined): Promise<void> {
  if (!owned || owned.child.exitCode !== null || owned.child.signalCode !== null) return;
  owned.child.kill('SIGTERM');
  const late = setTimeout(() => owned.child.kill('SIGKILL'), 10_000);
  await owned.exited;
  clearTimeout(late);
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const port = (server.address() as { port: number }).port;
      server.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display number itself and writes it on fd 3.
async function startScreen(width: number, height: number): Promise<{ display: string; owned: Owned }> {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const owned = own(child);
  const errors: string[] = [];
  splitLines(child.stderr!, (line) => errors.push(line));
  const display = await new Promise<string>((resolve, reject) => {
    splitLines(child.stdio[3] as NodeJS.ReadableStream, (line) => resolve(`:${line.trim()}`));
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors.join(' | ')}`)));
    setTimeout(() => reject(new Error(`Xvfb named no display: ${errors.join(' | ')}`)), 30_000).unref();
  });
  return { display, owned };
}

// A sound server of the walk's own, reached only through its socket: a
// sink that plays nowhere and, as the default source, a sine at the asked
// level.
async function startSound(dir: string, peakDb: number): Promise<{ server: string; owned: Owned; pactl: (...args: string[]) => Promise<boolean> }> {
  const runtime = join(dir, 'pulse');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const socket = join(runtime, 'native');
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dir, XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: runtime };
  const child = spawn(
    'pulseaudio',
    [
      '-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes',
      '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      '-L', 'module-null-sink sink_name=silence',
      // The sine module plays at −6 dBFS; the source's volume brings it to the asked peak.
      '-L', 'module-sine-source source_name=tone rate=48000 frequency=440',
    ],
    { stdio: ['ignore', 'ignore', 'pipe'], env },
  );
  const owned = own(child);
  const errors: string[] = [];
  splitLines(child.stderr!, (line) => errors.push(line));
  const server = `unix:${socket}`;
  const pactl = (...args: string[]) =>
    new Promise<boolean>((resolve) => {
      const run = spawn('pactl', args, { stdio: 'ignore', env: { ...env, PULSE_SERVER: server } });
      run.once('exit', (code) => resolve(code === 0));
      run.once('error', () => resolve(false));
    });
  await until(() => pactl('info'), 30_000, () => `PulseAudio did not start: ${errors.join(' | ')}`);
  if (!(await pactl('set-default-source', 'tone')) || !(await pactl('set-source-volume', 'tone', `${peakDb + 6}dB`)))
    throw new Error('cannot set the test tone as the default source');
  return { server, owned, pactl };
}

// The application started by the driver: the driver's child of that name.
function applicationPid(driverPid: number): number | null {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === driverPid && stat.includes('(scribolant)')) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

function running(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// What the window transport answers for a routed command.
const ROUTE_SCRIPT = `
const [command, answer] = arguments;
const routes = (window.__windowWalkRoutes ??= new Map());
routes.set(command, JSON.stringify(answer));
if (!window.__windowWalkFetch) {
  const original = window.fetch.bind(window);
  window.__windowWalkFetch = original;
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const prefix = 'ipc://localhost/';
    if (url.startsWith(prefix)) {
      const body = routes.get(decodeURIComponent(url.slice(prefix.length)));
      if (body !== undefined)
        return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } }));
    }
    return original(input, init);
  };
}`;

// The windows open now, so that a failed step can show how each looked
// (tests/window/failureShots.ts).
const openWindows = new Set<WindowSession>();

export async function screenshotOpenWindows(name: string): Promise<string[]> {
  const files: string[] = [];
  for (const session of openWindows) files.push(await session.screenshot(name).catch((error: unknown) => `(no screenshot: ${String(error)})`));
  return files;
}

export async function startWindow(options: WindowOptions): Promise<WindowSession> {
  const width = options.width ?? 1280;
  const height = options.height ?? 800;
  const scratch = mkdtempSync(join(tmpdir(), 'window-walk-'));
  const home = options.home ?? join(scratch, 'home');
  mkdirSync(home, { recursive: true });
  const shotsRoot = process.env.SCRIBOLANT_WINDOW_SHOTS ?? join(tmpdir(), 'scribolant-window-shots');
  const shots = join(shotsRoot, `${options.walk}-${width}x${height}`);
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
  console.log(`[window] ${options.walk}: screenshots in ${shots}`);

  const owned: Owned[] = [];
  const lines: string[] = [];
  const waiters: { match: (line: string) => boolean; resolve: (line: string) => void }[] = [];
  let driver: WebDriver | undefined;
  let display = '';
  let pactl: (...args: string[]) => Promise<boolean> = async () => false;
  let shotCount = 0;

  let appPid: number | null = null;
  let session: WindowSession | undefined;
  const stop = async () => {
    if (session) openWindows.delete(session);
    if (driver) await driver.quit().catch(() => {});
    // The driver closes the window; the application then shuts down by
    // itself, and is told to when it does not.
    if (appPid !== null) {
      const pid = appPid;
      await until(async () => !running(pid), 20_000, () => '').catch(() => process.kill(pid, 'SIGTERM'));
      await until(async () => !running(pid), 20_000, () => '').catch(() => process.kill(pid, 'SIGKILL'));
    }
    for (const one of owned.reverse()) await end(one);
    rmSync(scratch, { recursive: true, force: true, maxRetries: 5 });
    if (!options.home) rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  };

  try {
    const screen = await startScreen(width, height);
    owned.push(screen.owned);
    display = screen.display;

    const env: Record<string, string> = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: home,
      TMPDIR: home,
      DISPLAY: display,
      GDK_BACKEND: 'x11',
      LANG: process.env.LANG ?? 'C.UTF-8',
      ...(options.home
        ? {}
        : { XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') }),
      // No sound server unless the walk starts its own: never the user's.
      PULSE_SERVER: 'unix:/nonexistent',
      // A virtual screen has no GPU device: the engine's DMA-BUF renderer
      // then draws a frame only now and then (requestAnimationFrame fires
      // about once in two seconds), so the page's meters and animations all
      // but stop. The shared-memory renderer draws every frame.
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      ...options.env,
    };
    if (options.microphone) {
      const sound = await startSound(scratch, options.microphone.peakDb);
      owned.push(sound.owned);
      pactl = sound.pactl;
      env.PULSE_SERVER = sound.server;
      // The engine's capture asks the server for its default fragments of
      // 200 ms, which its audio graph receives as short bursts between long
      // silences; fragments of 20 ms give it a steady stream, as a desktop's
      // sound server does.
      env.PULSE_LATENCY_MSEC = '20';
    }

    const answers = dialogAnswers(scratch);
    const executable = executableWithStandins(scratch);
    const port = await freePort();
    const child = spawn(DRIVER, [`--port=${port}`, '--host=local'], { stdio: ['ignore', 'pipe', 'pipe'], env });
    const driverProcess = own(child);
    owned.push(driverProcess);
    const onLine = (line: string) => {
      lines.push(line);
      for (const waiter of [...waiters])
        if (waiter.match(line)) {
          waiters.splice(waiters.indexOf(waiter), 1);
          waiter.resolve(line);
        }
    };
    splitLines(child.stdout!, onLine);
    splitLines(child.stderr!, onLine);

    const url = `http://127.0.0.1:${port}`;
    await until(
      async () => (await fetch(`${url}/status`).then((r) => r.ok, () => false)),
      30_000,
      () => `WebKitWebDriver did not answer: ${lines.join(' | ')}`,
    );
    const capabilities = new Capabilities({
      'webkitgtk:browserOptions': {
        binary: executable,
        args: [
          '--automation',
          '--dialog-answers',
          answers.path,
          ...(options.storageQuota ? ['--automation-storage-quota', String(options.storageQuota)] : []),
        ],
      },
    });
    driver = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
    // Commands in a walk may run long (a hand-off, a processing run).
    await driver.manage().setTimeouts({ script: 600_000, pageLoad: 120_000 });
    const page = new WindowPage(driver);
    await until(async () => (await driver!.getCurrentUrl()).startsWith(WINDOW_URL), 60_000, () => 'the window never showed the page');
    // The address is the page's before its script has run; a walk's first
    // call needs the bridge the script sets up, which a loaded machine may
    // bring seconds later.
    await until(
      async () => page.evaluate<boolean>('typeof window.__scribolant === "object" && window.__scribolant !== null').catch(() => false),
      60_000,
      () => 'the page never set up its bridge',
    );
    const pid = applicationPid(child.pid!);
    if (pid === null) throw new Error('WebKitWebDriver started no application');
    appPid = pid;

    session = {
      driver,
      page,
      home,
      shots,
      answers,
      lines,
      async screenshot(name) {
        const file = join(shots, `${String(++shotCount).padStart(2, '0')}-${name}.png`);
        // The screen shows a frame some time after the page drew it.
        await page.evaluate(`new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300))))`);
        await new Promise<void>((resolve, reject) => {
          const grab = spawn('import', ['-display', display, '-window', 'root', file], { stdio: 'ignore' });
          grab.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`import ended ${code}`))));
          grab.once('error', reject);
        });
        return file;
      },
      async inPage<T>(body: string, arg: unknown = null) {
        return page.evaluate<T, unknown>(`async (arg) => { const main = window.__scribolant; ${body} }`, arg);
      },
      async route(command, answer) {
        await driver!.executeScript(ROUTE_SCRIPT, command, answer);
      },
      waitForLine(match, within = 30_000) {
        const seen = lines.find(match);
        if (seen !== undefined) return Promise.resolve(seen);
        return new Promise<string>((resolveLine, reject) => {
          const waiter = { match, resolve: resolveLine };
          waiters.push(waiter);
          setTimeout(() => {
            waiters.splice(waiters.indexOf(waiter), 1);
            reject(new Error(`no such line; output: ${lines.slice(-40).join(' | ')}`));
          }, within).unref();
        });
      },
      async closeRequest(target) {
        const args = target ? [String(target.pid), target.role, ...(target.check ? ['--check'] : [])] : [String(pid)];
        await new Promise<void>((resolve, reject) => {
          const errors: string[] = [];
          const send = spawn(join(buildDir, 'standins', 'close-request'), args, {
            stdio: ['ignore', 'ignore', 'pipe'],
            env: { PATH: process.env.PATH ?? '/usr/bin:/bin', DISPLAY: display },
          });
          splitLines(send.stderr!, (line) => errors.push(line));
          send.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`close-request ended ${code}: ${errors.join(' | ')}`))));
          send.once('error', reject);
        });
      },
      startBeside(args) {
        const beside = spawn(executable, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
        const out: string[] = [];
        splitLines(beside.stdout!, (line) => out.push(line));
        splitLines(beside.stderr!, (line) => out.push(line));
        const exit = new Promise<number | null>((done) => beside.once('exit', (code) => done(code)));
        owned.push(own(beside));
        return { pid: beside.pid!, lines: out, exit };
      },
      exited: () => !running(pid),
      pactl: (...args) => pactl(...args),
      async expectAlive() {
        if (!running(pid)) throw new Error(`the application ended; output: ${lines.slice(-40).join(' | ')}`);
        const ended = lines.find((line) => line.includes('[WebView] Web process ended'));
        if (ended) throw new Error(`the window's page crashed: ${ended}`);
        const version = await session!.inPage<{ version?: string }>(`return await main.invoke('get_version_info');`);
        if (typeof version?.version !== 'string') throw new Error(`the core gave no version: ${JSON.stringify(version)}`);
      },
      stop,
    };
    openWindows.add(session);
    return session;
  } catch (error) {
    const output = lines.slice(-40).join('\n');
    await stop();
    throw new Error(`${String(error)}\n${output}`);
  }
}
