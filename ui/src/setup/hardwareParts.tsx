// The machine checks the wizard places: the gate it opens in, the system
// panel of "systemcheck" and the expectations of "expectations". The wizard
// reaches them only through these names; until the real ones are here the
// gate lets every machine through and the views say only what they wait for.

import { useEffect } from 'react';

export interface GateProps {
  onProceed: () => void;
  onClose: () => void;
}

export function HardwareCheckGate({ onProceed }: GateProps) {
  useEffect(() => onProceed(), [onProceed]);
  return null;
}

export function SystemInfoPanel(_props: { animated?: boolean }) {
  return <p>Systeem wordt gescand...</p>;
}

export type Expectations = { text: string };

export function buildExpectations(_info: unknown): Expectations {
  return { text: '' };
}

export function fallbackExpectations(): Expectations {
  return { text: '' };
}

export function ExpectationsView({ expectations }: { expectations?: Expectations | null }) {
  if (!expectations) return <p role="status">Hardware analyseren...</p>;
  return expectations.text ? <p>{expectations.text}</p> : null;
}
