// Transcript editing: display blocks, sentence units, splits, moves, merges and search.
// Everything here is pure: it takes a transcript and returns a new one, so the store can
// keep an undo snapshot by reference and the functions can be tested without a page.
import type { StoredSegment } from '../storage/records';
import { logger } from '../lib/logger';
import { countText } from '../ui/numbers';

export const MERGE_GAP_SECONDS = 2;

export const SPEAKER_COLOURS = [
  '#34B1AA', '#3B8FF3', '#F29F67', '#E0B50F', '#9B6CD4',
  '#E06B8E', '#5BA85B', '#CC6148', '#7A8599', '#3D3D56',
];

export function speakerColour(id: number): string {
  return SPEAKER_COLOURS[((id % 10) + 10) % 10];
}

/** Name shown for a speaker: the map's name when non-empty, else "Spreker A", "Spreker B", ... */
export function speakerDisplayName(map: Record<string, string> | undefined, id: number): string {
  const name = map?.[String(id)];
  if (typeof name === 'string' && name !== '') return name;
  return `Spreker ${String.fromCharCode(65 + id)}`;
}

export function isHidden(s: StoredSegment): boolean {
  return s.editedText === '';
}

export function displayedText(s: StoredSegment): string {
  return s.editedText !== undefined ? s.editedText : s.text;
}

export interface DisplayBlock extends StoredSegment {
  originalIndices: number[];
  riderIndices: number[];
  hasEdits: boolean;
}

/** Groups consecutive visible segments of one speaker less than 2 s apart; hidden segments ride along. */
export function buildDisplayBlocks(transcript: StoredSegment[], filter?: Set<number> | null): DisplayBlock[] {
  const blocks: DisplayBlock[] = [];
  let current: DisplayBlock | null = null;
  let heldRiders: number[] = [];
  transcript.forEach((seg, index) => {
    if (isHidden(seg)) {
      if (!current) {
        heldRiders.push(index);
        return;
      }
      current.end = Math.max(current.end, seg.end);
      current.endSec = Math.max(current.endSec ?? current.end, seg.endSec ?? seg.end);
      current.riderIndices.push(index);
      return;
    }
    const canMerge =
      current !== null &&
      typeof current.speakerId === 'number' &&
      typeof seg.speakerId === 'number' &&
      current.speakerId === seg.speakerId &&
      seg.start - current.end < MERGE_GAP_SECONDS;
    if (current && canMerge) {
      current.end = seg.end;
      current.endSec = seg.endSec ?? seg.end;
      current.text = `${current.text} ${displayedText(seg)}`;
      delete current.editedText;
      current.originalIndices.push(index);
      current.hasEdits = current.hasEdits || seg.editedText !== undefined;
      return;
    }
    current = {
      ...seg,
      text: displayedText(seg),
      originalIndices: [index],
      riderIndices: [],
      hasEdits: seg.editedText !== undefined,
    };
    if (heldRiders.length > 0) {
      for (const r of heldRiders) {
        current.end = Math.max(current.end, transcript[r].end);
        current.endSec = Math.max(current.endSec ?? current.end, transcript[r].endSec ?? transcript[r].end);
      }
      current.riderIndices.push(...heldRiders);
      heldRiders = [];
    }
    blocks.push(current);
  });
  if (!filter) return blocks;
  return blocks.filter((b) => typeof b.speakerId === 'number' && filter.has(b.speakerId));
}

/** Start time as m:ss, or h:mm:ss from one hour on. */
export function formatBlockTime(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** The block's wording as transcribed: the `text` of all its segments, trimmed, joined. */
function transcribedWording(transcript: StoredSegment[], indices: number[]): string {
  return [...indices]
    .sort((a, b) => a - b)
    .map((i) => transcript[i].text.trim())
    .filter((t) => t !== '')
    .join(' ');
}

/**
 * Text edit of one block; `indices` are its merged indices followed by its riders.
 * Returns the new transcript, or null when nothing changes.
 */
export function setRowText(transcript: StoredSegment[], indices: number[], entered: string | null): StoredSegment[] | null {
  if (indices.length === 0 || indices.some((i) => !Number.isInteger(i) || i < 0 || i >= transcript.length)) return null;
  let value: string | null;
  if (entered === null) {
    value = null;
  } else {
    const trimmed = entered.trim();
    const shown = indices
      .filter((i) => !isHidden(transcript[i]))
      .map((i) => displayedText(transcript[i]))
      .join(' ')
      .trim();
    if (trimmed === '' || trimmed === shown) return null;
    value = trimmed === transcribedWording(transcript, indices) ? null : trimmed;
  }
  const next = transcript.slice();
  indices.forEach((i, n) => {
    const seg = { ...next[i] };
    if (n === 0) {
      if (value === null) delete seg.editedText;
      else seg.editedText = value;
    } else if (value !== null) {
      seg.editedText = '';
    } else if (seg.text === '') {
      seg.editedText = '';
    } else {
      delete seg.editedText;
    }
    next[i] = seg;
  });
  return next;
}

export interface SentenceUnit {
  rawIndex: number;
  startOffset: number;
  endOffset: number;
  text: string;
  speakerId?: number;
}

const TERMINATORS = new Set(['.', '!', '?', '…']);
const CLOSERS = new Set(['"', "'", '”', '’', ')', ']']);
const ABBREVIATIONS = new Set(
  ('dhr mevr mej mr dr prof ir ing drs bc ds bijv bv enz etc evt excl incl max min nr no blz pag ' +
    'art lid fig ca cf vgl zgn aka jl red tel pers afd geb ov zn jr').split(' '),
);

function isWordChar(c: string): boolean {
  const code = c.charCodeAt(0);
  return /[A-Za-z0-9]/.test(c) || (code >= 0xc0 && code <= 0x24f);
}

/** Character offsets where a new sentence starts (exclusive of 0 and the end). */
export function sentenceBoundaries(text: string): number[] {
  const bounds: number[] = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    if (!TERMINATORS.has(text[i])) {
      i++;
      continue;
    }
    const runStart = i;
    while (i < n && TERMINATORS.has(text[i])) i++;
    let j = i;
    while (j < n && CLOSERS.has(text[j])) j++;
    if (j < n && !/\s/.test(text[j])) continue;
    while (j < n && /\s/.test(text[j])) j++;
    if (j >= n) break;
    let w = runStart;
    while (w > 0 && isWordChar(text[w - 1])) w--;
    const word = text.slice(w, runStart);
    const noBoundary = word.length === 1 || /^[0-9]+$/.test(word) || ABBREVIATIONS.has(word.toLowerCase());
    if (!noBoundary) bounds.push(j);
    i = j;
  }
  return bounds;
}

export function splitSentences(text: string): Array<[number, number]> {
  if (text === '') return [[0, 0]];
  const cuts = [0, ...sentenceBoundaries(text), text.length];
  const units: Array<[number, number]> = [];
  for (let k = 0; k + 1 < cuts.length; k++) units.push([cuts[k], cuts[k + 1]]);
  return units;
}

export function blockUnits(transcript: StoredSegment[], originalIndices: number[]): SentenceUnit[] {
  const units: SentenceUnit[] = [];
  for (const idx of originalIndices) {
    const seg = transcript[idx];
    if (!seg || isHidden(seg)) continue;
    const text = displayedText(seg);
    for (const [a, b] of splitSentences(text)) {
      units.push({ rawIndex: idx, startOffset: a, endOffset: b, text: text.slice(a, b), speakerId: seg.speakerId });
    }
  }
  return units;
}

function freeId(wanted: string, taken: Set<string>): string {
  if (!taken.has(wanted)) return wanted;
  for (let n = 2; ; n++) {
    const candidate = `${wanted}-${n}`;
    if (!taken.has(candidate)) return candidate;
  }
}

/** Splits a segment at character offset k; null when refused. New ids join `taken`. */
export function splitSegmentAt(seg: StoredSegment, k: number, taken: Set<string>): [StoredSegment, StoredSegment] | null {
  const text = displayedText(seg);
  if (!Number.isInteger(k) || k <= 0 || k >= text.length) return null;
  const left = text.slice(0, k);
  const right = text.slice(k);
  if (left.trim() === '' || right.trim() === '') return null;
  const at = Math.min(seg.end, Math.max(seg.start, seg.start + ((seg.end - seg.start) * k) / text.length));
  const idA = freeId(`${seg.id}-a`, taken);
  taken.add(idA);
  const idB = freeId(`${seg.id}-b`, taken);
  taken.add(idB);
  const make = (id: string, part: string, start: number, end: number): StoredSegment => {
    const piece: StoredSegment = { ...seg, id, text: part, start, end, startSec: start, endSec: end };
    delete piece.editedText;
    delete piece.words;
    return piece;
  };
  return [make(idA, left, seg.start, at), make(idB, right, at, seg.end)];
}

/** Duplicate ids plus segments running backwards or overlapping their predecessor. */
export function countAnomalies(transcript: StoredSegment[]): number {
  const EPS = 1e-6;
  const seen = new Set<string>();
  let count = 0;
  transcript.forEach((s, i) => {
    if (seen.has(s.id)) count++;
    seen.add(s.id);
    if (s.end < s.start - EPS) count++;
    if (i > 0) {
      const prev = transcript[i - 1];
      if (s.start < prev.start - EPS) count++;
      if (s.start < prev.end - EPS) count++;
    }
  });
  return count;
}

/** Riders whose absorbing edit turned back into plain text lose their words for good. */
export function clearOrphanedRiders(transcript: StoredSegment[]): StoredSegment[] {
  let lastVisibleEdited = false;
  return transcript.map((s) => {
    if (!isHidden(s)) {
      lastVisibleEdited = s.editedText !== undefined;
      return s;
    }
    if (!lastVisibleEdited && s.text !== '') {
      const cleared = { ...s, text: '' };
      delete cleared.words;
      return cleared;
    }
    return s;
  });
}

/** Moves sentence units [from, to] of a block to a speaker; null when nothing was done. */
export function moveSentences(
  transcript: StoredSegment[],
  originalIndices: number[],
  from: number,
  to: number,
  speakerId: number,
): StoredSegment[] | null {
  const units = blockUnits(transcript, originalIndices);
  if (units.length === 0) return null;
  const lo = Math.max(0, Math.min(from, to));
  const hi = Math.min(units.length - 1, Math.max(from, to));
  if (lo > hi) return null;
  const chosen = units.slice(lo, hi + 1);
  if (chosen.every((u) => u.speakerId === speakerId)) return null;
  const inBlock = new Set(originalIndices);
  const taken = new Set(transcript.map((s) => s.id));
  const out: StoredSegment[] = [];
  transcript.forEach((seg, idx) => {
    const own = units.filter((u) => u.rawIndex === idx);
    const sel = chosen.filter((u) => u.rawIndex === idx);
    if (!inBlock.has(idx) || sel.length === 0) {
      out.push(seg);
      return;
    }
    if (sel.length === own.length) {
      out.push({ ...seg, speakerId });
      return;
    }
    const text = displayedText(seg);
    const cutA = sel[0].startOffset;
    const cutB = sel[sel.length - 1].endOffset;
    const hasA = cutA > 0;
    const hasB = cutB < text.length;
    const whole = () => out.push({ ...seg, speakerId });
    if (hasA && hasB) {
      const first = splitSegmentAt(seg, cutA, taken);
      if (!first) return whole();
      const second = splitSegmentAt(first[1], cutB - cutA, taken);
      if (!second) return whole();
      out.push(first[0], { ...second[0], speakerId }, second[1]);
    } else if (hasA) {
      const parts = splitSegmentAt(seg, cutA, taken);
      if (!parts) return whole();
      out.push(parts[0], { ...parts[1], speakerId });
    } else {
      const parts = splitSegmentAt(seg, cutB, taken);
      if (!parts) return whole();
      out.push({ ...parts[0], speakerId }, parts[1]);
    }
  });
  if (countAnomalies(out) > countAnomalies(transcript)) {
    logger.error('SessionStore', 'applySentenceCorrection would corrupt the transcript');
    return null;
  }
  return clearOrphanedRiders(out);
}

/** Folds the other ids into the target and renumbers the survivors densely from 0. */
export function mergeSpeakerIds(
  transcript: StoredSegment[],
  speakerMap: Record<string, string>,
  ids: number[],
  targetId: number,
): { transcript: StoredSegment[]; speakerMap: Record<string, string>; numSpeakers: number } | null {
  if (ids.length < 2 || !ids.includes(targetId)) return null;
  const others = new Set(ids.filter((i) => i !== targetId));
  const map: Record<string, string> = { ...speakerMap };
  for (const o of others) delete map[String(o)];
  const remaining = Object.keys(map)
    .map(Number)
    .filter((n) => Number.isInteger(n))
    .sort((a, b) => a - b);
  const renumber = new Map<number, number>(remaining.map((old, i) => [old, i]));
  const newMap: Record<string, string> = {};
  for (const old of remaining) newMap[String(renumber.get(old))] = map[String(old)];
  const next = transcript.map((s) => {
    if (typeof s.speakerId !== 'number') return s;
    const folded = others.has(s.speakerId) ? targetId : s.speakerId;
    return { ...s, speakerId: renumber.get(folded) ?? 0 };
  });
  return { transcript: next, speakerMap: newMap, numSpeakers: remaining.length };
}

export function segmentCounts(transcript: StoredSegment[]): Map<number, number> {
  const counts = new Map<number, number>();
  for (const s of transcript) {
    if (typeof s.speakerId === 'number') counts.set(s.speakerId, (counts.get(s.speakerId) ?? 0) + 1);
  }
  return counts;
}

/** Preset target of the merge dialog: the most-used really named speaker, else the most used. */
export function defaultMergeTarget(transcript: StoredSegment[], speakerMap: Record<string, string>, selected: number[]): number | null {
  if (selected.length === 0) return null;
  const counts = segmentCounts(transcript);
  const sorted = [...selected].sort((a, b) => a - b);
  const named = sorted.filter((id) => {
    const name = speakerMap[String(id)];
    return typeof name === 'string' && name !== '' && name !== `Spreker ${id + 1}`;
  });
  const pool = named.length > 0 ? named : sorted;
  let best = pool[0];
  for (const id of pool) if ((counts.get(id) ?? 0) > (counts.get(best) ?? 0)) best = id;
  return best;
}

export function fragmentLabel(count: number): string {
  return countText(count, 'fragment', 'fragmenten');
}

export interface SearchMatch {
  block: number;
  offset: number;
}

/** Case-insensitive, overlapping occurrences of the query in each block's trimmed text. */
export function searchBlocks(texts: string[], query: string): SearchMatch[] {
  const q = query.toLowerCase();
  if (q === '') return [];
  const matches: SearchMatch[] = [];
  texts.forEach((t, block) => {
    const hay = t.trim().toLowerCase();
    for (let at = hay.indexOf(q); at !== -1; at = hay.indexOf(q, at + 1)) matches.push({ block, offset: at });
  });
  return matches;
}

export function searchCounter(active: number, count: number): string {
  return count === 0 ? '0 van 0' : `${active + 1} van ${count}`;
}

export interface ReviewedSegment {
  id: string;
  start: number;
  end: number;
  text: string;
  speaker?: string;
}

/** The visible segments in the form processing takes back after a review. */
export function toReviewedSegments(transcript: StoredSegment[], speakerMap: Record<string, string> | undefined): ReviewedSegment[] {
  return transcript
    .filter((s) => !isHidden(s))
    .map((s) => {
      const mapped = typeof s.speakerId === 'number' ? speakerMap?.[String(s.speakerId)] : undefined;
      return {
        id: s.id,
        start: s.start,
        end: s.end,
        text: displayedText(s),
        speaker: typeof mapped === 'string' && mapped !== '' ? mapped : s.speaker,
      };
    });
}

/** Lines a text of this length takes in a transcript row of this width (px), at least one. */
export function rowTextLines(textLength: number, width: number): number {
  const perLine = Math.max(20, Math.floor((width - 42) / 7.5));
  return Math.max(1, Math.ceil(textLength / perLine));
}

/** Estimated row height for the virtual list. */
export function estimateRowHeight(textLength: number, width: number): number {
  return 56 + rowTextLines(textLength, width) * 21 + 12;
}
