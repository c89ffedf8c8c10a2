// Above the transcript: the speaker filter and the search box with its match counter.
import { useEffect, useRef, useState } from 'react';

import { useDismiss, within } from '../ui/useDismiss';
import { searchCounter, speakerColour, speakerDisplayName } from './transcript';
import { Icon } from '../ui/icons';
import { Checkbox } from '../ui/controls';

const SEARCH_DELAY_MS = 300;

/** The filter after ticking a speaker on or off; a set holding every speaker again means no filter. */
export function toggleFilter(filter: Set<number> | null, all: number[], id: number, on: boolean): Set<number> | null {
  const next = new Set(filter ?? all);
  if (on) next.add(id);
  else next.delete(id);
  return all.every((s) => next.has(s)) ? null : next;
}

export interface TranscriptToolbarProps {
  speakers: number[];
  speakerMap: Record<string, string> | undefined;
  filter: Set<number> | null;
  onFilter: (filter: Set<number> | null) => void;
  /** Called with the query once typing paused (at once when emptied). */
  onQuery: (query: string) => void;
  matchCount: number;
  activeMatch: number;
  onStep: (delta: 1 | -1) => void;
}

export function TranscriptToolbar({ speakers, speakerMap, filter, onFilter, onQuery, matchCount, activeMatch, onStep }: TranscriptToolbarProps) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const popRef = useRef<HTMLDivElement>(null);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  useDismiss(open, within(popRef), () => setOpen(false));

  const type = (value: string) => {
    setText(value);
    if (timer.current) clearTimeout(timer.current);
    if (value === '') onQuery('');
    else timer.current = setTimeout(() => onQuery(value), SEARCH_DELAY_MS);
  };
  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    setText('');
    onQuery('');
  };

  return (
    <div className="transcript-toolbar" style={{ display: 'flex', gap: 12, alignItems: 'center', flexWrap: 'wrap', padding: '8px 0' }}>
      <div ref={popRef} style={{ position: 'relative' }}>
        <button type="button" className="button button-secondary" aria-expanded={open} onClick={() => setOpen(!open)}>
          Filter Sprekers
          {filter && (
            <span className="badge" style={{ marginLeft: 6 }}>
              {filter.size}
            </span>
          )}
        </button>
        {open && (
          <div
            className="menu"
            style={{ position: 'absolute', top: '100%', left: 0, zIndex: 20, background: 'var(--surface-base, #fff)', boxShadow: 'var(--shadow-xl)', borderRadius: 8, padding: 8, minWidth: 220 }}
          >
            <div style={{ display: 'flex', gap: 8, marginBottom: 6 }}>
              <button type="button" className="button button-link" onClick={() => onFilter(null)}>
                Alles selecteren
              </button>
              <button type="button" className="button button-link" onClick={() => onFilter(new Set())}>
                Alles deselecteren
              </button>
            </div>
            {speakers.map((id) => (
              <Checkbox
                key={id}
                style={{ display: 'flex', padding: '3px 0' }}
                checked={!filter || filter.has(id)}
                onChange={(on) => onFilter(toggleFilter(filter, speakers, id, on))}
                label={
                  <span style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                    <span aria-hidden="true" style={{ width: 4, height: 14, background: speakerColour(id), borderRadius: 2 }} />
                    {speakerDisplayName(speakerMap, id)}
                  </span>
                }
              />
            ))}
          </div>
        )}
      </div>
      <div style={{ display: 'flex', gap: 6, alignItems: 'center', flex: 1 }}>
        <input
          type="search"
          placeholder="Zoeken in transcript..."
          aria-label="Zoeken in transcript..."
          value={text}
          onChange={(e) => type(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              onStep(e.shiftKey ? -1 : 1);
            } else if (e.key === 'Escape') {
              e.preventDefault();
              clear();
              (e.target as HTMLInputElement).blur();
            }
          }}
          style={{ flex: 1, minWidth: 160 }}
        />
        {text !== '' && (
          <>
            <span className="muted" aria-live="polite">
              {searchCounter(activeMatch, matchCount)}
            </span>
            <button type="button" className="button button-icon" title="Vorige match (Shift+Enter)" aria-label="Vorige match (Shift+Enter)" disabled={matchCount === 0} onClick={() => onStep(-1)}>
              <Icon name="arrow-up" size={16} />
            </button>
            <button type="button" className="button button-icon" title="Volgende match (Enter)" aria-label="Volgende match (Enter)" disabled={matchCount === 0} onClick={() => onStep(1)}>
              <Icon name="arrow-down" size={16} />
            </button>
            <button type="button" className="button button-icon" title="Zoekopdracht wissen (Escape)" aria-label="Zoekopdracht wissen (Escape)" onClick={clear}>
              ×
            </button>
          </>
        )}
      </div>
    </div>
  );
}
