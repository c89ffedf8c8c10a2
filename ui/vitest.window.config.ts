import { defineConfig } from 'vitest/config';

// The real application window on a virtual screen, driven by WebKitWebDriver
// (tests/window/harness.ts). Each walk has its own screen, sound server and
// fresh home; two run side by side at most, as each holds a whole
// application with its web engine.
export default defineConfig({
  test: {
    include: ['tests/window/**/*.test.ts'],
    setupFiles: ['tests/window/failureShots.ts'],
    environment: 'node',
    testTimeout: 300_000,
    hookTimeout: 180_000,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
