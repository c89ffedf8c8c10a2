// The hardware gate's decision: whether this machine may go on to the
// set-up, is blocked by a disk that is merely too full, or cannot run the
// application at all. The check never blocks on a slow or broken core: the
// first of answer, failure and a 5 s timer decides.

import { invoke } from '../lib/bridge';
import { SUPPORT_ADDRESS } from '../auth/UnlockScreen';
import { decimalText, plainNumberText } from '../ui/numbers';

export type EligibilityReason =
  | { type: 'insufficientRam'; detected_gb?: number; required_gb?: number }
  | { type: 'osVersionTooOld'; detected?: string; required?: string }
  | { type: 'unsupportedArch'; detected?: string }
  | { type: 'insufficientDisk'; available_gb?: number; required_gb?: number; drive?: string }
  | { type: string; [field: string]: unknown };

export interface EligibilityAnswer {
  verdict?: { verdict?: string; reasons?: EligibilityReason[] };
  diskRecoverable?: boolean;
}

export type GateOutcome =
  | { view: 'proceed' }
  | { view: 'blocked-disk'; answer: EligibilityAnswer }
  | { view: 'blocked-permanent'; answer: EligibilityAnswer };

export const GATE_TIMEOUT_MS = 5000;

// The maker's web address and support e-mail named on the permanent-block
// screen.
export interface GateContact {
  webAddress: string;
  supportEmail: string;
}
export const DEFAULT_GATE_CONTACT: GateContact = { webAddress: 'https://scribolant.nl', supportEmail: SUPPORT_ADDRESS };

export function decideGate(answer: EligibilityAnswer): GateOutcome {
  if (answer?.verdict?.verdict === 'supported') return { view: 'proceed' };
  return answer?.diskRecoverable === true ? { view: 'blocked-disk', answer } : { view: 'blocked-permanent', answer };
}

// One check: the answer decides only when it comes before the timer; a
// failure or the timer lets the user through.
export function checkEligibility(
  call: () => Promise<EligibilityAnswer> = () => invoke<EligibilityAnswer>('check_hardware_eligibility'),
  timeoutMs = GATE_TIMEOUT_MS,
): Promise<GateOutcome> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ view: 'proceed' }), timeoutMs);
    const settle = (outcome: GateOutcome) => {
      clearTimeout(timer);
      resolve(outcome);
    };
    let pending: Promise<EligibilityAnswer>;
    try {
      pending = call();
    } catch {
      settle({ view: 'proceed' });
      return;
    }
    pending.then(
      (answer) => settle(decideGate(answer)),
      () => settle({ view: 'proceed' }),
    );
  });
}

export function reasonsOf(answer: EligibilityAnswer): EligibilityReason[] {
  const reasons = answer?.verdict?.reasons;
  return Array.isArray(reasons) ? reasons : [];
}

const gb = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? decimalText(value, 1) : '?');

export function diskBlockText(answer: EligibilityAnswer): string {
  const disk = reasonsOf(answer).find((r) => r.type === 'insufficientDisk') as
    | { available_gb?: number; required_gb?: number; drive?: string }
    | undefined;
  const drive = typeof disk?.drive === 'string' && disk.drive !== '' ? disk.drive : 'lokale schijf';
  return `Er is ${gb(disk?.available_gb)} GB vrije ruimte beschikbaar op uw ${drive}-schijf. Scribolant heeft minimaal ${gb(disk?.required_gb)} GB nodig voor de AI-modellen.`;
}

const REASON_TITLES: Record<string, string> = {
  insufficientRam: 'Uw computer heeft te weinig werkgeheugen',
  osVersionTooOld: 'Uw Windows-versie wordt niet ondersteund',
  unsupportedArch: 'Uw processor wordt niet ondersteund',
};
export const GENERAL_BLOCK_TITLE = 'Uw computer voldoet niet aan de minimumvereisten';

// The reasons that no free space can mend.
export function permanentReasons(answer: EligibilityAnswer): EligibilityReason[] {
  return reasonsOf(answer).filter((r) => r.type !== 'insufficientDisk');
}

export function permanentHeading(reasons: EligibilityReason[]): string {
  if (reasons.length === 1) return REASON_TITLES[reasons[0].type] ?? GENERAL_BLOCK_TITLE;
  return GENERAL_BLOCK_TITLE;
}

// A reason's paragraph as pieces, some in bold or italics; none for types
// without a text.
export type Piece = string | { bold: string } | { italic: string };

export function reasonPieces(reason: EligibilityReason): Piece[] | null {
  switch (reason.type) {
    case 'insufficientRam': {
      const detected = (reason as { detected_gb?: unknown }).detected_gb;
      return [
        'Uw computer heeft ',
        { bold: `${plainNumberText(detected)} GB werkgeheugen` },
        '. Scribolant heeft minimaal ',
        { bold: '16 GB werkgeheugen' },
        ' nodig en werkt niet met minder dan 8 GB.',
      ];
    }
    case 'osVersionTooOld':
      return [
        'Scribolant vereist minimaal ',
        { bold: 'Windows 10' },
        '. Uw computer gebruikt een oudere versie van Windows. Werk uw computer bij via ',
        { italic: 'Instellingen → Windows Update' },
        '.',
      ];
    case 'unsupportedArch':
      return [
        'Scribolant is beschikbaar voor computers met een ',
        { bold: 'Intel- of AMD-processor' },
        '. Uw computer gebruikt een ',
        { bold: (reason as { detected?: unknown }).detected === 'x86' ? '32-bits (x86) processor' : 'ARM-processor' },
        ', waarvoor de AI-rekenmodules momenteel niet beschikbaar zijn.',
      ];
    default:
      return null;
  }
}
