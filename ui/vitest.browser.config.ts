import { defineConfig } from 'vitest/config';

// Headless Chromium against the real executable; each file starts its own
// core on an ephemeral port, so files may run side by side.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
