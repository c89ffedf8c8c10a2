// The names of meetings whose audio or record is held in memory, for the
// texts that warn about them. A name is read from the store, which may be
// slow while it is full; a warning waits for it only briefly, and never shows
// the fallback name while the real one may still come.
import { useEffect, useState } from 'react';

import type { HeldWrites } from '../storage/heldAudio';
import { getSession } from '../storage/records';

// As the meeting list names a meeting without a name.
export const UNNAMED_MEETING = 'Vergadering';
// How long a warning holds back a meeting's line while its name is read.
export const NAME_WAIT_MS = 1000;

/** A meeting the store refused is named by its record in memory, as the list names it. */
export async function heldMeetingName(sessionId: string, held: HeldWrites, readSession: typeof getSession = getSession): Promise<string> {
  try {
    const name = (held.record(sessionId) ?? (await readSession(sessionId)))?.metadata?.name;
    return typeof name === 'string' && name !== '' ? name : UNNAMED_MEETING;
  } catch {
    return UNNAMED_MEETING;
  }
}

/**
 * The names read so far of the given meetings; a meeting is missing until its
 * name is read, or until NAME_WAIT_MS has passed, after which it is named
 * UNNAMED_MEETING until its real name arrives.
 */
export function useHeldMeetingNames(sessionIds: readonly string[], held: HeldWrites, readSession: typeof getSession = getSession): Record<string, string> {
  const [names, setNames] = useState<Record<string, string>>({});
  const key = sessionIds.join(' ');
  useEffect(() => {
    let alive = true;
    const ids = key.split(' ').filter(Boolean);
    for (const id of ids)
      void heldMeetingName(id, held, readSession).then((name) => {
        if (alive) setNames((known) => ({ ...known, [id]: name }));
      });
    const late = window.setTimeout(() => {
      if (alive) setNames((known) => ({ ...Object.fromEntries(ids.map((id) => [id, UNNAMED_MEETING])), ...known }));
    }, NAME_WAIT_MS);
    return () => {
      alive = false;
      window.clearTimeout(late);
    };
  }, [key, held, readSession]);
  return names;
}
