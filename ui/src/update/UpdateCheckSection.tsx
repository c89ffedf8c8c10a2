// The settings screen's version section ("Versie-info"): the version line,
// the manual check and its outcome, the start-up check box, and hidden
// details with copyable version information (five clicks on the version
// line).

import { useEffect, useRef, useState } from 'react';

import { errorText } from '../lib/bridge';
import { logger } from '../lib/logger';
import { writeKey } from '../ui/localStore';
import { UpdateAvailableBlock } from './UpdateAvailableBlock';
import {
  buildLabel,
  SHELL_PRODUCT,
  startupCheckEnabled,
  UPDATE_CHECK_KEY,
  updateCheckStore,
  useUpdateCheck,
  type UpdateCheckStore,
  type VersionInfo,
} from './updateCheck';
import { Section } from '../ui/layout';
import { Checkbox } from '../ui/controls';

const UNKNOWN = '…';
const DETAILS_AFTER_CLICKS = 5;

// `info`: the version record the settings screen read, null until it is in.
export function VersionSection({ info, store = updateCheckStore }: { info: VersionInfo | null; store?: UpdateCheckStore }) {
  return (
    <Section id="version" headingId="settings-version-heading" title="Versie-info">
      <UpdateCheckSection info={info} store={store} />
    </Section>
  );
}

export function UpdateCheckSection({ info, store = updateCheckStore }: { info: VersionInfo | null; store?: UpdateCheckStore }) {
  const state = useUpdateCheck(store);
  const [enabled, setEnabled] = useState(startupCheckEnabled);
  const [clicks, setClicks] = useState(0);
  const [copied, setCopied] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copiedTimer.current && clearTimeout(copiedTimer.current)), []);

  const checking = state.manualPhase === 'checking';
  const shown = state.manualOutcome ?? state.startupOutcome;
  let status: { text: string; warning: boolean } | null = null;
  if (state.manualPhase === 'done' && state.manualOutcome?.status === 'up-to-date')
    status = { text: `Er is geen nieuwe versie beschikbaar. U gebruikt versie ${state.manualOutcome.current}.`, warning: false };
  else if (state.manualPhase === 'done' && state.manualOutcome?.status === 'failed')
    status = {
      text: 'Controleren is niet gelukt. Controleer uw internetverbinding en probeer het later opnieuw.',
      warning: true,
    };

  const toggle = (on: boolean) => {
    setEnabled(on);
    try {
      writeKey(UPDATE_CHECK_KEY, on ? 'true' : 'false');
    } catch (error) {
      logger.warn('Settings', 'Could not store the update check setting', { error: errorText(error) });
    }
  };

  const copy = async () => {
    if (!info) return;
    const text = [
      `Scribolant ${info.version} (${buildLabel(info.buildType)})`,
      `${SHELL_PRODUCT} ${info.shellVersion}`,
      navigator.userAgent,
    ].join('\n');
    let result = 'Gekopieerd naar klembord';
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      result = 'Kopiëren mislukt';
    }
    setCopied(result);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(null), 2000);
  };

  return (
    <div className="update-check-section" style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <span className="version-line" onClick={() => setClicks((n) => n + 1)}>
          Scribolant {info?.version ?? UNKNOWN}
        </span>
        <button type="button" className="button button-secondary" disabled={checking} onClick={() => void store.runManualUpdateCheck()}>
          {checking ? 'Bezig met controleren…' : 'Controleren op nieuwe versie'}
        </button>
      </div>
      <p
        role="status"
        aria-live="polite"
        className="update-check-status"
        style={{ margin: 0, color: status?.warning ? 'var(--warning-900)' : 'var(--text-secondary)' }}
      >
        {status?.text ?? ''}
      </p>
      {shown?.status === 'update-available' && (
        <div style={{ padding: 16, borderRadius: 'var(--radius-lg)', background: 'var(--primary-50)', border: '1px solid var(--primary-200)' }}>
          <UpdateAvailableBlock
            current={shown.current}
            announced={shown.announced}
            text={shown.text}
            titleId="settings-update-title"
            headingLevel="h3"
          />
        </div>
      )}
      <Checkbox checked={enabled} onChange={toggle} label="Bij het starten controleren op een nieuwe versie" />
      {clicks >= DETAILS_AFTER_CLICKS && (
        <div
          className="version-details"
          style={{ fontFamily: 'var(--font-mono)', fontSize: 'var(--text-caption-size)', padding: 8, background: 'var(--surface-subtle)', borderRadius: 'var(--radius-md)' }}
        >
          <div>
            {SHELL_PRODUCT} {info?.shellVersion ?? UNKNOWN}
          </div>
          <div>Build: {info ? buildLabel(info.buildType) : UNKNOWN}</div>
          <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 8 }}>
            <button type="button" className="button button-secondary" onClick={() => void copy()}>
              Kopieer versie-info
            </button>
            {copied && <span>{copied}</span>}
          </div>
        </div>
      )}
    </div>
  );
}
