import { defineConfig } from 'vite';

// The build's output is embedded into the executable (src/shell), which
// passes --outDir into its own build folder. Hashed names keep the entry
// document and the files it names in step.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Both web views we run in preload modules natively; the polyfill would
    // only add script.
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'chunks/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: { port: 3000, strictPort: true },
});
