// The full-window screen that tells which models must be downloaded again.
// The download itself lands with the model screens; until then the screen
// offers "Later", which lets the user work with what is there.

import { useEffect, useState } from 'react';

import { canPostpone, formatModelSize, subscribeModelsMissing, isModelsMissing, requestModelsDownload, type ModelDownloadNeeded } from './integrity';
import { NoticeBanner } from '../ui/NoticeBanner';

export interface ModelUpdateProps {
  downloadsNeeded: ModelDownloadNeeded[];
  screenKind: 'updated' | 'repair';
  totalBytes: number;
  onComplete: () => void;
  onLater?: () => void;
}

export function ModelUpdate({ screenKind, totalBytes, onLater }: ModelUpdateProps) {
  const size = formatModelSize(totalBytes);
  const [title, intro] =
    screenKind === 'updated'
      ? ['Scribolant is bijgewerkt', `Deze versie gebruikt nieuwe AI-modellen. Die worden nu gedownload (${size}).`]
      : [
          'AI-modellen herstellen',
          `Een of meer AI-modellen ontbreken of zijn beschadigd. Scribolant downloadt ze opnieuw (${size}).`,
        ];
  return (
    <main className="full-window" style={{ minHeight: '100vh', display: 'grid', placeItems: 'center', background: 'var(--surface-subtle)' }}>
      <section style={{ maxWidth: 520, background: 'var(--surface-base)', padding: 32, borderRadius: 'var(--radius-xl)', boxShadow: 'var(--shadow-lg)' }}>
        <h1 style={{ fontSize: 'var(--text-heading-size)', marginTop: 0 }}>{title}</h1>
        <p>{intro}</p>
        {onLater && canPostpone() && (
          <button type="button" className="btn-secondary" onClick={onLater}>
            Later
          </button>
        )}
      </section>
    </main>
  );
}

export function ModelsMissingBanner() {
  return (
    <NoticeBanner
      severity="warning"
      icon="⬇"
      text="Nieuwe AI-modellen nodig. Maak verbinding met internet om ze te downloaden."
      action={{ label: 'Nu downloaden', onClick: requestModelsDownload }}
    />
  );
}

export function useModelsMissing(): boolean {
  const [missing, setMissing] = useState(isModelsMissing());
  useEffect(() => subscribeModelsMissing(setMissing), []);
  return missing;
}
