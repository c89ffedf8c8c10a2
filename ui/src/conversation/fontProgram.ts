// Trims a TrueType font program that the PDF writer has already cut down to
// the glyphs a document uses. The writer keeps the outlines of those glyphs
// only, but copies the glyph-name table, the naming table and the metrics of
// every glyph of the full font: for DejaVu Sans some 100 KB that no reader
// needs, since a PDF addresses the glyphs by number and carries the widths
// itself. Glyph numbers stay as they are (the document maps character
// identifiers to glyph numbers one to one).

interface Table {
  tag: string;
  data: Uint8Array;
}

const u16 = (b: Uint8Array, at: number) => (b[at] << 8) | b[at + 1];
const u32 = (b: Uint8Array, at: number) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;

function put32(b: Uint8Array, at: number, value: number): void {
  b[at] = value >>> 24;
  b[at + 1] = (value >>> 16) & 0xff;
  b[at + 2] = (value >>> 8) & 0xff;
  b[at + 3] = value & 0xff;
}

function checksum(b: Uint8Array): number {
  let sum = 0;
  for (let i = 0; i < b.length; i += 4) {
    const word = ((b[i] << 24) | ((b[i + 1] ?? 0) << 16) | ((b[i + 2] ?? 0) << 8) | (b[i + 3] ?? 0)) >>> 0;
    sum = (sum + word) >>> 0;
  }
  return sum;
}

function readTables(font: Uint8Array): Map<string, Uint8Array> {
  const tables = new Map<string, Uint8Array>();
  const count = u16(font, 4);
  for (let i = 0; i < count; i++) {
    const entry = 12 + 16 * i;
    const tag = String.fromCharCode(...font.subarray(entry, entry + 4));
    const offset = u32(font, entry + 8);
    tables.set(tag, font.slice(offset, offset + u32(font, entry + 12)));
  }
  return tables;
}

function writeFont(tables: Table[]): Uint8Array {
  tables.sort((a, b) => (a.tag < b.tag ? -1 : 1));
  const count = tables.length;
  let power = 1;
  while (power * 2 <= count) power *= 2;
  let size = 12 + 16 * count;
  for (const t of tables) size += (t.data.length + 3) & ~3;
  const out = new Uint8Array(size);
  put32(out, 0, 0x00010000);
  const header = [count, power * 16, Math.log2(power), count * 16 - power * 16];
  header.forEach((v, i) => {
    out[4 + 2 * i] = v >> 8;
    out[5 + 2 * i] = v & 0xff;
  });
  let offset = 12 + 16 * count;
  let headAt = -1;
  tables.forEach((t, i) => {
    const entry = 12 + 16 * i;
    for (let k = 0; k < 4; k++) out[entry + k] = t.tag.charCodeAt(k);
    put32(out, entry + 4, checksum(t.data));
    put32(out, entry + 8, offset);
    put32(out, entry + 12, t.data.length);
    out.set(t.data, offset);
    if (t.tag === 'head') headAt = offset;
    offset += (t.data.length + 3) & ~3;
  });
  if (headAt >= 0) put32(out, headAt + 8, (0xb1b0afba - checksum(out)) >>> 0);
  return out;
}

/**
 * The font program with only what a PDF reader draws from: the outlines,
 * their index and the metrics of the glyphs that have outlines, the glyph-name
 * table without names (version 3) and no naming table. A font that lacks one
 * of the tables this relies on comes back unchanged.
 */
export function trimFontProgram(font: Uint8Array): Uint8Array {
  const tables = readTables(font);
  const head = tables.get('head');
  const hhea = tables.get('hhea');
  const maxp = tables.get('maxp');
  const loca = tables.get('loca');
  const hmtx = tables.get('hmtx');
  const post = tables.get('post');
  if (!head || !hhea || !maxp || !loca || !hmtx || !post || post.length < 32) return font;

  const glyphs = u16(maxp, 4);
  const longOffsets = u16(head, 50) === 1;
  const start = (g: number) => (longOffsets ? u32(loca, 4 * g) : 2 * u16(loca, 2 * g));
  const metrics = u16(hhea, 34);
  // Glyphs without an outline (those the document does not use, and blanks,
  // whose advance the document's own width table gives) need no metrics.
  const trimmedMetrics = hmtx.slice();
  for (let g = 0; g < glyphs; g++) {
    if (start(g + 1) > start(g)) continue;
    if (g < metrics) trimmedMetrics.fill(0, 4 * g, 4 * g + 4);
    else trimmedMetrics.fill(0, 2 * metrics + 2 * g, 2 * metrics + 2 * g + 2);
  }
  const namelessPost = post.slice(0, 32);
  put32(namelessPost, 0, 0x00030000);

  const kept: Table[] = [];
  for (const [tag, data] of tables) {
    if (tag === 'name') continue;
    if (tag === 'post') kept.push({ tag, data: namelessPost });
    else if (tag === 'hmtx') kept.push({ tag, data: trimmedMetrics });
    else kept.push({ tag, data });
  }
  return writeFont(kept);
}
