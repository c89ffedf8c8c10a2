// The log facility's page-side part, loaded lazily by the main script:
// forwards one line to the core's log and swallows any failure.

import { invoke } from './bridge';
import type { LogLevel } from './logger';

export function forward(level: LogLevel, message: string, location: string | undefined): void {
  const args: Record<string, unknown> = { level, message };
  if (location !== undefined) args.location = location;
  invoke('plugin:log|log', args).catch(() => {});
}
