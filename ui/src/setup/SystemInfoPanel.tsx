// The detected memory and graphics card, in the set-up's system check and
// in the settings' hardware section.

import { useEffect, useState } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { getSystemInfo, type SystemHardwareInfo } from './expectations';
import { plainNumberText } from '../ui/numbers';

export interface InfoRow {
  label: string;
  value: string;
}

export function systemInfoRows(info: SystemHardwareInfo): InfoRow[] {
  const rows: InfoRow[] = [];
  if (info.ramInstalledKnown) rows.push({ label: 'RAM', value: `${plainNumberText(info.totalRamGb)} GB` });
  rows.push({ label: 'GPU', value: info.gpuName ? info.gpuName : info.gpuDetected ? 'Gedetecteerd' : 'Niet gedetecteerd' });
  rows.push({ label: 'Videogeheugen', value: info.gpuVramMb ? `${info.gpuVramMb} MB` : 'N.v.t.' });
  return rows;
}

export const GPU_NOTES: Record<string, string> = {
  unsupported_gpu: 'Uw videokaart is te oud voor Scribolant. Scribolant gebruikt daarom de processor; de verwerking duurt langer.',
  insufficient_vram:
    'Uw videokaart heeft minder dan 4 GB geheugen. De transcriptie loopt daarom via de processor en duurt langer. Voor de notulen gebruikt Scribolant de videokaart zoveel als past.',
};

const ROW_STEP_MS = 200;

export function SystemInfoPanel({ animated = false }: { animated?: boolean }) {
  const [info, setInfo] = useState<SystemHardwareInfo | null>(null);
  const [failed, setFailed] = useState(false);
  const [shown, setShown] = useState(0);

  useEffect(() => {
    let live = true;
    getSystemInfo().then(
      (answer) => live && setInfo(answer ?? {}),
      (error) => {
        logger.error('SystemInfoPanel', 'Failed to get system info', { error: errorText(error) });
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  // One more row every 200 ms after the answer, up to three.
  useEffect(() => {
    if (!animated || !info || shown >= 3) return;
    const timer = setTimeout(() => setShown((n) => n + 1), ROW_STEP_MS);
    return () => clearTimeout(timer);
  }, [animated, info, shown]);

  if (failed)
    return (
      <div role="alert" style={{ padding: 12, borderRadius: 'var(--radius-md)', background: 'var(--danger-50)', color: 'var(--danger-900)' }}>
        Systeeminformatie kon niet worden opgehaald.
      </div>
    );
  if (!info) return <p style={{ color: 'var(--text-secondary)' }}>Systeem wordt gescand...</p>;

  const note = info.gpuGateStatus ? GPU_NOTES[info.gpuGateStatus] : undefined;
  return (
    <div data-testid="system-info-panel">
      <dl style={{ margin: 0 }}>
        {systemInfoRows(info).map((row, i, rows) => {
          const visible = !animated || i < shown;
          return (
            <div
              key={row.label}
              data-visible={visible}
              style={{
                display: 'flex',
                justifyContent: 'space-between',
                gap: 16,
                padding: '8px 0',
                // Dividers between rows, none under the last.
                borderBottom: i < rows.length - 1 ? '1px solid var(--border-subtle)' : undefined,
                opacity: visible ? 1 : 0,
                transform: visible ? 'none' : 'translateY(8px)',
                transition: animated ? 'opacity var(--duration-normal) var(--ease-primary), transform var(--duration-normal) var(--ease-primary)' : undefined,
              }}
            >
              <dt style={{ color: 'var(--text-secondary)' }}>{row.label}</dt>
              <dd style={{ margin: 0, fontWeight: 600, textAlign: 'right' }}>{row.value}</dd>
            </div>
          );
        })}
      </dl>
      {note && (
        <p
          role="note"
          style={{ marginTop: 12, padding: 12, borderRadius: 'var(--radius-md)', background: 'var(--warning-50)', color: 'var(--warning-900)' }}
        >
          {note}
        </p>
      )}
    </div>
  );
}
