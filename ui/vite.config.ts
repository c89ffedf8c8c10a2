import { readFileSync } from 'node:fs';

import { defineConfig, type Plugin } from 'vite';

// The PDF exports draw characters the standard PDF fonts lack in DejaVu Sans
// (Debian's fonts-dejavu-core, installed by scripts/setup.sh). The page ships
// the two files under fonts/, so the running application needs no font of
// the machine it runs on.
const DEJAVU_DIR = '/usr/share/fonts/truetype/dejavu';
const PDF_FONT_FILES = ['DejaVuSans.ttf', 'DejaVuSans-Bold.ttf'];

function pdfFonts(): Plugin {
  return {
    name: 'pdf-fonts',
    apply: 'build',
    generateBundle() {
      for (const file of PDF_FONT_FILES) {
        let source: Buffer;
        try {
          source = readFileSync(`${DEJAVU_DIR}/${file}`);
        } catch (error) {
          this.error(`${DEJAVU_DIR}/${file} is missing (install fonts-dejavu-core, see scripts/setup.sh): ${String(error)}`);
        }
        this.emitFile({ type: 'asset', fileName: `fonts/${file}`, source });
      }
    },
  };
}

// The build's output is embedded into the executable (src/shell), which
// passes --outDir into its own build folder. Hashed names keep the entry
// document and the files it names in step.
export default defineConfig({
  base: '/',
  plugins: [pdfFonts()],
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
