// @vitest-environment happy-dom
import './setupPage';

import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { HelpCenter } from '../../src/help/HelpCenter';
import { articleById, categoryLoaders, faqEntries, helpArticles, helpCategories, openHelpArticle } from '../../src/help/index';
import { normalizeSearchText, searchArticles, searchFaq } from '../../src/help/search';

afterEach(cleanup);

describe('help index', () => {
  it('has 40 articles and 23 questions whose links resolve, with 8 to 20 keywords each', () => {
    expect(helpArticles).toHaveLength(40);
    expect(faqEntries).toHaveLength(23);
    expect(new Set(helpArticles.map((a) => a.id)).size).toBe(40);
    for (const a of helpArticles) {
      expect(helpCategories.some((c) => c.id === a.category), a.id).toBe(true);
      expect(a.keywords.length, a.id).toBeGreaterThanOrEqual(8);
      expect(a.keywords.length, a.id).toBeLessThanOrEqual(20);
      for (const k of a.keywords) expect(k, a.id).toBe(k.toLowerCase());
      for (const r of a.relatedArticles ?? []) expect(articleById(r), `${a.id} → ${r}`).toBeDefined();
    }
    for (const f of faqEntries) if (f.relatedArticleId) expect(articleById(f.relatedArticleId), f.id).toBeDefined();
  });

  it('every module exports the articles of its category', async () => {
    for (const c of helpCategories) {
      const mod = await categoryLoaders[c.id]();
      for (const a of helpArticles.filter((x) => x.category === c.id)) expect(typeof mod[a.exportName], a.exportName).toBe('function');
    }
  });
});

describe('help search', () => {
  it.each([
    ['ÉÉN', 'een'],
    ['Geïmporteerd', 'geimporteerd'],
    ['café crème', 'cafe creme'],
  ])('normalises %s to %s', (text, folded) => {
    expect(normalizeSearchText(text)).toBe(folded);
  });

  it.each([
    // query, the expected first ids in order
    ['Één GPU', ['what-is-gpu']],
    ['  ', []],
    ['gpu zebra', []],
    ['nieuwe laptop', ['backup-restore']],
    // 3 + 2 + 1 first, then the three of 3 + 2 in index order, then 2 alone.
    ['export', ['export-contents', 'export-word', 'export-odf', 'export-pdf', 'settings-overview']],
  ])('%j finds %j first', (query, ids) => {
    expect(searchArticles(query).map((a) => a.id).slice(0, ids.length)).toEqual(ids);
    if (ids.length === 0) expect(searchArticles(query)).toEqual([]);
  });

  it('caps articles at 10 and questions at 5, questions scored 3 for the question and 1 for the answer', () => {
    expect(searchArticles('e').length).toBe(10);
    expect(searchFaq('e').length).toBe(5);
    const found = searchFaq('gpu').map((f) => f.id);
    expect(found[0]).toBe('need-gpu');
  });
});

describe('help centre', () => {
  beforeEach(() => {
    window.history.replaceState(null, '', '/');
  });

  it('an unknown article in the hash shows the start page and clears the hash', () => {
    window.history.replaceState(null, '', '/#help/nope');
    render(<HelpCenter />);
    expect(screen.getByRole('heading', { name: 'Helpcentrum' })).toBeTruthy();
    expect(window.location.hash).toBe('');
  });

  it('opens a searched article, sets its hash and shows its text and related links', async () => {
    render(<HelpCenter />);
    fireEvent.change(screen.getByPlaceholderText('Zoek in het helpcentrum...'), { target: { value: 'Één GPU' } });
    fireEvent.click(screen.getByRole('button', { name: /Wat is een GPU en heb ik er één nodig\?/ }));
    expect(window.location.hash).toBe('#help/what-is-gpu');
    expect(await screen.findByText(/Een GPU is een grafische processor/)).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Gerelateerde artikelen' })).toBeTruthy();
    expect(screen.getByRole('button', { name: /Prestaties/, expanded: true })).toBeTruthy();
  });

  it('shows no related section for an article without related ids, and a clear no-result text', async () => {
    render(<HelpCenter />);
    fireEvent.change(screen.getByPlaceholderText('Zoek in het helpcentrum...'), { target: { value: 'zebra' } });
    expect(screen.getByText('Geen artikelen gevonden')).toBeTruthy();
    expect(screen.getByText('Geen resultaten voor “zebra”. Probeer een ander zoekwoord of blader door de categorieën hieronder.')).toBeTruthy();
    act(() => openHelpArticle('pause-resume'));
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    expect(await screen.findByText(/Tijdens een opname kunt u pauzeren/)).toBeTruthy();
    expect(screen.queryByText('Gerelateerde artikelen')).toBeNull();
  });

  it('keeps one question open and reopens a searched question afresh', async () => {
    render(<HelpCenter />);
    fireEvent.click(screen.getAllByRole('button', { name: /Veelgestelde vragen/ })[0]);
    const q1 = screen.getByRole('button', { name: /Heb ik een GPU nodig\?/ });
    const q2 = screen.getByRole('button', { name: /Hoe maak ik een back-up\?/ });
    fireEvent.click(q1);
    expect(q1.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(q2);
    expect(q1.getAttribute('aria-expanded')).toBe('false');
    expect(q2.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(q2);
    expect(q2.getAttribute('aria-expanded')).toBe('false');
    for (let i = 0; i < 2; i++) {
      fireEvent.change(screen.getByPlaceholderText('Zoek in het helpcentrum...'), { target: { value: 'back-up maak' } });
      fireEvent.click(screen.getByRole('button', { name: /Hoe maak ik een back-up\?.*Ga naar/ }));
      const question = document.querySelector<HTMLButtonElement>('[aria-controls="faq-panel-backup"]')!;
      expect(question.getAttribute('aria-expanded')).toBe('true');
      fireEvent.click(question);
      expect(question.getAttribute('aria-expanded')).toBe('false');
    }
  });

  it('logs a module that fails to load and says so', async () => {
    const article = articleById('first-recording')!;
    const spy = vi.spyOn(article, 'loader').mockRejectedValue(new Error('weg'));
    window.history.replaceState(null, '', '/#help/first-recording');
    render(<HelpCenter />);
    expect(await screen.findByText('Het artikel kon niet worden geladen.')).toBeTruthy();
    spy.mockRestore();
  });
});
