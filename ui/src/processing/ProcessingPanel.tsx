// What the conversation screen shows of processing above its tabs: the
// progress panel with its controls, the queue and block-transcript banners and
// the notices of the job.

import { NoticeBanner } from '../ui/NoticeBanner';
import { overallPercent, remainingText } from './estimate';
import { BL6_BANNER_SUFFIX, type LocalProcessing } from './client';
import { processingStore, useProcessing, type ProcessingStore } from './store';

const STEPS = [
  { stage: 'transcribing', label: 'Transcriptie' },
  { stage: 'diarizing', label: 'Sprekerherkenning' },
  { stage: 'summarizing', label: 'Notulen genereren' },
] as const;

export function formatClock(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

export function batteryHint(stage: string | null): string {
  if (stage === 'summarizing') return 'Let op: op netstroom gaat het genereren van notulen sneller.';
  if (stage === 'diarizing') return 'Let op: op netstroom gaat de sprekerherkenning sneller.';
  return 'Let op: op netstroom gaat het transcriberen sneller.';
}

export interface PanelProps {
  sessionId: string;
  local: LocalProcessing;
  onBattery: boolean;
  onSpeedUp: () => void;
  onCancel: () => void;
  store?: ProcessingStore;
}

export function ProgressPanel({ sessionId, local, onBattery, onSpeedUp, onCancel, store = processingStore }: PanelProps) {
  const s = useProcessing((x) => x, store);
  if (local.phase === 'idle') return null;
  const mine = s.sessionId === sessionId;
  const progress = mine ? s.progress : 0;
  const elapsed = mine ? s.elapsedSeconds : 0;
  const remaining = mine ? s.remainingSeconds : null;
  const running = local.phase === 'running';
  const preparing = local.phase === 'preparing';
  const current = local.stage ? STEPS.findIndex((x) => x.stage === local.stage) : preparing ? 0 : -1;
  const overall = overallPercent(s.pipelineMode, s.stage, progress);
  let timeLine: string | null = null;
  if (elapsed > 0) {
    timeLine = formatClock(elapsed);
    if (remaining !== null) timeLine += ` · nog ${remainingText(remaining, overall)}${s.isFirstEstimate ? ' (schatting)' : ''}`;
    else if (running) timeLine += ' · Inschatting resterende tijd volgt...';
  }
  return (
    <section className="processing-panel" aria-label="Verwerking" style={{ position: 'relative', padding: 16, border: '1px solid var(--neutral-200)', borderRadius: 'var(--radius-lg)', marginBottom: 12 }}>
      <ol style={{ display: 'flex', gap: 16, listStyle: 'none', padding: 0, margin: 0 }}>
        {STEPS.map((step, i) => {
          const done = current > i;
          const active = current === i;
          let suffix = '';
          if (active && running) suffix = progress > 0 ? ` ${Math.round(progress)}%` : ' bezig...';
          return (
            <li key={step.stage} data-step={step.stage} aria-current={active ? 'step' : undefined} style={{ fontWeight: active ? 600 : undefined, opacity: done || active ? 1 : 0.6 }}>
              <span aria-hidden="true">{done ? '✓' : i + 1}</span> {step.label}
              {suffix}
            </li>
          );
        })}
      </ol>
      {preparing && current <= 0 && <p>Audio wordt voorbereid...</p>}
      {timeLine && <p className="processing-time">{timeLine}</p>}
      {!preparing && (
        <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          {local.priority === 'background' && s.isQueuedStart && mine && (
            <>
              <button type="button" className="button button-secondary" onClick={onSpeedUp}>
                Versnellen
              </button>
              <span className="muted">De verwerking gaat sneller, maar uw laptop kan tijdelijk trager reageren.</span>
            </>
          )}
          <button type="button" className="button button-secondary" disabled={local.cancelling} onClick={onCancel}>
            {local.cancelling ? 'Annuleren...' : 'Annuleer'}
          </button>
        </div>
      )}
      {onBattery && <p className="muted">{batteryHint(local.stage)}</p>}
      {running &&
        (progress > 0 ? (
          <div role="progressbar" aria-label="Voortgang verwerking" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.min(progress, 100)} style={barTrack}>
            <div style={{ width: `${Math.min(progress, 100)}%`, height: 3, background: 'var(--primary-500)' }} />
          </div>
        ) : (
          <div role="progressbar" aria-label="Voortgang verwerking" style={barTrack}>
            <div className="progress-indeterminate" style={{ width: '30%', height: 3, background: 'var(--primary-500)' }} />
          </div>
        ))}
    </section>
  );
}

const barTrack: React.CSSProperties = { position: 'absolute', left: 0, right: 0, bottom: 0, height: 3, background: 'var(--neutral-100)', overflow: 'hidden' };

export function queueBannerText(position: number): string {
  return `In wachtrij${position > 0 ? ` (positie ${position})` : ''} — wordt automatisch verwerkt`;
}

// Banners and notices above the active tab.
export function ProcessingNotices({
  sessionId,
  local,
  tab,
  onRemoveFromQueue,
  store = processingStore,
}: {
  sessionId: string;
  local: LocalProcessing;
  tab: 'transcript' | 'minutes';
  onRemoveFromQueue: () => void;
  store?: ProcessingStore;
}) {
  const queued = useProcessing((x) => x.queue.find((q) => q.id === sessionId), store);
  const position = useProcessing((x) => x.queue.findIndex((q) => q.id === sessionId) + 1, store);
  const firstRun = useProcessing((x) => x.firstRunNotice, store);
  const cpu = useProcessing((x) => x.cpuFallbackNotice, store);
  const showQueue =
    local.phase === 'idle' &&
    !!queued &&
    (queued.type === 'full_pipeline' || (queued.type === 'summarization' ? tab === 'minutes' : tab === 'transcript'));
  return (
    <>
      {local.notice && <NoticeBanner severity="info" text={local.notice} announcement={local.notice} />}
      {showQueue && (
        <NoticeBanner severity="info" text={queueBannerText(position)} action={{ label: 'Uit wachtrij verwijderen', onClick: onRemoveFromQueue }} />
      )}
      {local.bl6BannerPct !== null && local.bl6BannerPct > 0 && tab === 'transcript' && (
        <NoticeBanner severity="info" text={`${local.bl6BannerPct}${BL6_BANNER_SUFFIX}`} />
      )}
      {/* It speaks of the run in progress: once processing has ended it is no longer true. */}
      {firstRun && local.phase !== 'idle' && (
        <NoticeBanner
          severity="info"
          text="De eerste keer duurt het genereren langer doordat het systeem zich instelt; daarna gaat het sneller en wordt de resterende tijd nauwkeuriger geschat."
          announcement="De eerste keer duurt de verwerking langer"
          onDismiss={() => store.setFirstRunNotice(false)}
        />
      )}
      {cpu && (
        <NoticeBanner
          severity="info"
          text="De verwerking draait op de processor in plaats van de grafische kaart. Dit gebeurt automatisch en werkt gewoon door — het duurt alleen wat langer."
          announcement="De verwerking draait op de processor"
          onDismiss={() => store.setCpuFallbackNotice(null)}
        />
      )}
    </>
  );
}
