// The hardware gate that the set-up starts in: a short check, then either
// the set-up's steps or a screen that stops a machine which cannot run the
// application. A full disk can be mended and checked again.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import {
  checkEligibility,
  DEFAULT_GATE_CONTACT,
  diskBlockText,
  permanentHeading,
  permanentReasons,
  reasonPieces,
  type EligibilityAnswer,
  type GateContact,
  type GateOutcome,
  type Piece,
} from './hardwareGate';
import { Icon } from '../ui/icons';

export interface HardwareCheckGateProps {
  // The set-up shows its steps.
  onProceed: () => void;
  // The set-up ends the application; by default the page's window closes,
  // which the shell treats as its close button.
  onClose?: () => void;
  contact?: GateContact;
  // The check itself (tests script it); by default the core's, under the
  // 5 s fail-open timer.
  check?: () => Promise<GateOutcome>;
}

type View = { view: 'checking' } | Exclude<GateOutcome, { view: 'proceed' }>;

export function Spinner({ size = 32 }: { size?: number }) {
  return (
    <span
      aria-hidden="true"
      style={{
        display: 'inline-block',
        width: size,
        height: size,
        borderRadius: '50%',
        border: '3px solid var(--neutral-200)',
        borderTopColor: 'var(--primary-500)',
        animation: 'spin 0.8s linear infinite',
      }}
    />
  );
}

export function HardwareCheckGate({
  onProceed,
  onClose = () => window.close(),
  contact = DEFAULT_GATE_CONTACT,
  check = () => checkEligibility(),
}: HardwareCheckGateProps) {
  const [state, setState] = useState<View>({ view: 'checking' });
  // Only the latest check may decide; one left behind by an unmount or a
  // newer retry is ignored.
  const round = useRef(0);
  const proceed = useRef(onProceed);
  proceed.current = onProceed;
  const checkRef = useRef(check);
  checkRef.current = check;

  const run = useCallback(() => {
    const mine = ++round.current;
    setState({ view: 'checking' });
    void checkRef.current().then((outcome) => {
      if (mine !== round.current) return;
      if (outcome.view === 'proceed') proceed.current();
      else setState(outcome);
    });
  }, []);

  useEffect(() => {
    run();
    return () => {
      round.current++;
    };
  }, [run]);

  if (state.view === 'checking')
    return (
      <GateFrame>
        <div role="status" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 16 }}>
          <Spinner />
          <p style={{ margin: 0, color: 'var(--text-secondary)' }}>Uw systeem wordt gecontroleerd…</p>
        </div>
      </GateFrame>
    );
  if (state.view === 'blocked-disk') return <DiskBlock answer={state.answer} onRetry={run} onClose={onClose} />;
  return <PermanentBlock answer={state.answer} contact={contact} onClose={onClose} />;
}

function GateFrame({ children }: { children: ReactNode }) {
  return (
    <main
      data-testid="hardware-gate"
      className="full-window full-window-centred"
      style={{ padding: 24 }}
    >
      <div className="card-flat" style={{ maxWidth: 560, width: '100%', padding: 32, background: 'var(--surface-base)' }}>
        {children}
      </div>
    </main>
  );
}

function BlockHeading({ children }: { children: ReactNode }) {
  return (
    <h1 style={{ display: 'flex', alignItems: 'center', gap: 10, fontSize: 'var(--text-heading-size)', margin: '0 0 16px' }}>
      <Icon name="warning" size={22} color="var(--warning-500)" />
      {children}
    </h1>
  );
}

function DiskBlock({ answer, onRetry, onClose }: { answer: EligibilityAnswer; onRetry: () => void; onClose: () => void }) {
  const retry = useRef<HTMLButtonElement>(null);
  useEffect(() => retry.current?.focus(), []);
  return (
    <GateFrame>
      <BlockHeading>Onvoldoende vrije schijfruimte</BlockHeading>
      <p>{diskBlockText(answer)}</p>
      <p>
        Maak voldoende ruimte vrij en klik op <em>Opnieuw controleren</em>.
      </p>
      <div style={{ display: 'flex', gap: 12, justifyContent: 'flex-end', marginTop: 24 }}>
        <button type="button" className="button button-secondary" onClick={onClose}>
          Afsluiten
        </button>
        <button ref={retry} type="button" className="button button-primary" onClick={onRetry}>
          Opnieuw controleren
        </button>
      </div>
    </GateFrame>
  );
}

function renderPieces(pieces: Piece[]): ReactNode[] {
  return pieces.map((piece, i) =>
    typeof piece === 'string' ? piece : 'bold' in piece ? <strong key={i}>{piece.bold}</strong> : <em key={i}>{piece.italic}</em>,
  );
}

function PermanentBlock({ answer, contact, onClose }: { answer: EligibilityAnswer; contact: GateContact; onClose: () => void }) {
  const close = useRef<HTMLButtonElement>(null);
  const reasons = permanentReasons(answer);
  useEffect(() => {
    close.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <GateFrame>
      <BlockHeading>{permanentHeading(reasons)}</BlockHeading>
      {reasons.map((reason, i) => {
        const pieces = reasonPieces(reason);
        return pieces && <p key={i}>{renderPieces(pieces)}</p>;
      })}
      <p>
        Bekijk de laptopadviespage op {contact.webAddress}, of neem contact op via <strong>{contact.supportEmail}</strong>.
      </p>
      <div style={{ display: 'flex', justifyContent: 'flex-end', marginTop: 24 }}>
        <button ref={close} type="button" className="button button-primary" onClick={onClose}>
          Afsluiten
        </button>
      </div>
    </GateFrame>
  );
}
