// Fonts of the PDF exports. The standard Helvetica shows the Windows-1252
// repertoire (Latin-1 plus €, curly quotes, dashes, …); a character outside it
// (for example "ĳ") is drawn in DejaVu Sans, which the page build ships beside
// the page and the writer embeds as a subset, while the rest of its text stays
// in Helvetica. A character that neither font has prints as "?".
import type { jsPDF } from 'jspdf';

import { trimFontProgram } from './fontProgram';

// The "XXXXXX+" tag marks an embedded font as a subset, as readers expect.
const FALLBACK = {
  normal: { file: 'DejaVuSans.ttf', family: 'SCRBLA+DejaVuSans' },
  bold: { file: 'DejaVuSans-Bold.ttf', family: 'SCRBLB+DejaVuSans-Bold' },
} as const;
export type FontStyle = keyof typeof FALLBACK;
export type FontBytes = Record<FontStyle, Uint8Array>;
/** Where the fallback fonts come from: the page's own files, or a test's. */
export type FontSource = () => Promise<FontBytes>;

// Helvetica's line measures (its ascender and descender, per 1000 units of
// size). A fallback glyph stands in a Helvetica line, so its font claims the
// same line height: readers size the boxes of selected and extracted text by
// these, and a word that starts with a fallback glyph would otherwise stand
// taller than its neighbours.
const STANDARD_ASCENT = 718;
const STANDARD_DESCENT = -207;

// The 27 characters Windows-1252 puts in 0x80-0x9F, which Helvetica has.
const WIN_ANSI_EXTRA = new Set('€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ');

function standardChar(c: string): boolean {
  const code = c.codePointAt(0)!;
  return (code >= 0x20 && code <= 0x7e) || (code >= 0xa0 && code <= 0xff) || c === '\n' || c === '\r' || c === '\t' || WIN_ANSI_EXTRA.has(c);
}

/** True when Helvetica shows every character of the text. */
export function standardFontShows(text: string): boolean {
  for (const c of text) if (!standardChar(c)) return false;
  return true;
}

let pageFonts: Promise<FontBytes> | null = null;

/** The fonts the page build ships under /fonts/, fetched once per page life. */
export const pageFontSource: FontSource = () => {
  pageFonts ??= (async () => {
    const fetchOne = async (file: string) => {
      const response = await fetch(`/fonts/${file}`);
      if (!response.ok) throw new Error(`lettertype ${file} niet gevonden (HTTP ${response.status})`);
      return new Uint8Array(await response.arrayBuffer());
    };
    const [normal, bold] = await Promise.all([fetchOne(FALLBACK.normal.file), fetchOne(FALLBACK.bold.file)]);
    return { normal, bold };
  })();
  // A failed fetch is tried again at the next export.
  pageFonts.catch(() => (pageFonts = null));
  return pageFonts;
};

function binaryString(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return out;
}

interface GlyphMetrics {
  characterToGlyph(code: number): number;
  widthOfGlyph(glyph: number): number;
  ascender: number;
  decender: number;
  subset: { encode(glyphs: number[], locaFormat: number): ArrayLike<number> };
}

/** The fallback fonts a document carries, by style. */
export type FallbackFonts = Record<FontStyle, { family: string; glyphs: GlyphMetrics }>;

/** Registers the fallback fonts with a document. */
export function addFallbackFonts(doc: jsPDF, fonts: FontBytes): FallbackFonts {
  const registered = {} as FallbackFonts;
  for (const style of Object.keys(FALLBACK) as FontStyle[]) {
    const { file, family } = FALLBACK[style];
    doc.addFileToVFS(file, binaryString(fonts[style]));
    doc.addFont(file, family, style, 'Identity-H');
    doc.setFont(family, style);
    const glyphs = (doc.getFont() as unknown as { metadata: GlyphMetrics }).metadata;
    glyphs.ascender = STANDARD_ASCENT;
    glyphs.decender = STANDARD_DESCENT;
    const encode = glyphs.subset.encode.bind(glyphs.subset);
    glyphs.subset.encode = (used, locaFormat) => trimFontProgram(Uint8Array.from(encode(used, locaFormat)));
    registered[style] = { family, glyphs };
  }
  doc.setFont('helvetica', 'normal');
  return registered;
}

/** A stretch of text drawn in one font. */
export interface Run {
  family: string;
  text: string;
}

/**
 * The text as drawn, in runs: Helvetica for what it shows, the fallback font
 * (when the document carries it) for what Helvetica lacks, "?" for what
 * neither shows. Characters beyond the Basic Multilingual Plane count as
 * shown by neither: the writer addresses glyphs by 16-bit character codes.
 */
export function textRuns(text: string, style: FontStyle, fallback: FallbackFonts | null): Run[] {
  const runs: Run[] = [];
  for (const c of text) {
    let family = 'helvetica';
    let shown = c;
    if (!standardChar(c)) {
      const font = fallback?.[style];
      if (font && c.length === 1 && font.glyphs.characterToGlyph(c.charCodeAt(0)) !== 0) family = font.family;
      else shown = '?';
    }
    const last = runs.at(-1);
    if (last?.family === family) last.text += shown;
    else runs.push({ family, text: shown });
  }
  return runs;
}

/**
 * Character widths for wrapping a text of mixed runs with the writer's line
 * splitter: the current Helvetica's, plus the fallback glyphs' widths of the
 * characters the text draws in the fallback font. Call with the Helvetica
 * style of the text as the document's current font.
 */
export function mixedWidths(doc: jsPDF, runs: Run[], style: FontStyle, fallback: FallbackFonts): { widths: Record<string, number>; kerning: unknown } {
  const standard = (doc.getFont() as unknown as { metadata: { Unicode: { widths: Record<string, number>; kerning: unknown } } }).metadata.Unicode;
  const widths = { ...standard.widths };
  const unit = (standard.widths.fof ?? 1) / 1000;
  const glyphs = fallback[style].glyphs;
  for (const run of runs) {
    if (run.family === 'helvetica') continue;
    for (const c of run.text) widths[c.charCodeAt(0)] = glyphs.widthOfGlyph(glyphs.characterToGlyph(c.charCodeAt(0))) * unit;
  }
  return { widths, kerning: standard.kerning };
}

/**
 * Joins the text objects the writer added to a page's content from index
 * `from` on into the first of them, so a reader sets each run right after the
 * one before by the fonts' own widths. (The writer's Helvetica widths are
 * rounded to a hundredth of the size; a run placed by them stands up to a
 * point off its neighbour within a line.) Of each later object only its font
 * selection and its shown text are kept.
 */
export function joinTextObjects(content: string[], from: number): void {
  const [first, ...later] = content.splice(from);
  const shows = later.flatMap((object) => object.split('\n').filter((op) => / T[fj]$/.test(op)));
  content.push(first.replace(/ET$/, `${shows.join('\n')}\nET`));
}

const WRITTEN_ORDERING = '/Ordering (Identity-H)';
const VALID_ORDERING = '/Ordering (Identity)  ';

/**
 * The writer names the embedded font's character collection after its
 * encoding ("Identity-H"), which readers reject as unknown; the collection is
 * "Identity". The name is replaced in place, padded to the same length, so
 * every byte offset of the file stays right.
 */
export function fixCidOrdering(pdf: Uint8Array): Uint8Array {
  const wrong = Array.from(WRITTEN_ORDERING, (c) => c.charCodeAt(0));
  const right = Array.from(VALID_ORDERING, (c) => c.charCodeAt(0));
  for (let i = pdf.indexOf(wrong[0]); i >= 0 && i <= pdf.length - wrong.length; i = pdf.indexOf(wrong[0], i + 1)) {
    if (wrong.every((b, k) => pdf[i + k] === b)) pdf.set(right, i);
  }
  return pdf;
}
