import { defineConfig } from 'vitest/config';

// Headless Chromium against the real executable; each file starts its own
// core on an ephemeral port, so files may run side by side. Four at most:
// each holds a core and a browser, and with one per core a starved machine
// left the runner's own process too little time to answer its workers
// within the runner's fixed minute.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 4,
    minWorkers: 1,
  },
});
