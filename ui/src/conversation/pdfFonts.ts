// Fonts of the PDF exports. The standard Helvetica shows the Windows-1252
// repertoire (Latin-1 plus €, curly quotes, dashes, …); a text with any other
// character (for example "ĳ") is drawn in DejaVu Sans, which the page build
// ships beside the page and the writer embeds as a subset. A character that
// neither font has prints as "?".
import type { jsPDF } from 'jspdf';

export const FALLBACK_FAMILY = 'DejaVuSans';
export const FALLBACK_FILES = { normal: 'DejaVuSans.ttf', bold: 'DejaVuSans-Bold.ttf' } as const;
export type FontStyle = keyof typeof FALLBACK_FILES;
export type FontBytes = Record<FontStyle, Uint8Array>;
/** Where the fallback fonts come from: the page's own files, or a test's. */
export type FontSource = () => Promise<FontBytes>;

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
    const [normal, bold] = await Promise.all([fetchOne(FALLBACK_FILES.normal), fetchOne(FALLBACK_FILES.bold)]);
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

/** Registers the fallback family with a document. */
export function addFallbackFonts(doc: jsPDF, fonts: FontBytes): void {
  for (const style of Object.keys(FALLBACK_FILES) as FontStyle[]) {
    doc.addFileToVFS(FALLBACK_FILES[style], binaryString(fonts[style]));
    doc.addFont(FALLBACK_FILES[style], FALLBACK_FAMILY, style, 'Identity-H');
  }
}

/**
 * The family and text to draw an inserted text with: Helvetica when it shows
 * every character, else the fallback family (when registered) with "?" for
 * what that lacks too.
 */
export function pickFont(doc: jsPDF, text: string, style: FontStyle, hasFallback: boolean): { family: string; text: string } {
  if (standardFontShows(text)) return { family: 'helvetica', text };
  if (!hasFallback) return { family: 'helvetica', text: Array.from(text, (c) => (standardChar(c) ? c : '?')).join('') };
  const current = doc.getFont();
  doc.setFont(FALLBACK_FAMILY, style);
  const metadata = (doc.getFont() as unknown as { metadata: { characterToGlyph(code: number): number } }).metadata;
  const shown = Array.from(text, (c) => (standardChar(c) || metadata.characterToGlyph(c.codePointAt(0)!) !== 0 ? c : '?')).join('');
  doc.setFont(current.fontName, current.fontStyle);
  return { family: FALLBACK_FAMILY, text: shown };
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
