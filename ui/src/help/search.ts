// Search over the help index: every query word must match somewhere; titles
// weigh most. Accents are folded away so "één" finds "een".

import { faqEntries, helpArticles, type FaqEntry, type HelpArticle } from './index';

export function normalizeSearchText(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
}

function terms(query: string): string[] {
  return normalizeSearchText(query.trim())
    .split(/\s+/)
    .filter((t) => t !== '');
}

// Scores each item by its weighed fields; an item with a term that scores
// nothing drops out. Highest first, ties in the given order.
function rank<T>(items: T[], query: string, score: (item: T, term: string) => number, limit: number): T[] {
  const words = terms(query);
  if (words.length === 0) return [];
  const scored: { item: T; score: number; index: number }[] = [];
  items.forEach((item, index) => {
    let total = 0;
    for (const word of words) {
      const s = score(item, word);
      if (s === 0) return;
      total += s;
    }
    scored.push({ item, score: total, index });
  });
  scored.sort((a, b) => b.score - a.score || a.index - b.index);
  return scored.slice(0, limit).map((s) => s.item);
}

export function searchArticles(query: string): HelpArticle[] {
  return rank(
    helpArticles,
    query,
    (a, t) =>
      (normalizeSearchText(a.title).includes(t) ? 3 : 0) +
      (a.keywords.some((k) => normalizeSearchText(k).includes(t)) ? 2 : 0) +
      (normalizeSearchText(a.summary).includes(t) ? 1 : 0),
    10,
  );
}

export function searchFaq(query: string): FaqEntry[] {
  return rank(
    faqEntries,
    query,
    (f, t) => (normalizeSearchText(f.question).includes(t) ? 3 : 0) + (normalizeSearchText(f.answer).includes(t) ? 1 : 0),
    5,
  );
}
