// The user's own start folder for document exports, shared by the settings
// screen (which writes it) and the exports (which open their save dialog there).

import { readKey } from '../ui/localStore';

export const EXPORT_DEFAULT_PATH_KEY = 'exportDefaultPath';

// The stored folder trimmed; null when absent or blank.
export function readExportDefaultPath(): string | null {
  const stored = readKey(EXPORT_DEFAULT_PATH_KEY)?.trim();
  return stored ? stored : null;
}
