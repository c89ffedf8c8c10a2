// Before minutes are made again: flush an open field, wait for the last corrections write, and ask
// only when corrections would be lost.
import { ask } from '../lib/bridge';
import { logger } from '../lib/logger';
import { getSession } from '../storage/records';
import { REGENERATE_QUESTION, REGENERATE_TITLE, hasCorrections } from './minutes';

const TAG = 'SummaryPanel';

export type Edits = Record<string, unknown>;
export type FlushHandler = () => Promise<{ stored: boolean; edits: Edits }>;

const flushHandlers = new Map<string, FlushHandler>();
const lastWrites = new Map<string, Promise<boolean>>();

export function registerFlushHandler(sessionId: string, handler: FlushHandler): () => void {
  flushHandlers.set(sessionId, handler);
  return () => {
    if (flushHandlers.get(sessionId) === handler) flushHandlers.delete(sessionId);
  };
}

export function registerCorrectionsWrite(sessionId: string, write: Promise<boolean>): void {
  lastWrites.set(sessionId, write);
}

export interface ConfirmDeps {
  ask: (text: string, title: string) => Promise<boolean>;
  readEdits: (sessionId: string) => Promise<unknown>;
}

const defaultDeps: ConfirmDeps = {
  ask: (text, title) => ask(text, { title, kind: 'warning' }),
  readEdits: async (id) => (await getSession(id))?.editedSummary,
};

async function askUser(deps: ConfirmDeps): Promise<boolean> {
  try {
    return await deps.ask(REGENERATE_QUESTION, REGENERATE_TITLE);
  } catch (error) {
    logger.error(TAG, 'Confirmation dialog failed', { error: String(error) });
    return false;
  }
}

/** Whether the user agrees to lose corrections; agrees without asking when there are none. */
export async function confirmRegenerateMinutes(sessionId: string, edits?: Edits, deps: ConfirmDeps = defaultDeps): Promise<boolean> {
  const write = lastWrites.get(sessionId);
  const notStored = async () => {
    const yes = await askUser(deps);
    if (yes && lastWrites.get(sessionId) === write) lastWrites.delete(sessionId);
    return yes;
  };
  let known = edits;
  const flush = flushHandlers.get(sessionId);
  if (flush) {
    let result: { stored: boolean; edits: Edits } | null = null;
    try {
      result = await flush();
    } catch (error) {
      logger.error(TAG, 'Failed to store pending edit', { error: String(error) });
    }
    if (!result || !result.stored) return notStored();
    if (known === undefined) known = result.edits;
  }
  const pending = lastWrites.get(sessionId);
  if (pending) {
    let ok = false;
    try {
      ok = await pending;
    } catch {
      ok = false;
    }
    if (!ok) return notStored();
  }
  let present: boolean;
  if (known !== undefined) {
    present = hasCorrections(known);
  } else {
    try {
      present = hasCorrections(await deps.readEdits(sessionId));
    } catch (error) {
      logger.error(TAG, 'Failed to read session for confirmation', { error: String(error) });
      present = true;
    }
  }
  return present ? askUser(deps) : true;
}
