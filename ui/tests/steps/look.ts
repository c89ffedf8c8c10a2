// What the look walks check in the page, in Chromium and in the real window
// alike: scripts that run in the page (plain JavaScript bodies, for
// Playwright's evaluate and WebDriver's executeScript) and the comparison of
// their answers.

// The engine's own form controls; the kit's check box and radio keep an invisible input of their own.
export const RAW_CONTROLS = `
  const raw = [...document.querySelectorAll('select, input[type="date"], input[type="datetime-local"], input[type="month"]')].map((e) => e.tagName.toLowerCase() + (e.type ? ' ' + e.type : ''));
  for (const input of document.querySelectorAll('input[type="checkbox"], input[type="radio"]'))
    if (!input.classList.contains('control-input') || !input.closest('.control-check')) raw.push('input ' + input.type);
  return raw;
`;

// The open conversation screen stands still and fits: no animation left running on it (a loading
// placeholder's pulse once went on over the loaded screen in the window, growing and fading it)
// and nothing to scroll sideways.
export const CONVERSATION_STILL_AND_FITTING = `
  const screen = document.querySelector('.conversation-screen');
  const scroller = screen.closest('main');
  const animated = document.getAnimations()
    .map((a) => a.effect && a.effect.target)
    .filter((t) => t && screen.contains(t) && !t.classList.contains('placeholder-row'))
    .map((t) => t.tagName.toLowerCase() + '.' + t.className);
  return { animated, sideways: scroller.scrollWidth - scroller.clientWidth };
`;
export const STILL_AND_FITTING = { animated: [], sideways: 0 };

// Boxes of what a user may click, keyed by a mark the page keeps on each element, so the same
// element can be found again after the change.
export const CLICKABLE_BOXES = `
  const visible = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    }
    return true;
  };
  const boxes = {};
  let next = Number(document.body.dataset.lookNext || 0);
  for (const el of document.querySelectorAll('button, a[href], input, textarea, [role="combobox"], [role="tab"], [role="switch"]')) {
    if (!visible(el) && !el.classList.contains('control-input')) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if (!el.dataset.lookId) el.dataset.lookId = String(++next);
    const label = (el.getAttribute('aria-label') || el.textContent || el.id || el.tagName).trim().slice(0, 40);
    boxes[el.dataset.lookId] = { x: r.x, y: r.y, label };
  }
  document.body.dataset.lookNext = String(next);
  return boxes;
`;
export type Boxes = Record<string, { x: number; y: number; label: string }>;
// More than this (px) counts as moving under the pointer.
const MAX_MOVE = 4;

/** A line for every element of `before` that stands more than 4 px elsewhere in `after`. */
export function movedBoxes(where: string, before: Boxes, after: Boxes): string[] {
  const moved: string[] = [];
  for (const [id, was] of Object.entries(before)) {
    const now = after[id];
    if (!now) continue;
    const by = Math.max(Math.abs(now.x - was.x), Math.abs(now.y - was.y));
    if (by > MAX_MOVE) moved.push(`${where}: "${was.label}" moved ${Math.round(by)}px`);
  }
  return moved;
}

// Runs in the page: marks each visible element that holds text of its own and is not code (the
// mono font, or a code element), and answers for each mark, in order, its text, the first family
// it asks for, and whether the fonts that draw it and what it holds must all be the shipped one:
// not where it holds code or characters outside the shipped font's subsets (the marks → ✓ ✎,
// which may come from a system font). Also whether the shipped font has loaded at all.
export const MARK_TEXT = `
  const shipped = (code) => code <= 0x24f || (code >= 0x2000 && code <= 0x206f) || code === 0x20ac || code === 0x2122;
  const first = (list) => list.split(',')[0].trim().replace(/["']/g, '');
  const mono = first(getComputedStyle(document.documentElement).getPropertyValue('--font-mono'));
  const CODE = 'code, pre, kbd, samp';
  const all = [...document.body.querySelectorAll('*')];
  const code = all.filter((el) => el.matches(CODE) || first(getComputedStyle(el).fontFamily) === mono);
  const marked = [];
  for (const el of all) {
    if (el.closest('script, style, .sr-only, option') || code.some((c) => c.contains(el))) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').replace(/\u200b/g, '');
    if (own.trim() === '' || el.getClientRects().length === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden') continue;
    el.setAttribute('data-font-check', String(marked.length));
    const family = first(style.fontFamily);
    const onlyShipped = !code.some((c) => el.contains(c)) && [...el.textContent].every((c) => shipped(c.codePointAt(0)));
    marked.push({ text: own.trim().slice(0, 40), family, onlyShipped });
  }
  const loaded = [...document.fonts].some((face) => face.family.replace(/["']/g, '') === 'Inter' && face.status === 'loaded');
  return { marked, loaded };
`;

export const CLEAR_TEXT_MARKS = `document.querySelectorAll('[data-font-check]').forEach((el) => el.removeAttribute('data-font-check'));`;
export interface MarkedText {
  marked: Array<{ text: string; family: string; onlyShipped: boolean }>;
  loaded: boolean;
}

// What the marks tell without asking the engine which fonts it drew with: the shipped font
// loaded, and every text asks for it first.
export function askedFontProblems({ marked, loaded }: MarkedText): string[] {
  const found = loaded ? [] : ['the shipped font never loaded'];
  for (const mark of marked) if (mark.family !== 'Inter') found.push(`"${mark.text}" asks for ${mark.family}`);
  return found;
}
