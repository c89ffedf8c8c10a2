// Writes tests/fixtures/idb_envelopes/envelopes.json: a storage key and
// envelopes sealed by Chromium's Web Crypto in the page's format (12-byte
// IV, AES-GCM ciphertext, 128-bit tag, no additional data), with the
// plaintext each must open to. The window test checks that the desktop
// window's engine opens them, so data written in one engine reads in the
// other. Run: cd ui && node scripts/make-envelopes.mjs
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '../../tests/fixtures/idb_envelopes/envelopes.json');

// A page on 127.0.0.1 is a secure context, so Web Crypto is there.
const server = createServer((_req, res) => res.end('<!doctype html><title>envelopes</title>'));
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await chromium.launch({
  executablePath: process.env.SCRIBOLANT_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: false,
});
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const fixture = await page.evaluate(async () => {
    const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
    const seal = async (plain) => {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, plain));
      const envelope = new Uint8Array(12 + sealed.length);
      envelope.set(iv);
      envelope.set(sealed, 12);
      return b64(envelope);
    };
    const text = JSON.stringify({ metadata: { name: 'Teamoverleg é ü' }, transcript: [{ id: 's1', start: 0, end: 1.5, text: 'Goedemorgen' }] });
    const samples = new Int16Array([0, 1, -1, 32767, -32768, 1234]);
    const plains = [new Uint8Array(0), new TextEncoder().encode(text), new Uint8Array(samples.buffer)];
    const envelopes = [];
    for (const plain of plains) envelopes.push({ envelope: await seal(plain), plain: b64(plain) });
    return { key: b64(await crypto.subtle.exportKey('raw', key)), envelopes };
  });
  writeFileSync(out, JSON.stringify(fixture, null, 2) + '\n');
} finally {
  await browser.close();
  server.close();
}
