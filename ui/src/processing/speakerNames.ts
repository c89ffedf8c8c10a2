// Speaker names from Dutch self-introductions ("Ik ben Jan", "Mijn naam is
// Jan") in a labelled transcript. Where the core compared an introduction
// with the speaker's voice (a confident name anchor), that decides whose name
// it is; otherwise the segment's own label does.
//
// Word boundaries are Unicode lookarounds: JavaScript's \b only knows ASCII
// letters, so "één Ik ben" or "Ik ben Élise" would be cut wrongly.

export const PARTICLES = new Set(['van', 'de', 'den', 'der', 'het', "'t", 'te', 'ten', 'ter', 'in']);

export const NEVER_A_NAME = new Set([
  'er', 'het', 'hier', 'daar', 'ook', 'wel', 'niet', 'blij', 'benieuwd', 'bang', 'klaar', 'bezig', 'akkoord',
  'eens', 'tegen', 'voor', 'zo', 'heel', 'erg', 'best', 'nogal', 'vrij', 'gewoon', 'eigenlijk', 'zeker',
  'absoluut', 'inderdaad', 'echt', 'even', 'nog', 'al', 'altijd', 'nooit', 'graag', 'bereid', 'genegen',
  'overtuigd', 'verrast', 'verbaasd', 'tevreden', 'ontevreden', 'bezorgd', 'boos', 'teleurgesteld', 'nieuwsgierig',
]);

export const NAME_ENDERS = new Set([
  'en', 'ik', 'wij', 'we', 'dat', 'die', 'dit', 'maar', 'want', 'omdat', 'als', 'of', 'met', 'bij', 'naar',
  'over', 'uit', 'om', 'door', 'tot', 'heb', 'ben', 'is', 'zijn', 'was', 'heeft', 'had', 'kan', 'wil', 'zal',
  'zou', 'moet', 'mag', 'kom', 'ga', 'doe', 'werk', 'denk', 'vind', 'zeg',
]);

export const EXAMPLE_PHRASES = [
  'bijvoorbeeld', 'zeg maar', 'zeg eens', 'zoals', 'stel', 'als voorbeeld', 'je zou zeggen', 'dan zeg je',
  'je zegt', 'hij zegt', 'zij zegt', 'moet je zeggen', 'kun je zeggen', 'kunt u zeggen',
];

const B = '(?<![\\p{L}\\p{N}_])';
const E = '(?![\\p{L}\\p{N}_])';
const PHRASES = [
  '[Ii]k ben\\s+',
  '[Mm]ijn naam is\\s+',
  '[Ii]k heet\\s+',
  '[Dd]it is\\s+',
  '[Zz]e noemen me\\s+',
  '[Ii]k presenteer me als\\s+',
].map((p) => new RegExp(B + p, 'gu'));
const GENOEMD = new RegExp(B + '[Ii]k word\\s+(\\S+)\\s+genoemd' + E, 'gu');
const IS_MIJN_NAAM = new RegExp(
  '^([A-Z][a-záéíóúàèëïöü]+(?: (?:van|van der|van de|de|den|het) [A-Z]?[a-záéíóúàèëïöü]+)*)\\s+is mijn naam' + E,
  'iu',
);
const TRAILING = /[.,!?;:]+$/u;

export function isCapitalised(word: string): boolean {
  return /^\p{Lu}/u.test(word);
}

function hasExampleBefore(text: string, at: number): boolean {
  const before = text.slice(0, at).toLowerCase();
  return EXAMPLE_PHRASES.some((p) => before.includes(p));
}

// The name in the words after an introduction phrase, or null.
export function nameAfter(rest: string): string | null {
  const words = rest.split(/\s+/u).filter((w) => w !== '').slice(0, 4);
  const taken: string[] = [];
  for (let i = 0; i < words.length; i++) {
    const word = words[i].replace(TRAILING, '');
    if (word === '') break;
    const lower = word.toLowerCase();
    const particle = PARTICLES.has(lower);
    if (word !== words[i] && !particle) {
      if (isCapitalised(word) && !NEVER_A_NAME.has(lower)) taken.push(word);
      break;
    }
    if (NAME_ENDERS.has(lower) && !particle) break;
    if (i === 0) {
      if (NEVER_A_NAME.has(lower) || (!isCapitalised(word) && !particle)) return null;
    } else if ((!isCapitalised(word) && !particle) || NEVER_A_NAME.has(lower)) break;
    taken.push(word);
  }
  const name = taken.join(' ');
  return name.length >= 2 && taken.some(isCapitalised) ? name : null;
}

export function wordIndexAt(text: string, at: number): number {
  const before = text.slice(0, at);
  const count = before.split(/\s+/u).filter((w) => w !== '').length;
  return before !== '' && !/\s$/u.test(before) ? count - 1 : count;
}

export interface Introduction {
  wordIndex: number;
  name: string;
}

export function findIntroductions(text: string): Introduction[] {
  const found = new Map<number, string>();
  const record = (at: number, name: string) => {
    const index = wordIndexAt(text, at);
    if (!found.has(index)) found.set(index, name);
  };
  for (const phrase of PHRASES) {
    for (const m of text.matchAll(phrase)) {
      if (hasExampleBefore(text, m.index)) continue;
      const name = nameAfter(text.slice(m.index + m[0].length));
      if (name) record(m.index, name);
    }
  }
  for (const m of text.matchAll(GENOEMD)) {
    if (hasExampleBefore(text, m.index)) continue;
    const word = m[1].replace(TRAILING, '');
    if (word.length >= 2 && isCapitalised(word) && !NEVER_A_NAME.has(word.toLowerCase())) record(m.index, word);
  }
  const starts = [0, ...[...text.matchAll(/[.!?]\s+/gu)].map((m) => m.index + m[0].length)];
  for (const start of starts) {
    const m = IS_MIJN_NAAM.exec(text.slice(start));
    if (!m || hasExampleBefore(text, start)) continue;
    const name = m[1];
    if (name.length >= 2 && !NEVER_A_NAME.has(name.toLowerCase())) record(start, name);
  }
  return [...found.entries()].sort((a, b) => a[0] - b[0]).map(([wordIndex, name]) => ({ wordIndex, name }));
}

export function nameKey(name: string): string {
  const word = name.split(' ').find((w) => isCapitalised(w) && !PARTICLES.has(w.toLowerCase()));
  return (word ?? name).toLowerCase();
}

export interface LabelledSegment {
  id: string;
  text: string;
  speakerId?: number;
  words?: unknown[];
}

export interface NameAnchor {
  segmentIndex: number;
  segmentId: string;
  wordIndex: number;
  speaker: unknown;
  outcome: string;
}

interface Candidate {
  key: string;
  name: string;
  cluster: number;
  voice: boolean;
  order: number;
}

function conflicting(list: Candidate[]): Set<string> {
  const clusters = new Map<string, Set<number>>();
  for (const c of list) {
    if (!clusters.has(c.key)) clusters.set(c.key, new Set());
    clusters.get(c.key)!.add(c.cluster);
  }
  return new Set([...clusters].filter(([, set]) => set.size > 1).map(([key]) => key));
}

function assign(group: Candidate[], names: Map<number, string>): void {
  const seen = new Set<string>();
  for (const c of [...group].sort((a, b) => a.order - b.order)) {
    if (seen.has(c.key)) continue;
    seen.add(c.key);
    if (!names.has(c.cluster)) names.set(c.cluster, c.name);
  }
}

// Speaker number → name. `anchors` is absent when the run used no word
// timings; then no introduction counts as confirmed.
export function findSpeakerNames(segments: LabelledSegment[], anchors?: NameAnchor[]): Map<number, string> {
  const candidates: Candidate[] = [];
  const confirmed: Candidate[] = [];
  segments.forEach((seg, j) => {
    const intros = findIntroductions(typeof seg.text === 'string' ? seg.text : '');
    if (intros.length === 0) return;
    const anchorOf = (intro: Introduction): NameAnchor | undefined => {
      if (!anchors || !Array.isArray(seg.words) || seg.words.length === 0) return undefined;
      const a = anchors.find((x) => x.segmentIndex === j && x.wordIndex === intro.wordIndex);
      return a && a.segmentId === seg.id && a.outcome === 'confident' && typeof a.speaker === 'number' ? a : undefined;
    };
    const found = intros.map(anchorOf);
    const allConfirmed = found.every((a) => a !== undefined);
    intros.forEach((intro, i) => {
      const anchor = found[i];
      const key = nameKey(intro.name);
      if (anchor) {
        const cluster = anchor.speaker as number;
        const c = { key, name: intro.name, cluster, voice: cluster !== seg.speakerId, order: 0 };
        confirmed.push(c);
        if (c.voice || allConfirmed || intros.length === 1) candidates.push({ ...c, order: candidates.length });
      } else if (intros.length === 1 && typeof seg.speakerId === 'number') {
        candidates.push({ key, name: intro.name, cluster: seg.speakerId, voice: false, order: candidates.length });
      }
    });
  });
  const dropped = conflicting(confirmed);
  const kept = candidates.filter((c) => !dropped.has(c.key));
  const names = new Map<number, string>();
  const voice = kept.filter((c) => c.voice);
  const voiceConflicts = conflicting(voice);
  assign(voice.filter((c) => !voiceConflicts.has(c.key)), names);
  const voiceKeys = new Set(voice.map((c) => c.key));
  const label = kept.filter((c) => !c.voice && !voiceKeys.has(c.key));
  const labelConflicts = conflicting(label);
  assign(label.filter((c) => !labelConflicts.has(c.key) && !names.has(c.cluster)), names);
  return names;
}
