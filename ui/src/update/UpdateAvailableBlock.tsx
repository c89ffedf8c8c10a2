// What an announced version looks like, in the start-up dialog and in the
// version section: heading, versions, release notes and how to update.

import type { RefObject } from 'react';

import { errorText, openUrl } from '../lib/bridge';
import { logger } from '../lib/logger';
import { DOWNLOAD_URL, parseAnnouncement } from './updateCheck';

export interface UpdateAvailableBlockProps {
  current: string;
  announced: string;
  text: string | null;
  titleId: string;
  headingLevel: 'h2' | 'h3';
  // Called after the download page was opened.
  onDownloaded?: () => void;
  titleRef?: RefObject<HTMLHeadingElement | null>;
}

export function UpdateAvailableBlock({ current, announced, text, titleId, headingLevel, onDownloaded, titleRef }: UpdateAvailableBlockProps) {
  const Heading = headingLevel;
  const download = async () => {
    try {
      await openUrl(DOWNLOAD_URL);
      onDownloaded?.();
    } catch (error) {
      logger.warn('UpdateAvailableBlock', 'openUrl failed', { error: errorText(error) });
    }
  };
  return (
    <div className="update-available" style={{ overflowWrap: 'anywhere', wordBreak: 'break-word' }}>
      <Heading
        id={titleId}
        ref={titleRef}
        tabIndex={titleRef ? -1 : undefined}
        style={{
          margin: '0 0 8px',
          fontSize: headingLevel === 'h2' ? 'var(--text-display-size)' : 'var(--text-heading-size)',
          outline: titleRef ? 'none' : undefined,
        }}
      >
        Nieuwe versie beschikbaar
      </Heading>
      <p>
        Scribolant {announced} is beschikbaar. U gebruikt versie {current}.
      </p>
      <div style={{ color: 'var(--text-secondary)' }}>
        {parseAnnouncement(text).map((block, k) =>
          block.kind === 'paragraph' ? (
            <p key={k}>{block.text}</p>
          ) : (
            <ul key={k}>
              {block.items.map((item, i) => (
                <li key={i}>{item}</li>
              ))}
            </ul>
          ),
        )}
      </div>
      <button type="button" className="button button-primary" onClick={() => void download()}>
        Nieuwe versie downloaden
      </button>
      <ol>
        <li>Klik op de knop. Uw browser downloadt het bestand.</li>
        <li>Sluit Scribolant af.</li>
        <li>Open het gedownloade bestand en volg de stappen. Uw gesprekken en instellingen blijven bewaard.</li>
      </ol>
    </div>
  );
}
