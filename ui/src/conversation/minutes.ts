// Minutes: the sections, the corrections overlay, field paths and the error classes of the minutes tab.
import { hasMinutes, type SessionRecord } from '../storage/records';

export type SectionKey =
  | 'summary' | 'themas' | 'decisions' | 'actionItems' | 'casuistiek' | 'attentionPoints' | 'openQuestions';

export const SECTIONS: ReadonlyArray<{ key: SectionKey; label: string; byDefault: boolean }> = [
  { key: 'summary', label: 'Kernsamenvatting', byDefault: true },
  { key: 'themas', label: "Thema's", byDefault: true },
  { key: 'decisions', label: 'Besluiten', byDefault: true },
  { key: 'actionItems', label: 'Actiepunten', byDefault: true },
  { key: 'casuistiek', label: 'Besproken dossiers', byDefault: false },
  { key: 'attentionPoints', label: 'Aandachtspunten', byDefault: false },
  { key: 'openQuestions', label: 'Openstaande vragen', byDefault: false },
];

export function defaultSections(): Record<string, boolean> {
  return Object.fromEntries(SECTIONS.map((s) => [s.key, s.byDefault]));
}

/**
 * Sections for the next generation. Old records stored an all-true object to mean "defaults";
 * a selection saved from now on carries `summarySectionsExplicit` so that all seven stays all seven.
 */
export function normaliseSections(record: Pick<SessionRecord, 'summarySections'> & { summarySectionsExplicit?: unknown }): Record<string, boolean> {
  const stored = record.summarySections;
  if (!stored || typeof stored !== 'object') return defaultSections();
  if (record.summarySectionsExplicit === true) return { ...stored };
  const values = Object.values(stored);
  if (values.length > 0 && values.every((v) => v === true)) return defaultSections();
  return { ...stored };
}

/** A section change that would leave nothing checked is refused (null). */
export function toggleSection(current: Record<string, boolean>, key: SectionKey, on: boolean): Record<string, boolean> | null {
  const next = { ...current, [key]: on };
  if (!on && !SECTIONS.some((s) => next[s.key])) return null;
  return next;
}

type Minutes = Record<string, unknown>;
type Edits = Record<string, unknown>;

const TEXT_LISTS = ['decisions', 'attentionPoints', 'openQuestions'] as const;
const OBJECT_LISTS = ['actionItems', 'themas', 'casuistiek'] as const;

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The minutes as shown and exported: corrections laid over the produced minutes. */
export function applyMinutesEdits(minutes: Minutes, edits?: Edits | null): Minutes {
  if (!edits) return minutes;
  const out: Minutes = { ...minutes };
  if (typeof edits.summary === 'string') out.summary = edits.summary;
  for (const key of TEXT_LISTS) {
    const list = minutes[key];
    const e = edits[key];
    if (!Array.isArray(list) || !isPlainObject(e)) continue;
    out[key] = list.map((entry, i) => (typeof e[String(i)] === 'string' ? e[String(i)] : entry));
  }
  for (const key of OBJECT_LISTS) {
    const list = minutes[key];
    const e = edits[key];
    if (!Array.isArray(list) || !isPlainObject(e)) continue;
    out[key] = list.map((entry, i) => {
      const fields = e[String(i)];
      return isPlainObject(fields) && isPlainObject(entry) ? { ...entry, ...fields } : entry;
    });
  }
  return out;
}

/** The produced text at a field path such as "summary", "decisions.2" or "actionItems.0.owner". */
export function producedValue(minutes: Minutes | undefined, path: string): string {
  let node: unknown = minutes;
  for (const part of path.split('.')) {
    if (Array.isArray(node)) node = node[Number(part)];
    else if (isPlainObject(node)) node = node[part];
    else return '';
  }
  if (node === undefined || node === null) return '';
  return typeof node === 'string' ? node : String(node);
}

function prune(obj: Record<string, unknown>, parts: string[]): void {
  const [head, ...rest] = parts;
  if (rest.length === 0) {
    delete obj[head];
    return;
  }
  const child = obj[head];
  if (!isPlainObject(child)) return;
  prune(child, rest);
  if (Object.keys(child).length === 0) delete obj[head];
}

function deepCopy(edits: Edits | undefined): Edits {
  return edits ? (JSON.parse(JSON.stringify(edits)) as Edits) : {};
}

/** Removes the correction at a path, dropping emptied containers. */
export function revertCorrection(edits: Edits | undefined, path: string): Edits {
  const next = deepCopy(edits);
  prune(next, path.split('.'));
  return next;
}

/** Stores the entered text at a path, or removes the correction when it equals the produced text. */
export function commitCorrection(minutes: Minutes | undefined, edits: Edits | undefined, path: string, entered: string): Edits {
  if (entered === producedValue(minutes, path)) return revertCorrection(edits, path);
  const next = deepCopy(edits);
  const parts = path.split('.');
  let node = next;
  for (const part of parts.slice(0, -1)) {
    if (!isPlainObject(node[part])) node[part] = {};
    node = node[part] as Record<string, unknown>;
  }
  node[parts[parts.length - 1]] = entered;
  return next;
}

export function correctionAt(edits: Edits | undefined, path: string): string | undefined {
  let node: unknown = edits;
  for (const part of path.split('.')) {
    if (!isPlainObject(node)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

/** Some property holds a value that is not an object, or an object with at least one key. */
export function hasCorrections(edits: unknown): boolean {
  if (!isPlainObject(edits)) return false;
  return Object.values(edits).some((v) => !isPlainObject(v) || Object.keys(v).length > 0);
}

/** Whether a produced minutes object has content in the given section. */
export function sectionHasContent(minutes: Minutes | undefined, key: SectionKey): boolean {
  const v = minutes?.[key];
  if (typeof v === 'string') return v.trim() !== '';
  return Array.isArray(v) && v.length > 0;
}

export { hasMinutes };

export function instructionLine(instructions: string): string {
  const head = instructions.length > 80 ? `${instructions.slice(0, 80)}...` : instructions;
  return `Gegenereerd met instructie: “${head}”`;
}

export function countedHeading(label: string, n: number): string {
  return `${label} (${n})`;
}

/** An action point of a dossier as printed: the text, its `wat`, or the object as JSON. */
export function actionPointText(point: unknown): string {
  if (typeof point === 'string') return point;
  if (isPlainObject(point) && typeof point.wat === 'string') return point.wat;
  return JSON.stringify(point);
}

export type ErrorClass =
  | { kind: 'cancelled' }
  | { kind: 'busy' }
  | { kind: 'card'; headline: string; text: string };

const FEEDBACK = ' "Feedback geven".';
export const ERROR_TEXTS = {
  model:
    'Een benodigd AI-model ontbreekt of is beschadigd. Start de applicatie opnieuw: de modelbestanden worden dan automatisch gecontroleerd en waar nodig opnieuw gedownload. Hiervoor is een internetverbinding nodig.',
  timeout:
    'De transcriptie duurde langer dan verwacht en is automatisch gestopt. Dit kan gebeuren wanneer uw computer zwaar belast is. Sluit andere veeleisende programma’s en probeer het opnieuw.',
  noSpeech:
    'Er is geen gesproken tekst gevonden in deze opname. Controleer of de juiste microfoon was geselecteerd en of er hoorbaar is gesproken, en neem de vergadering zo nodig opnieuw op.',
  unusable:
    'Het taalmodel gaf voor deze vergadering geen bruikbaar resultaat. Dit is doorgaans tijdelijk. Uw transcript is bewaard gebleven; probeer de notulen opnieuw te genereren.',
  startFailure:
    'Het taalmodel voor de notulen kon niet worden gestart. Dit kan gebeuren wanneer het werkgeheugen van uw computer vol is. Sluit andere programma’s, of start de applicatie opnieuw, en probeer het daarna nog eens.',
  transcription:
    'De transcriptie van deze opname is niet gelukt door een technische fout in de spraakverwerking. Uw opname is bewaard gebleven. Probeer het opnieuw; blijft de fout zich voordoen, meld dit dan via' +
    FEEDBACK,
  speakers:
    'De sprekersherkenning is niet gelukt. Uw opname en de al voltooide verwerkingsstappen zijn bewaard gebleven. Probeer het opnieuw.',
  general:
    'De verwerking is niet gelukt door een onverwachte fout. Probeer het opnieuw; blijft de fout zich voordoen, meld dit dan via' +
    FEEDBACK,
};

/** The language model's server could not listen: another program holds its port. */
export function portTakenText(port: string): string {
  return `Het taalmodel voor de notulen kon niet worden gestart: een ander programma gebruikt poort ${port}, die het taalmodel nodig heeft. Sluit dat programma, of start de computer opnieuw, en probeer het daarna nog eens.`;
}

const HEADLINES = {
  transcriptie: 'Transcriptie mislukt',
  sprekersherkenning: 'Sprekersherkenning mislukt',
  notulen: 'Notulen genereren mislukt',
  onbekend: 'Verwerking mislukt',
};

function phaseOf(text: string): keyof typeof HEADLINES {
  if (text.startsWith('Transcriptie mislukt')) return 'transcriptie';
  if (text.startsWith('Sprekersherkenning mislukt')) return 'sprekersherkenning';
  if (text.startsWith('Notulen mislukt') || text.startsWith('Samenvatting mislukt')) return 'notulen';
  return 'onbekend';
}

/** Sorts a processing error text into the message line or the error card. */
export function classifyProcessingError(text: string): ErrorClass {
  const low = text.toLowerCase();
  const has = (...needles: string[]) => needles.some((n) => low.includes(n));
  const phase = phaseOf(text);
  const card = (headline: string, body: string): ErrorClass => ({ kind: 'card', headline, text: body });
  if (has('geannuleerd')) return { kind: 'cancelled' };
  if (has('al een vergadering verwerkt')) return { kind: 'busy' };
  if (has('model not found', 'model niet gevonden')) return card(HEADLINES[phase], ERROR_TEXTS.model);
  if (has('transcription timeout')) return card(HEADLINES.transcriptie, ERROR_TEXTS.timeout);
  if (has('empty transcript')) return card(HEADLINES[phase], ERROR_TEXTS.noSpeech);
  if (has('invalid json output', 'output truncated')) return card(HEADLINES.notulen, ERROR_TEXTS.unusable);
  const port = /port (\d+) is in use by another program/i.exec(text);
  if (port) return card(HEADLINES.notulen, portTakenText(port[1]));
  if (
    has('server startup failed', 'server health check failed', 'model loading failed', 'model selection failed',
      'inference failed', 'unsupported engine')
  )
    return card(HEADLINES.notulen, ERROR_TEXTS.startFailure);
  if (phase === 'transcriptie') return card(HEADLINES.transcriptie, ERROR_TEXTS.transcription);
  if (phase === 'sprekersherkenning') return card(HEADLINES.sprekersherkenning, ERROR_TEXTS.speakers);
  return card(HEADLINES[phase], ERROR_TEXTS.general);
}

export const REGENERATE_TITLE = 'Notulen opnieuw genereren';
export const REGENERATE_QUESTION = 'Bij opnieuw genereren gaan uw aanpassingen in de notulen verloren. Doorgaan?';

/** Minutes engine settings as the core (or the page's cache) holds them. */
export interface SummarizationConfig {
  engineType?: string;
  modelPaths?: string[];
  maxContextLength?: number;
  temperature?: number;
  topP?: number;
  topK?: number;
}

export const CONFIG_CACHE_KEY = 'summarizationConfigCache';

export interface EngineSources {
  fromCore: () => Promise<SummarizationConfig | null | undefined>;
  cached: () => string | null;
  log: (level: 'info' | 'warn' | 'error', message: string, data?: unknown) => void;
}

function isEmptyConfig(c: unknown): boolean {
  return !c || typeof c !== 'object' || Object.keys(c).length === 0;
}

/** The core's settings, else the page's cached copy, else nothing. */
export async function readSummarizationConfig(src: EngineSources): Promise<SummarizationConfig | null> {
  try {
    const core = await src.fromCore();
    if (!isEmptyConfig(core)) {
      src.log('info', 'Loaded summarization config from backend', { engineType: core!.engineType });
      return core!;
    }
  } catch (e) {
    src.log('warn', 'Backend summarization config not available, trying cache', { error: String(e) });
  }
  const raw = src.cached();
  if (raw === null) {
    src.log('warn', 'No cached summarization config');
  } else {
    try {
      const parsed = JSON.parse(raw) as unknown;
      if (!isEmptyConfig(parsed)) return parsed as SummarizationConfig;
    } catch {
      src.log('error', 'Failed to parse cached config');
    }
  }
  src.log('warn', 'No summarization config found (backend or localStorage)');
  return null;
}

export type Availability = { available: true } | { available: false; error: string };

export async function minutesAvailability(src: EngineSources): Promise<Availability> {
  try {
    const config = await readSummarizationConfig(src);
    if (!config)
      return { available: false, error: 'Geen notulenmodel geconfigureerd. Ga naar Instellingen om een model te selecteren.' };
    if (!Array.isArray(config.modelPaths) || config.modelPaths.length === 0)
      return { available: false, error: 'Model pad niet geconfigureerd.' };
    return { available: true };
  } catch (e) {
    const message = e instanceof Error && e.message ? e.message : '';
    return { available: false, error: message || 'Onbekende fout bij controleren LLM beschikbaarheid' };
  }
}
