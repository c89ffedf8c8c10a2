// The dashboard and the page "Alle gesprekken": meetings with their processing status.
import type { KeyboardEvent, ReactNode } from 'react';

import type { Conversation } from '../storage/records';
import { dashboardFigures, dashboardHeading, foundLine, recentRowCount, statusBadge } from './dashboard';

function BadgeLabel({ conversation }: { conversation: Conversation }) {
  const badge = statusBadge(conversation.status);
  const busy = badge.label === 'Bezig...';
  return (
    <span className={badge.className} data-tone={badge.tone}>
      {busy && <span className="spinner" aria-hidden="true" />}
      {badge.label}
    </span>
  );
}

function activate(open: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      open();
    }
  };
}

function Card({ title, value, note }: { title: string; value: ReactNode; note?: string }) {
  return (
    <div className="card stat-card">
      <div className="stat-title">{title}</div>
      <div className="stat-value">{value}</div>
      {note && <div className="stat-note">{note}</div>}
    </div>
  );
}

export interface DashboardProps {
  conversations: Conversation[];
  loading: boolean;
  onOpen: (id: string) => void;
  onShowAll: () => void;
  /** Height of the recent list's column once measured. */
  columnHeight?: number | null;
  /** The recording and upload form ("Nieuwe opname"). */
  newRecording?: ReactNode;
}

export function Dashboard({ conversations, loading, onOpen, onShowAll, columnHeight = null, newRecording }: DashboardProps) {
  const heading = dashboardHeading(loading ? null : conversations);
  const rows = recentRowCount(columnHeight);
  const recent = conversations.slice(0, rows);
  const figures = dashboardFigures(conversations);
  return (
    <section className="dashboard" style={{ padding: 24, display: 'flex', flexDirection: 'column', gap: 16 }}>
      <header>
        {heading.title && <h1>{heading.title}</h1>}
        <p>{heading.subtitle}</p>
      </header>
      {!loading && (
        <div className="stat-cards" style={{ display: 'flex', gap: 12 }}>
          <Card title="Totaal aantal gesprekken" value={figures.total} />
          <Card title="Gegenereerde notulen" value={figures.summarized} note={figures.processedLine} />
          <Card title="Totale opnametijd" value={figures.recordingTime} note={figures.averageLine} />
        </div>
      )}
      <div style={{ display: 'flex', gap: 16, minHeight: 0 }}>
        <div className="card recent-list" style={{ flex: 1 }}>
          <h2>Recente gesprekken</h2>
          {loading ? (
            [0, 1, 2].map((i) => <div key={i} className="placeholder-row" aria-hidden="true" style={{ height: 82 }} />)
          ) : conversations.length === 0 ? (
            <div>
              <p>Nog geen gesprekken</p>
              <p>Start uw eerste opname om te beginnen.</p>
            </div>
          ) : (
            <ul style={{ listStyle: 'none', padding: 0, margin: 0, display: 'flex', flexDirection: 'column', gap: 10 }}>
              {recent.map((c) => (
                <li
                  key={c.id}
                  role="button"
                  tabIndex={0}
                  className="recent-row"
                  onClick={() => onOpen(c.id)}
                  onKeyDown={activate(() => onOpen(c.id))}
                  style={{ minHeight: 82, cursor: 'pointer' }}
                >
                  <div className="recent-name">{c.name}</div>
                  <div className="recent-meta">
                    {c.date} · {c.duration}
                  </div>
                  <BadgeLabel conversation={c} />
                </li>
              ))}
            </ul>
          )}
          {!loading && conversations.length > rows && (
            <button type="button" className="button button-secondary" onClick={onShowAll}>
              Bekijk alles
            </button>
          )}
        </div>
        <div className="card new-recording" style={{ flex: 1 }}>
          <h2>Nieuwe opname</h2>
          {newRecording}
        </div>
      </div>
    </section>
  );
}

export interface ConversationListProps {
  conversations: Conversation[];
  loading: boolean;
  onOpen: (id: string) => void;
  onNewRecording: () => void;
}

export function ConversationList({ conversations, loading, onOpen, onNewRecording }: ConversationListProps) {
  return (
    <section className="conversation-list" style={{ padding: 24 }}>
      <header style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <div>
          <h1>Alle gesprekken</h1>
          {!loading && <p>{foundLine(conversations.length)}</p>}
        </div>
        <button type="button" className="button button-primary" onClick={onNewRecording}>
          Nieuwe opname starten
        </button>
      </header>
      <table className="table" style={{ width: '100%' }}>
        <thead>
          <tr>
            <th>Naam</th>
            <th>Datum</th>
            <th>Duur</th>
            <th>Status</th>
          </tr>
        </thead>
        <tbody>
          {loading
            ? [0, 1, 2, 3].map((i) => (
                <tr key={i} className="placeholder-row" aria-hidden="true">
                  <td colSpan={4} />
                </tr>
              ))
            : conversations.map((c) => (
                <tr key={c.id} tabIndex={0} onClick={() => onOpen(c.id)} onKeyDown={activate(() => onOpen(c.id))} style={{ cursor: 'pointer' }}>
                  <td>{c.name}</td>
                  <td>{c.date}</td>
                  <td>{c.duration}</td>
                  <td>
                    <BadgeLabel conversation={c} />
                  </td>
                </tr>
              ))}
        </tbody>
      </table>
      {!loading && conversations.length === 0 && (
        <div>
          <p>Geen gesprekken gevonden</p>
          <p>Start een nieuwe opname om te beginnen</p>
        </div>
      )}
    </section>
  );
}
