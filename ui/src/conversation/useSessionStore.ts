// React's view of the page-wide transcript store.
import { useSyncExternalStore } from 'react';

import { sessionStore, type SessionStore, type SessionStoreState } from './sessionStore';

export function useSessionStore(store: SessionStore = sessionStore): SessionStoreState {
  return useSyncExternalStore(
    (listener) => {
      const off = store.subscribe(listener);
      return () => void off();
    },
    () => store.state,
  );
}
