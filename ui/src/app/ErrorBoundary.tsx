import { Component, type ErrorInfo, type ReactNode } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';

interface State {
  error: Error | null;
}

// Catches a rendering failure anywhere below and replaces the page with a
// way out.
export class ErrorBoundary extends Component<{ children: ReactNode; reload?: () => void }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    logger.error('ErrorBoundary', 'Caught error', { error: errorText(error), componentStack: info.componentStack ?? '' });
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <main className="full-window" style={{ padding: 32 }}>
        <h1 style={{ color: 'var(--danger-600)' }}>Er is een fout opgetreden</h1>
        <p>De applicatie kon niet worden geladen. Probeer de pagina te vernieuwen.</p>
        <pre
          style={{
            background: 'var(--danger-50)',
            color: 'var(--danger-900)',
            fontSize: 'var(--text-caption-size)',
            overflow: 'auto',
            padding: 12,
          }}
        >
          {`${error.message}\n\n${error.stack ?? ''}`}
        </pre>
        <button type="button" className="button button-primary" onClick={() => (this.props.reload ?? (() => window.location.reload()))()}>
          Pagina vernieuwen
        </button>
      </main>
    );
  }
}
