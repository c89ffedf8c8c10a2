import { describe, expect, it, vi } from 'vitest';

import { consoleLine, createLogger, errorKind, locationFromStack, type LogLevel } from '../../src/lib/logger';

function setUp(inWorker = false) {
  const console = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
  const forwarded: [LogLevel, string, string | undefined][] = [];
  const logger = createLogger({ console, inWorker: () => inWorker });
  logger.attachForwarder((level, message, location) => forwarded.push([level, message, location]));
  return { console, forwarded, logger };
}

describe('consoleLine', () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  it.each([
    ['IDB', 'Opened', undefined, '[IDB] Opened'],
    ['App', 'Loaded', { count: 2, error: 'x' }, '[App] Loaded {"count":2,"error":"x"}'],
    ['App', 'Zero', 0, '[App] Zero 0'],
    ['App', 'Circular', circular, '[App] Circular "[unserialisable data]"'],
  ])('[%s] %s', (tag, message, data, line) => {
    expect(consoleLine(tag, message, data)).toBe(line);
  });
});

describe('locationFromStack', () => {
  it.each([
    [
      'V8',
      'Error\n    at forward (http://x/a.js:1:10)\n    at Object.warn (http://x/a.js:2:20)\n    at saveMeeting (http://x/b.js:30:5)\n    at http://x/c.js:4:4',
      'saveMeeting@http://x/b.js:30:5',
    ],
    [
      'V8 without a name',
      'Error\n    at forward (http://x/a.js:1:10)\n    at Object.warn (http://x/a.js:2:20)\n    at http://x/c.js:4:4',
      '<anonymous>@http://x/c.js:4:4',
    ],
    [
      'V8 async',
      'Error\n    at f (a:1:1)\n    at g (a:2:2)\n    at async load (scribolant://app/assets/i.js:9:8)',
      'load@scribolant://app/assets/i.js:9:8',
    ],
    [
      'WebKit, no header line',
      'forward@scribolant://app/a.js:1:10\nwarn@scribolant://app/a.js:2:20\nsaveMeeting@scribolant://app/b.js:30:5',
      'saveMeeting@scribolant://app/b.js:30:5',
    ],
    ['WebKit anonymous', 'f@a:1:1\ng@a:2:2\n@scribolant://app/b.js:3:4', '<anonymous>@scribolant://app/b.js:3:4'],
    ['too short', 'Error\n    at f (a:1:1)\n    at g (a:2:2)', undefined],
    ['native frame', 'f@a:1:1\ng@a:2:2\nforEach@[native code]', undefined],
    ['no stack', undefined, undefined],
  ])('%s', (_name, stack, location) => {
    expect(locationFromStack(stack)).toBe(location);
  });
});

describe('page logger', () => {
  it('in a customer build keeps the console silent and forwards warnings and errors without their data', () => {
    const { console, forwarded, logger } = setUp();
    logger.debug('App', 'Debug line', { a: 1 });
    logger.info('App', 'Info line');
    logger.warn('IDB', 'Quota low', { sessionId: 'meeting-42' });
    logger.error('RecordingView', 'Chunk lost', { error: 'disk full' });
    expect(console.log).not.toHaveBeenCalled();
    expect(console.warn).not.toHaveBeenCalled();
    expect(console.error).not.toHaveBeenCalled();
    expect(forwarded.map(([level, message]) => [level, message])).toEqual([
      [4, '[IDB] Quota low'],
      [5, '[RecordingView] Chunk lost'],
    ]);
    expect(JSON.stringify(forwarded)).not.toContain('meeting-42');
    expect(JSON.stringify(forwarded)).not.toContain('disk full');
  });

  it('in an internal test build writes every level to the console with its data', () => {
    const { console, forwarded, logger } = setUp();
    logger.setInternalTestBuild(true);
    logger.debug('BL6', 'Block done', { block: 3 });
    logger.info('App', 'Ready');
    logger.warn('App', 'Slow', { ms: 5 });
    logger.error('App', 'Broken');
    expect(console.log.mock.calls).toEqual([['[BL6] Block done {"block":3}'], ['[App] Ready']]);
    expect(console.warn.mock.calls).toEqual([['[App] Slow {"ms":5}']]);
    expect(console.error.mock.calls).toEqual([['[App] Broken']]);
    expect(forwarded.map(([level]) => level)).toEqual([4, 5]);
  });

  it('in a worker writes warnings to the console and forwards nothing', () => {
    const { console, forwarded, logger } = setUp(true);
    logger.warn('AudioWorker', 'Dropped frame', { n: 1 });
    logger.debug('AudioWorker', 'Tick');
    expect(console.warn.mock.calls).toEqual([['[AudioWorker] Dropped frame {"n":1}']]);
    expect(console.log).not.toHaveBeenCalled();
    expect(forwarded).toEqual([]);
  });

  it('forwards nothing before the log facility has loaded, and never throws at the caller', () => {
    const console = { log: vi.fn(), warn: vi.fn(), error: vi.fn() };
    const logger = createLogger({ console, inWorker: () => false });
    expect(() => logger.warn('App', 'Early')).not.toThrow();
    logger.attachForwarder(() => {
      throw new Error('channel gone');
    });
    expect(() => logger.error('App', 'Late')).not.toThrow();
  });

  it('names the calling function as the location', () => {
    const { forwarded, logger } = setUp();
    function persistChunk() {
      logger.warn('IDB', 'Write failed');
    }
    persistChunk();
    expect(forwarded[0][2]).toMatch(/^persistChunk@.*logger\.test\.ts:\d+:\d+$/);
  });

  it.each([
    ['an engine error name', { error: 'The request is not allowed by the user agent', reason: 'NotAllowedError' }, '[Player] Play failed (NotAllowedError)'],
    ['no reason', { error: 'x' }, '[Player] Play failed'],
    ['a reason that is free text', { reason: 'failed for /home/eva/meeting-42' }, '[Player] Play failed'],
    ['a reason that is no text', { reason: 42 }, '[Player] Play failed'],
  ])('forwards the failure kind with the message, never the error text: %s', (_name, data, line) => {
    const { forwarded, logger } = setUp();
    logger.warn('Player', 'Play failed', data);
    expect(forwarded.map(([, message]) => message)).toEqual([line]);
  });

  it.each([
    [new DOMException('denied', 'NotAllowedError'), 'NotAllowedError'],
    [new DOMException('quota', 'QuotaExceededError'), 'QuotaExceededError'],
    [new TypeError('x is undefined'), 'TypeError'],
    [new Error('disk full'), undefined],
    ['text', undefined],
    [{ name: 'a name with spaces' }, undefined],
    [null, undefined],
  ])('the kind of %s is %s', (failure, kind) => {
    expect(errorKind(failure)).toBe(kind);
  });
});
