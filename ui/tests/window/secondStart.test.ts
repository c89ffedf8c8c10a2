// A second start on a profile whose window is open, as a double click on the
// desktop icon makes it: it has no terminal to explain itself on, so it says
// in a message of its own why nothing opens, ends once that is closed, and
// leaves the running window and its page as they were.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, expect, it } from 'vitest';

import { buildDir } from '../browser/harness';
import { until } from './page';
import { startWindow, type WindowSession } from './harness';

const ALREADY_OPEN = 'Scribolant is al geopend voor deze gebruiker.';

let home: string;
let w: WindowSession | undefined;

beforeAll(async () => {
  home = mkdtempSync(join(tmpdir(), 'window-second-start-home-'));
  execFileSync(join(buildDir, 'demo-home'), [home]);
  w = await startWindow({ walk: 'second-start', home });
  await w.expectAlive();
}, 240_000);

afterAll(async () => {
  await w?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

it('a second start shows why it ends, ends with the message, and the open window stays', async () => {
  const session = w!;
  const second = session.startBeside([]);
  const message = { pid: second.pid, role: 'startup-message', check: true };
  await until(
    () => session.closeRequest(message).then(() => true, () => false),
    120_000,
    () => `no message of the second start; its output: ${second.lines.join(' | ')}`,
  );
  expect(second.lines.some((line) => line.includes(ALREADY_OPEN))).toBe(true);
  await session.screenshot('second-start-message');

  await session.closeRequest({ pid: second.pid, role: 'startup-message' });
  expect(await second.exit).toBe(3);
  await session.expectAlive();
});
