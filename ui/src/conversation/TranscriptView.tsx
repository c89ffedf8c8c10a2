// The editable transcript: one virtualised row per display block, with the block's speaker menu,
// text editor and sentence selection, the change notice with undo, and search marks.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';

import type { StoredSegment } from '../storage/records';
import { sessionStore as defaultStore, type SessionStore } from './sessionStore';
import {
  blockUnits,
  buildDisplayBlocks,
  estimateRowHeight,
  formatBlockTime,
  rowTextLines,
  searchBlocks,
  speakerColour,
  speakerDisplayName,
  type DisplayBlock,
  type SearchMatch,
  type SentenceUnit,
} from './transcript';
import { useSessionStore } from './useSessionStore';
import { useDismiss, within } from '../ui/useDismiss';
import './conversation.css';
import { Icon } from '../ui/icons';
import { Select } from '../ui/controls';

export const SELECT_INSTRUCTION = 'Selecteer de zinnen die bij een andere spreker horen en kies onderin de juiste spreker.';
export const MOVE_FAILED = 'Kon deze wijziging niet toepassen.';
const NOTICE_MS = 8000;
const BLUR_SAVE_MS = 80;
const RANGE_QUIET_MS = 50;

export interface TranscriptHandle {
  scrollToTop: () => void;
  scrollToTime: (t: number) => void;
}

export interface TranscriptViewProps {
  readOnly: boolean;
  filter: Set<number> | null;
  /** The applied search query. */
  query: string;
  activeMatch: number;
  onMatchCount?: (count: number) => void;
  onRangeChange?: (range: { start: number; end: number }) => void;
  store?: SessionStore;
}

interface Selection {
  key: string;
  anchor: number | null;
  focus: number | null;
  speaker: number;
}

/** Speaker numbers present in the transcript, ascending (a transcript without any shows speaker 0). */
export function presentSpeakers(transcript: StoredSegment[]): number[] {
  const ids = new Set<number>();
  for (const s of transcript) if (typeof s.speakerId === 'number') ids.add(s.speakerId);
  if (ids.size === 0) ids.add(0);
  return [...ids].sort((a, b) => a - b);
}

// The chosen sentences' first and last index; [-1, -1] until both ends are set.
function selectedSpan(selection: Selection): [number, number] {
  const { anchor, focus } = selection;
  return anchor === null || focus === null ? [-1, -1] : [Math.min(anchor, focus), Math.max(anchor, focus)];
}

function selectionHeight(units: SentenceUnit[], width: number): number {
  const lines = (n: number) => rowTextLines(n, width);
  return 56 + lines(SELECT_INSTRUCTION.length) * 18 + 8 + units.reduce((sum, u) => sum + lines(u.text.trim().length) * 24 + 10, 0) + 14;
}

function marked(text: string, length: number, matches: SearchMatch[], active: SearchMatch | null): ReactNode {
  if (matches.length === 0 || length === 0) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  for (const m of matches) {
    if (m.offset < at) continue; // overlapping occurrences are counted, marked once
    parts.push(text.slice(at, m.offset));
    const isActive = active !== null && active.block === m.block && active.offset === m.offset;
    parts.push(
      <mark key={m.offset} data-active={isActive || undefined} style={{ background: isActive ? 'var(--warning-300)' : 'var(--warning-100)' }}>
        {text.slice(m.offset, m.offset + length)}
      </mark>,
    );
    at = m.offset + length;
  }
  parts.push(text.slice(at));
  return parts;
}

export const TranscriptView = forwardRef<TranscriptHandle, TranscriptViewProps>(function TranscriptView(
  { readOnly, filter, query, activeMatch, onMatchCount, onRangeChange, store = defaultStore },
  ref,
) {
  const { session, _undo } = useSessionStore(store);
  const transcript = useMemo(() => session?.transcript ?? [], [session?.transcript]);
  const speakerMap = session?.speakerMap;
  const diarized = session?.diarizationStatus?.completed === true;
  const blocks = useMemo(() => buildDisplayBlocks(transcript, filter), [transcript, filter]);
  const matches = useMemo(() => searchBlocks(blocks.map((b) => b.text), query), [blocks, query]);
  const speakers = useMemo(() => presentSpeakers(transcript), [transcript]);

  const [editing, setEditing] = useState<string | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [notice, setNotice] = useState<{ text: string; undoable: boolean } | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const parentRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(800);

  useEffect(() => onMatchCount?.(matches.length), [matches.length, onMatchCount]);

  const closeAll = useCallback(() => {
    setEditing(null);
    setMenuFor(null);
    setSelection(null);
  }, []);

  useEffect(() => {
    if (readOnly) closeAll();
  }, [readOnly, closeAll]);

  useEffect(() => () => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
  }, []);

  const showNotice = (text: string, undoable: boolean) => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    setNotice({ text, undoable });
    noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  };

  const estimate = useCallback(
    (i: number) => {
      const b = blocks[i];
      if (!b) return 89;
      if (editing === b.id) return 200;
      if (selection?.key === b.id) return selectionHeight(blockUnits(transcript, b.originalIndices), width);
      return estimateRowHeight(b.text.length, width);
    },
    [blocks, editing, selection, transcript, width],
  );

  const virtualizer = useVirtualizer({
    count: blocks.length,
    getScrollElement: () => parentRef.current,
    estimateSize: estimate,
    overscan: 10,
    initialRect: { width: 800, height: 600 },
    getItemKey: (i) => blocks[i]?.id ?? i,
  });

  useEffect(() => {
    const el = parentRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth || 800));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => virtualizer.measure(), [editing, selection?.key, width, virtualizer]);

  useImperativeHandle(
    ref,
    () => ({
      scrollToTop: () => virtualizer.scrollToOffset(0),
      scrollToTime: (t: number) => {
        let at = -1;
        blocks.forEach((b, i) => {
          if (b.start <= t) at = i;
        });
        if (at >= 0) virtualizer.scrollToIndex(at, { align: 'start' });
      },
    }),
    [blocks, virtualizer],
  );

  const active = matches.length > 0 ? matches[Math.min(activeMatch, matches.length - 1)] : null;
  useEffect(() => {
    if (active) virtualizer.scrollToIndex(active.block, { align: 'auto' });
  }, [active?.block, active?.offset, virtualizer]); // eslint-disable-line react-hooks/exhaustive-deps

  const items = virtualizer.getVirtualItems();
  const first = items[0]?.index;
  const last = items[items.length - 1]?.index;
  useEffect(() => {
    if (!onRangeChange || first === undefined || last === undefined || !blocks[first] || !blocks[last]) return;
    const timer = setTimeout(() => onRangeChange({ start: blocks[first].start, end: blocks[last].end }), RANGE_QUIET_MS);
    return () => clearTimeout(timer);
  }, [first, last, blocks, onRangeChange]);

  // A mouse-down outside the selection and its bar ends the selection.
  useDismiss(selection !== null, (target) => target.closest('[data-correction-active]') !== null, () => setSelection(null));

  const persist = () => void store.persistSession();

  const reassign = (block: DisplayBlock, id: number) => {
    setMenuFor(null);
    if ((block.speakerId ?? 0) === id && [...block.originalIndices, ...block.riderIndices].every((i) => transcript[i]?.speakerId === id)) return;
    store.reassignSegments([...block.originalIndices, ...block.riderIndices], id);
    persist();
    showNotice(`Spreker gewijzigd naar ${speakerDisplayName(store.state.session?.speakerMap, id)}.`, true);
  };

  const saveText = (block: DisplayBlock, value: string | null) => {
    setEditing(null);
    if (store.setRowText([...block.originalIndices, ...block.riderIndices], value)) persist();
  };

  const applySelection = (block: DisplayBlock) => {
    if (!selection || selection.anchor === null || selection.focus === null) return;
    const ok = store.applySentenceCorrection(block.originalIndices, selection.anchor, selection.focus, selection.speaker);
    setSelection(null);
    if (ok) {
      persist();
      showNotice(`Spreker gewijzigd naar ${speakerDisplayName(store.state.session?.speakerMap, selection.speaker)}.`, true);
    } else showNotice(MOVE_FAILED, false);
  };

  const undo = () => {
    closeAll();
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    setNotice(null);
    if (store.undoLastEdit()) persist();
  };

  if (!session) return null;
  if (blocks.length === 0 && transcript.length === 0) return <p className="muted">Geen transcriptie beschikbaar</p>;

  const selectedBlock = selection ? blocks.find((b) => b.id === selection.key) ?? null : null;

  return (
    <div className="transcript-view" style={{ display: 'flex', flexDirection: 'column', minHeight: 0, flex: 1 }}>
      <div ref={parentRef} className="transcript-scroll" data-testid="transcript-scroll" style={{ overflow: 'auto', flex: 1, minHeight: 240, maxHeight: '70vh' }}>
        <div style={{ height: virtualizer.getTotalSize(), position: 'relative', width: '100%' }}>
          {items.map((item) => {
            const block = blocks[item.index];
            return (
              <div
                key={item.key}
                data-index={item.index}
                ref={virtualizer.measureElement}
                style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${item.start}px)` }}
              >
                <BlockRow
                  block={block}
                  transcript={transcript}
                  speakerMap={speakerMap}
                  speakers={speakers}
                  diarized={diarized}
                  readOnly={readOnly}
                  editing={editing === block.id}
                  menuOpen={menuFor === block.id}
                  selection={selection?.key === block.id ? selection : null}
                  matches={matches.filter((m) => m.block === item.index)}
                  queryLength={query.length}
                  active={active}
                  onEdit={() => {
                    if (readOnly) return;
                    setSelection(null);
                    setMenuFor(null);
                    setEditing(block.id);
                  }}
                  onSave={(value) => saveText(block, value)}
                  onCancel={() => setEditing(null)}
                  onMenu={(open) => !readOnly && setMenuFor(open ? block.id : null)}
                  onPick={(id) => reassign(block, id)}
                  onStartSelection={() => {
                    if (readOnly) return;
                    setEditing(null);
                    setMenuFor(null);
                    setNotice(null);
                    setSelection({ key: block.id, anchor: null, focus: null, speaker: block.speakerId ?? 0 });
                  }}
                  onSelection={setSelection}
                  onReset={() => !readOnly && saveText(block, null)}
                />
              </div>
            );
          })}
        </div>
      </div>
      {selection && selectedBlock && (
        <SelectionBar
          block={selectedBlock}
          transcript={transcript}
          selection={selection}
          speakers={speakers}
          speakerMap={speakerMap}
          onSpeaker={(speaker) => setSelection({ ...selection, speaker })}
          onApply={() => applySelection(selectedBlock)}
          onCancel={() => setSelection(null)}
        />
      )}
      {notice && (
        <div className="transcript-notice" role="status" style={{ display: 'flex', gap: 12, alignItems: 'center', padding: '8px 0' }}>
          <span>{notice.text}</span>
          {notice.undoable && _undo && (
            <button type="button" className="button button-link" onClick={undo}>
              Ongedaan maken
            </button>
          )}
        </div>
      )}
    </div>
  );
});

interface BlockRowProps {
  block: DisplayBlock;
  transcript: StoredSegment[];
  speakerMap: Record<string, string> | undefined;
  speakers: number[];
  diarized: boolean;
  readOnly: boolean;
  editing: boolean;
  menuOpen: boolean;
  selection: Selection | null;
  matches: SearchMatch[];
  queryLength: number;
  active: SearchMatch | null;
  onEdit: () => void;
  onSave: (value: string) => void;
  onCancel: () => void;
  onMenu: (open: boolean) => void;
  onPick: (id: number) => void;
  onStartSelection: () => void;
  onSelection: (s: Selection) => void;
  onReset: () => void;
}

function BlockRow(props: BlockRowProps) {
  const { block, speakerMap, diarized, readOnly, editing, menuOpen, selection } = props;
  const speakerId = block.speakerId ?? 0;
  const background = editing ? 'var(--info-50)' : block.hasEdits ? 'var(--success-50)' : undefined;
  const activate = (run: () => void) => (e: React.KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      run();
    }
  };
  return (
    <div
      className="transcript-row"
      data-block-id={block.id}
      data-correction-active={selection ? true : undefined}
      style={{ display: 'flex', gap: 10, padding: '10px 8px', background, borderBottom: '1px solid var(--border-subtle, #eee)' }}
    >
      {diarized && <span aria-hidden="true" style={{ width: 4, borderRadius: 2, background: speakerColour(speakerId), flex: 'none' }} />}
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, position: 'relative' }}>
          <button
            type="button"
            className="speaker-name"
            title="Wijzig de spreker van dit hele blok"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            disabled={readOnly}
            onClick={() => props.onMenu(!menuOpen)}
            style={{ fontWeight: 600, background: 'none', border: 'none', padding: 0, cursor: readOnly ? 'default' : 'pointer', color: 'inherit' }}
          >
            {speakerDisplayName(speakerMap, speakerId)}
          </button>
          <span className="muted">{formatBlockTime(block.start)}</span>
          <span style={{ flex: 1 }} />
          {!readOnly && diarized && !editing && (
            <button type="button" className="button button-link" title="Wijs losse zinnen van dit blok aan de juiste spreker toe" onClick={props.onStartSelection}>
              Zinnen toewijzen
            </button>
          )}
          {block.hasEdits && (
            <button type="button" className="button button-icon" title="Herstel originele tekst" aria-label="Herstel originele tekst" disabled={readOnly} onClick={props.onReset}>
              <Icon name="edit" size={16} />
            </button>
          )}
          {menuOpen && <SpeakerMenu current={speakerId} speakers={props.speakers} speakerMap={speakerMap} onPick={props.onPick} onClose={() => props.onMenu(false)} />}
        </div>
        {editing ? (
          <BlockEditor initial={block.text} onSave={props.onSave} onCancel={props.onCancel} />
        ) : selection ? (
          <SentenceChoice block={block} transcript={props.transcript} selection={selection} onSelection={props.onSelection} />
        ) : (
          <div
            className="transcript-text"
            role="button"
            tabIndex={readOnly ? -1 : 0}
            title="Klik om tekst te bewerken"
            onClick={props.onEdit}
            onKeyDown={activate(props.onEdit)}
            style={{ whiteSpace: 'pre-wrap', cursor: readOnly ? 'default' : 'text', marginTop: 4 }}
          >
            {marked(block.text.trim(), props.queryLength, props.matches, props.active)}
          </div>
        )}
      </div>
    </div>
  );
}

function SpeakerMenu({
  current,
  speakers,
  speakerMap,
  onPick,
  onClose,
}: {
  current: number;
  speakers: number[];
  speakerMap: Record<string, string> | undefined;
  onPick: (id: number) => void;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(true, within(ref), onClose);
  useEffect(() => ref.current?.querySelector<HTMLElement>('[role="menuitemradio"]')?.focus(), []);
  return (
    <div
      ref={ref}
      role="menu"
      aria-label="Kies de spreker voor dit blok"
      className="menu"
      style={{ position: 'absolute', top: '100%', left: 0, zIndex: 20, background: 'var(--surface-base, #fff)', boxShadow: 'var(--shadow-xl)', borderRadius: 8, padding: 4, minWidth: 200 }}
    >
      {speakers.map((id) => (
        <button
          key={id}
          type="button"
          role="menuitemradio"
          aria-checked={id === current}
          onClick={() => onPick(id)}
          style={{ display: 'flex', alignItems: 'center', gap: 8, width: '100%', background: 'none', border: 'none', padding: '6px 8px', cursor: 'pointer', textAlign: 'left' }}
        >
          <span aria-hidden="true" style={{ width: 4, height: 16, background: speakerColour(id), borderRadius: 2 }} />
          <span style={{ flex: 1 }}>{speakerDisplayName(speakerMap, id)}</span>
          {id === current && <Icon name="check" size={16} />}
        </button>
      ))}
    </div>
  );
}

function BlockEditor({ initial, onSave, onCancel }: { initial: string; onSave: (value: string) => void; onCancel: () => void }) {
  const [value, setValue] = useState(initial);
  const cancelled = useRef(false);
  const done = useRef(false);
  const finish = (run: () => void) => {
    if (done.current) return;
    done.current = true;
    run();
  };
  return (
    <textarea
      aria-label="Tekst bewerken"
      autoFocus
      value={value}
      rows={5}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.shiftKey) {
          e.preventDefault();
          finish(() => onSave(value));
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          cancelled.current = true;
          finish(onCancel);
        }
      }}
      onBlur={() => {
        const text = value;
        setTimeout(() => {
          if (!cancelled.current) finish(() => onSave(text));
        }, BLUR_SAVE_MS);
      }}
      style={{ width: '100%', minHeight: 140, marginTop: 4, font: 'inherit' }}
    />
  );
}

function SentenceChoice({
  block,
  transcript,
  selection,
  onSelection,
}: {
  block: DisplayBlock;
  transcript: StoredSegment[];
  selection: Selection;
  onSelection: (s: Selection) => void;
}) {
  const units = blockUnits(transcript, block.originalIndices);
  const [lo, hi] = selectedSpan(selection);
  const press = (i: number, shift: boolean) =>
    onSelection(shift && selection.anchor !== null ? { ...selection, focus: i } : { ...selection, anchor: i, focus: i });
  return (
    <div style={{ marginTop: 4 }}>
      <p className="muted" style={{ margin: '0 0 8px' }}>
        {SELECT_INSTRUCTION}
      </p>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
        {units.map((u, i) => (
          <button
            key={`${u.rawIndex}:${u.startOffset}`}
            type="button"
            className="sentence-unit"
            aria-pressed={i >= lo && i <= hi}
            onMouseDown={(e) => {
              e.preventDefault();
              press(i, e.shiftKey);
            }}
            onMouseEnter={(e) => {
              if (e.buttons === 1 && selection.anchor !== null) onSelection({ ...selection, focus: i });
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' || e.key === ' ') {
                e.preventDefault();
                press(i, e.shiftKey);
              }
            }}
            style={{
              textAlign: 'left',
              padding: '4px 8px',
              borderRadius: 6,
              border: '1px solid transparent',
              borderLeft: `4px solid ${speakerColour(u.speakerId ?? 0)}`,
              background: i >= lo && i <= hi ? 'var(--info-50)' : 'transparent',
              cursor: 'pointer',
              font: 'inherit',
            }}
          >
            {u.text.trim()}
          </button>
        ))}
      </div>
    </div>
  );
}

function SelectionBar({
  block,
  transcript,
  selection,
  speakers,
  speakerMap,
  onSpeaker,
  onApply,
  onCancel,
}: {
  block: DisplayBlock;
  transcript: StoredSegment[];
  selection: Selection;
  speakers: number[];
  speakerMap: Record<string, string> | undefined;
  onSpeaker: (id: number) => void;
  onApply: () => void;
  onCancel: () => void;
}) {
  const units = blockUnits(transcript, block.originalIndices);
  const [lo, hi] = selectedSpan(selection);
  const ranged = lo >= 0;
  const changes = ranged && units.slice(lo, hi + 1).some((u) => u.speakerId !== selection.speaker);
  return (
    <div className="selection-bar" data-correction-active style={{ display: 'flex', gap: 8, alignItems: 'center', padding: '8px 0', borderTop: '1px solid var(--border-subtle, #eee)' }}>
      <label htmlFor="sentence-speaker">Wijs toe aan:</label>
      <Select
        id="sentence-speaker"
        style={{ width: 'auto', minWidth: 200 }}
        value={String(selection.speaker)}
        onChange={(v) => onSpeaker(Number(v))}
        options={speakers.map((id) => ({ value: String(id), label: speakerDisplayName(speakerMap, id) }))}
      />
      <button type="button" className="button button-primary" disabled={!ranged || !changes} onClick={onApply}>
        Toepassen
      </button>
      <button type="button" className="button button-secondary" onClick={onCancel}>
        Annuleren
      </button>
    </div>
  );
}
