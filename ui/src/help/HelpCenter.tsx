// "Helpcentrum": index, search and questions from the main script; article
// texts come from their category's module on first use.

import { Fragment, useCallback, useEffect, useRef, useState, type ComponentType } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import {
  HELP_HASH,
  articleById,
  articlesOfCategory,
  categoryById,
  faqEntries,
  helpCategories,
  type HelpModule,
} from './index';
import { searchArticles, searchFaq } from './search';
import { Icon, type IconName } from '../ui/icons';
import './article.css';

export type HelpView =
  | { kind: 'welcome' }
  | { kind: 'category'; categoryId: string }
  | { kind: 'article'; articleId: string }
  | { kind: 'faq'; faqId?: string; seq: number };

const ICONS: IconName[] = ['play', 'microphone', 'people', 'document', 'download', 'book', 'shield', 'processor'];

// Modules already fetched, so each category loads once per page life.
const loaded = new Map<string, Promise<HelpModule>>();
function loadModule(category: string, loader: () => Promise<HelpModule>): Promise<HelpModule> {
  let p = loaded.get(category);
  if (!p) {
    p = loader();
    loaded.set(category, p);
    p.catch(() => loaded.delete(category));
  }
  return p;
}

function clearHelpHash(): void {
  if (window.location.hash.startsWith(HELP_HASH))
    window.history.replaceState(null, '', window.location.pathname + window.location.search);
}

function viewFromHash(): HelpView {
  const hash = window.location.hash;
  if (hash.startsWith(`${HELP_HASH}/`)) {
    const id = hash.slice(HELP_HASH.length + 1);
    if (articleById(id)) return { kind: 'article', articleId: id };
  }
  clearHelpHash();
  return { kind: 'welcome' };
}

export function HelpCenter() {
  const [view, setView] = useState<HelpView>(viewFromHash);
  const [query, setQuery] = useState('');
  const seq = useRef(0);

  useEffect(() => {
    const onHash = () => setView(viewFromHash());
    onHash();
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const openArticle = useCallback((id: string) => {
    if (!articleById(id)) return;
    setQuery('');
    setView({ kind: 'article', articleId: id });
    window.history.replaceState(null, '', `${window.location.pathname}${window.location.search}#help/${id}`);
  }, []);
  const openCategory = (categoryId: string) => {
    setQuery('');
    setView({ kind: 'category', categoryId });
    clearHelpHash();
  };
  const openWelcome = () => {
    setQuery('');
    setView({ kind: 'welcome' });
    clearHelpHash();
  };
  const openFaq = (faqId?: string) => {
    setQuery('');
    if (faqId !== undefined) seq.current += 1;
    setView({ kind: 'faq', faqId, seq: seq.current });
    clearHelpHash();
  };

  const currentCategory =
    view.kind === 'category' ? view.categoryId : view.kind === 'article' ? articleById(view.articleId)?.category : undefined;
  const blank = query.trim() === '';
  const articles = blank ? [] : searchArticles(query);
  const questions = blank ? [] : searchFaq(query);

  let content;
  if (view.kind === 'welcome') content = <HelpWelcome onCategory={openCategory} onFaq={() => openFaq()} />;
  else if (view.kind === 'category') content = <CategoryView id={view.categoryId} onArticle={openArticle} />;
  else if (view.kind === 'article')
    content = <ArticleView id={view.articleId} onArticle={openArticle} onWelcome={openWelcome} onCategory={openCategory} />;
  else content = <FaqView key={`${view.faqId ?? ''}:${view.seq}`} openId={view.faqId} onArticle={openArticle} />;

  return (
    <div className="help-center">
      <aside aria-label="Helpcentrum" className="help-sidebar">
        <div className="help-search">
          <Icon name="search" size={16} className="help-search-icon" />
          <input
            type="search"
            aria-label="Zoek in het helpcentrum"
            placeholder="Zoek in het helpcentrum..."
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
        </div>
        {!blank && (
          <div className="help-search-results">
            {articles.map((a) => (
              <button key={a.id} type="button" className="help-result" onClick={() => openArticle(a.id)}>
                <strong>{a.title}</strong>
                <span style={oneLine}>{a.summary}</span>
              </button>
            ))}
            {questions.length > 0 && (
              <div role="group" aria-labelledby="help-search-faq">
                <h3 id="help-search-faq" className="help-result-group">Veelgestelde vragen</h3>
                {questions.map((f) => (
                  <button key={f.id} type="button" className="help-result" onClick={() => openFaq(f.id)}>
                    <strong>{f.question}</strong>
                    <span style={oneLine}>{f.answer}</span>
                  </button>
                ))}
              </div>
            )}
            {articles.length === 0 && questions.length === 0 && (
              <div className="help-no-result">
                <p>Geen artikelen gevonden</p>
                <p>{`Geen resultaten voor “${query}”. Probeer een ander zoekwoord of blader door de categorieën hieronder.`}</p>
              </div>
            )}
          </div>
        )}
        <nav aria-label="Help-navigatie" className="help-nav">
          <button type="button" className="help-nav-item" aria-current={view.kind === 'welcome' || undefined} onClick={openWelcome}>
            Overzicht
          </button>
          {helpCategories.map((c) => {
            const open = currentCategory === c.id;
            return (
              <Fragment key={c.id}>
                <button
                  type="button"
                  aria-expanded={open}
                  aria-controls={open ? `help-cat-${c.id}` : undefined}
                  onClick={() => openCategory(c.id)}
                  className="help-nav-item"
                  data-active={(view.kind === 'category' && open) || undefined}
                >
                  <Icon name="chevron-right" size={16} className="help-chevron" />
                  {c.label}
                </button>
                {open && (
                  <ul id={`help-cat-${c.id}`} className="help-nav-articles">
                    {articlesOfCategory(c.id).map((a) => {
                      const shown = view.kind === 'article' && view.articleId === a.id;
                      return (
                        <li key={a.id}>
                          <button type="button" className="help-nav-item" aria-current={shown || undefined} onClick={() => openArticle(a.id)}>
                            {a.title}
                          </button>
                        </li>
                      );
                    })}
                  </ul>
                )}
              </Fragment>
            );
          })}
          <hr className="help-rule" />
          <button type="button" className="help-nav-item" aria-current={view.kind === 'faq' || undefined} onClick={() => openFaq()}>
            <Icon name="help" size={16} />
            Veelgestelde vragen
          </button>
        </nav>
      </aside>
      <div className="help-content">
        {content}
      </div>
    </div>
  );
}

const oneLine: React.CSSProperties = { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };

function HelpWelcome({ onCategory, onFaq }: { onCategory: (id: string) => void; onFaq: () => void }) {
  return (
    <section>
      <h1>Helpcentrum</h1>
      <p>
        Antwoorden op de meest voorkomende vragen over Scribolant. Kies een onderwerp hieronder of gebruik de zoekfunctie om snel te
        vinden wat u zoekt.
      </p>
      <div className="help-tiles">
        {helpCategories.map((c, i) => {
          const n = articlesOfCategory(c.id).length;
          return (
            <button key={c.id} type="button" className="card help-tile" onClick={() => onCategory(c.id)}>
              <span className="help-tile-icon">
                <Icon name={ICONS[i]} size={20} />
              </span>
              <strong>{c.label}</strong>
              <span>{c.description}</span>
              <span className="help-tile-count">{`${n} ${n === 1 ? 'artikel' : 'artikelen'}`}</span>
            </button>
          );
        })}
        <button type="button" className="card help-tile" onClick={onFaq}>
          <span className="help-tile-icon">
            <Icon name="help" size={20} />
          </span>
          <strong>Veelgestelde vragen</strong>
          <span>Snelle antwoorden op de meest voorkomende vragen.</span>
          <span className="help-tile-count">FAQ</span>
        </button>
      </div>
    </section>
  );
}

function CategoryView({ id, onArticle }: { id: string; onArticle: (id: string) => void }) {
  const category = categoryById(id);
  if (!category) return <p>Categorie niet gevonden.</p>;
  return (
    <section>
      <h1>{category.label}</h1>
      <p>{category.description}</p>
      {articlesOfCategory(id).map((a) => (
        <button key={a.id} type="button" className="card help-article-card" onClick={() => onArticle(a.id)}>
          <strong>{a.title}</strong>
          <span>{a.summary}</span>
        </button>
      ))}
    </section>
  );
}

type Loaded = { id: string; component: ComponentType | null; failure: 'missing' | 'failed' | null };

function ArticleView({
  id,
  onArticle,
  onWelcome,
  onCategory,
}: {
  id: string;
  onArticle: (id: string) => void;
  onWelcome: () => void;
  onCategory: (id: string) => void;
}) {
  const article = articleById(id);
  const [loadedArticle, setLoaded] = useState<Loaded | null>(null);

  useEffect(() => {
    if (!article) return;
    let live = true;
    loadModule(article.category, article.loader).then(
      (mod) => live && setLoaded({ id, component: mod[article.exportName] ?? null, failure: mod[article.exportName] ? null : 'missing' }),
      (error) => {
        logger.error('ArticleView', 'Failed to load article', { articleId: id, error: errorText(error) });
        if (live) setLoaded({ id, component: null, failure: 'failed' });
      },
    );
    return () => {
      live = false;
    };
  }, [article, id]);

  if (!article) return <p>Dit artikel bestaat niet (meer).</p>;
  const category = categoryById(article.category);
  const related = (article.relatedArticles ?? []).map(articleById).filter((a) => a !== undefined);
  const current = loadedArticle?.id === id ? loadedArticle : null;
  const Component = current?.component;
  return (
    <article className="help-article" data-article-id={id}>
      <nav aria-label="Broodkruimelpad" className="help-breadcrumb">
        <button type="button" className="link-button" onClick={onWelcome}>
          Helpcentrum
        </button>
        {' › '}
        <button type="button" className="link-button" onClick={() => onCategory(article.category)}>
          {category?.label}
        </button>
      </nav>
      <h1>{article.title}</h1>
      {current === null ? (
        <p>Artikel wordt geladen...</p>
      ) : current.failure === 'failed' ? (
        <p>Het artikel kon niet worden geladen.</p>
      ) : current.failure === 'missing' || !Component ? (
        <p>{`Artikel "${article.exportName}" niet gevonden in de categorie.`}</p>
      ) : (
        <Component />
      )}
      {related.length > 0 && (
        <section aria-labelledby="help-related">
          <h2 id="help-related">Gerelateerde artikelen</h2>
          <ul>
            {related.map((r) => (
              <li key={r.id}>
                <a
                  href={`#help/${r.id}`}
                  onClick={(e) => {
                    e.preventDefault();
                    onArticle(r.id);
                  }}
                >
                  {r.title}
                </a>
              </li>
            ))}
          </ul>
        </section>
      )}
    </article>
  );
}

function FaqView({ openId, onArticle }: { openId?: string; onArticle: (id: string) => void }) {
  const [open, setOpen] = useState<string | null>(() => (openId && faqEntries.some((f) => f.id === openId) ? openId : null));
  useEffect(() => {
    if (open) document.getElementById(`faq-${open}`)?.scrollIntoView?.({ block: 'start' });
    // Scrolls once, on opening the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <section>
      <h1>Veelgestelde vragen</h1>
      <p>Snelle antwoorden op de meest voorkomende vragen. Voor uitgebreide uitleg vindt u gerelateerde artikelen onder de antwoorden.</p>
      {faqEntries.map((f) => {
        const expanded = open === f.id;
        const related = f.relatedArticleId ? articleById(f.relatedArticleId) : undefined;
        return (
          <div key={f.id} id={`faq-${f.id}`} className="help-faq-item">
            <button type="button" className="help-nav-item" aria-expanded={expanded} aria-controls={`faq-panel-${f.id}`} onClick={() => setOpen(expanded ? null : f.id)}>
              <Icon name="chevron-right" size={16} className="help-chevron" />
              {f.question}
            </button>
            {expanded && (
              <div id={`faq-panel-${f.id}`} className="help-faq-panel">
                <p>{f.answer}</p>
                {related && (
                  <a
                    href={`#help/${related.id}`}
                    onClick={(e) => {
                      e.preventDefault();
                      onArticle(related.id);
                    }}
                  >
                    {`Lees meer: ${related.title}`}
                  </a>
                )}
              </div>
            )}
          </div>
        );
      })}
    </section>
  );
}
