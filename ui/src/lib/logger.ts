// The page logger: "[Tag] message" lines. The console shows them only in an
// internal test build (warnings and errors also in a worker, which has no
// other outlet); warnings and errors always go to the core's log, as the tag
// and the message only: the data stays in the page, as it may carry
// identifiers and error texts that do not belong in a shared log. Only the
// failure's kind (`reason`: an engine's error name such as
// "NotAllowedError", never free text) goes with them, so the log can say
// why a call failed.

export type LogLevel = 1 | 2 | 3 | 4 | 5; // trace, debug, info, warning, error

// Sends one line to the core's log; fire-and-forget.
export type Forwarder = (level: LogLevel, message: string, location: string | undefined) => void;

export interface LoggerEnv {
  console: Pick<Console, 'log' | 'warn' | 'error'>;
  inWorker: () => boolean;
}

export interface PageLogger {
  debug(tag: string, message: string, data?: unknown): void;
  info(tag: string, message: string, data?: unknown): void;
  warn(tag: string, message: string, data?: unknown): void;
  error(tag: string, message: string, data?: unknown): void;
  // The internal-test switch: off at load, set once the core reports its
  // build type. Calls obey its value at the time of the call.
  setInternalTestBuild(on: boolean): void;
  // Installed when the log facility's module has loaded; until then
  // warnings and errors are not forwarded.
  attachForwarder(forwarder: Forwarder): void;
}

// The kind of a failure, as the engine names it ("NotAllowedError",
// "NotSupportedError", "QuotaExceededError"), or undefined for a plain error
// or a value that is no error: a name says why without carrying data.
export function errorKind(failure: unknown): string | undefined {
  if (failure === null || typeof failure !== 'object') return undefined;
  const name = (failure as { name?: unknown }).name;
  return typeof name === 'string' && name !== 'Error' && REASON.test(name) ? name : undefined;
}

// What a forwarded reason may look like: a bare identifier.
const REASON = /^[A-Za-z][A-Za-z0-9_]{0,63}$/;

function reasonOf(data: unknown): string {
  if (data === null || typeof data !== 'object') return '';
  const reason = (data as { reason?: unknown }).reason;
  return typeof reason === 'string' && REASON.test(reason) ? ` (${reason})` : '';
}

export function consoleLine(tag: string, message: string, data?: unknown): string {
  const head = `[${tag}] ${message}`;
  if (data === undefined) return head;
  let text: string | undefined;
  try {
    text = JSON.stringify(data);
  } catch {
    // A logging call never throws, even for data that cannot be written.
    text = '"[unserialisable data]"';
  }
  return text === undefined ? head : `${head} ${text}`;
}

// The caller's place in the code from a stack text: the third frame (the
// frame that made the stack, the logging operation, then its caller) as
// "name@file:line:column", "<anonymous>" for a frame without a name.
// Understands both "    at name (file:line:col)" and "name@file:line:col".
export function locationFromStack(stack: string | undefined): string | undefined {
  if (!stack) return undefined;
  let lines = stack.split('\n').filter((line) => line.trim() !== '');
  if (lines.length > 0 && /^\w*Error\b/.test(lines[0]) && !lines[0].includes('@')) lines = lines.slice(1);
  const frame = lines[2];
  if (frame === undefined) return undefined;
  const text = frame.trim();
  let name = '';
  let place = '';
  const v8 = /^at (?:async )?(?:(.*?) \((.*)\)|(.*))$/.exec(text);
  if (v8) {
    name = v8[1] ?? '';
    place = v8[2] ?? v8[3] ?? '';
  } else {
    const at = text.indexOf('@');
    name = at >= 0 ? text.slice(0, at) : '';
    place = at >= 0 ? text.slice(at + 1) : text;
  }
  const position = /^(.*):(\d+):(\d+)$/.exec(place);
  if (!position) return undefined;
  return `${name || '<anonymous>'}@${position[1]}:${position[2]}:${position[3]}`;
}

function detectWorker(): boolean {
  const scope = globalThis as unknown as { WorkerGlobalScope?: new () => unknown };
  return typeof scope.WorkerGlobalScope === 'function' && globalThis instanceof scope.WorkerGlobalScope;
}

export function createLogger(env: LoggerEnv = { console, inWorker: detectWorker }): PageLogger {
  let internalTest = false;
  let forwarder: Forwarder | null = null;

  // Must be called directly by the logging operation, so that the stack's
  // third frame is the caller of that operation.
  function forward(level: LogLevel, tag: string, message: string, data: unknown): void {
    if (!forwarder || env.inWorker()) return;
    const location = locationFromStack(new Error().stack);
    try {
      forwarder(level, `[${tag}] ${message}${reasonOf(data)}`, location);
    } catch {
      // Forwarding never reaches the caller.
    }
  }

  return {
    debug(tag, message, data) {
      if (internalTest) env.console.log(consoleLine(tag, message, data));
    },
    info(tag, message, data) {
      if (internalTest) env.console.log(consoleLine(tag, message, data));
    },
    warn(tag, message, data) {
      if (internalTest || env.inWorker()) env.console.warn(consoleLine(tag, message, data));
      forward(4, tag, message, data);
    },
    error(tag, message, data) {
      if (internalTest || env.inWorker()) env.console.error(consoleLine(tag, message, data));
      forward(5, tag, message, data);
    },
    setInternalTestBuild(on) {
      internalTest = on;
    },
    attachForwarder(next) {
      forwarder = next;
    },
  };
}

export const logger: PageLogger = createLogger();
