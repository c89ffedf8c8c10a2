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
