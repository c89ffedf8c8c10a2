// A failed step in a window walk leaves a screenshot of every window still
// open, beside the walk's own ("<nn>-failed.png"), so the failure can be seen
// as the user would have seen it.
import { beforeEach } from 'vitest';

import { screenshotOpenWindows } from './harness';

beforeEach(({ onTestFailed }) => {
  onTestFailed(async () => {
    for (const file of await screenshotOpenWindows('failed')) console.log(`[window] failed: ${file}`);
  });
});
