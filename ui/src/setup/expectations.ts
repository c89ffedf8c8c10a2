// What this machine can be expected to do: the processor's generation from
// its name, one of six processing levels from the hardware facts, and the
// record the expectations view shows. Nothing here is stored.

import { errorText, invoke } from '../lib/bridge';
import { logger } from '../lib/logger';
import { plainNumberText } from '../ui/numbers';

// The fields of the core's `get_system_info` answer that the page reads.
export interface SystemHardwareInfo {
  ramInstalledKnown?: boolean;
  totalRamGb?: number;
  gpuDetected?: boolean;
  gpuName?: string | null;
  gpuVramMb?: number | null;
  gpuGateStatus?: string;
  gpuTier?: string;
  cpuName?: string | null;
  cpuPhysicalCores?: number | null;
  // The language model and processing mode the core chose for this machine.
  selectedModel?: string;
  selectedMode?: string;
}

// Every reader of the hardware facts asks through here; `call` is the bridge
// unless a caller routes its commands itself.
export function getSystemInfo(call: <T>(command: string) => Promise<T> = invoke): Promise<SystemHardwareInfo> {
  return call<SystemHardwareInfo>('get_system_info');
}

export type CpuGeneration = 'modern' | 'mid' | 'old';

// Ryzen <3|5|7|9> [PRO ]<model>, the model number of 3 or 4 digits followed
// by letters or digits up to the end of the word.
const RYZEN_MODEL = /\bRyzen [3579] (?:PRO )?(\d{3,4})[a-z0-9]*\b/i;

function ryzenGeneration(name: string): CpuGeneration {
  if (/\bRyzen AI\b/i.test(name)) return 'modern';
  const match = RYZEN_MODEL.exec(name);
  if (!match) return 'old';
  const model = match[1];
  if (model.length === 3) return model[0] === '2' ? 'modern' : 'old';
  const first = Number(model[0]);
  const third = Number(model[2]);
  if (first >= 1 && first <= 3) return 'old';
  if ((first >= 4 && first <= 6) || ((first === 7 || first === 8) && (third === 2 || third === 3))) return 'mid';
  if (((first === 7 || first === 8) && (third === 4 || third === 0)) || first === 9) return 'modern';
  return 'old';
}

// Of "Core iN-<digits>": five digits carry the generation in the first two,
// four digits in the first two when they begin with 1 and in the first one
// otherwise, three digits are the first generation.
function intelCoreGeneration(digits: string): number {
  if (digits.length === 5) return Number(digits.slice(0, 2));
  if (digits.length === 4) return digits[0] === '1' ? Number(digits.slice(0, 2)) : Number(digits[0]);
  return 1;
}

export function classifyCpuGeneration(cpuName: string | null | undefined): CpuGeneration {
  if (!cpuName) return 'old';
  const name = cpuName
    .replace(/\((?:R|TM)\)/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  if (/\bRyzen\b/i.test(name)) return ryzenGeneration(name);
  if (/\b(?:Celeron|Pentium|Atom)\b/i.test(name)) return 'old';
  if (/Core Ultra [3579]\b/i.test(name)) return 'modern';
  if (/Core i[3579]-N\d/i.test(name) || /\bIntel N\d{2,3}\b/i.test(name)) return 'old';
  const core = /Core i[3579]-(\d{3,5})/i.exec(name);
  if (core) {
    const generation = intelCoreGeneration(core[1]);
    return generation >= 11 && generation <= 14 ? 'mid' : 'old';
  }
  if (/\bCore [3579] \d{3}[a-z]*\b/i.test(name)) return 'mid';
  return 'old';
}

export type ExpectationLevel = 0 | 1 | 2 | 3 | 4 | 5;

export interface MeetingTimes {
  transcript: string;
  minutes: string;
}

export interface LevelConfig {
  level: ExpectationLevel;
  label: string;
  filledDots: number;
  speedLabel: string | null;
  // A meeting of 20 minutes and of one hour; none for level 0.
  times: { short: MeetingTimes; hour: MeetingTimes } | null;
  showTip: boolean;
}

const row = (
  level: ExpectationLevel,
  label: string,
  speedLabel: string | null,
  times: [string, string, string, string] | null,
  showTip: boolean,
): LevelConfig => ({
  level,
  label,
  filledDots: level,
  speedLabel,
  times: times && { short: { transcript: times[0], minutes: times[1] }, hour: { transcript: times[2], minutes: times[3] } },
  showTip,
});

export const EXPECTATION_LEVELS: Record<ExpectationLevel, LevelConfig> = {
  5: row(5, 'Laptop met krachtige NVIDIA-videokaart', 'Zeer snel', ['± 1 minuut', '± 1 minuut', '± 2 minuten', '± 2 minuten'], false),
  4: row(4, 'Laptop met NVIDIA-videokaart', 'Snel', ['± 1 minuut', '± 3 minuten', '± 4 minuten', '± 8 minuten'], false),
  3: row(3, 'Moderne laptop', 'Goed', ['± 20 minuten', '± 15 minuten', '± 45 minuten', '± 40 minuten'], true),
  2: row(2, 'Kantoorlaptop', 'Redelijk', ['± 20 minuten', '± 15 minuten', '± 55 minuten', '± 45 minuten'], true),
  1: row(1, 'Oudere of eenvoudige laptop', 'Langzaam', ['± 40 minuten', '± 30 minuten', '± 2 uur', '± 1,5 uur'], true),
  0: row(0, 'Niet geschikt', null, null, false),
};

export const LEVEL_TEXTS: Record<ExpectationLevel, string | null> = {
  5: 'Uw laptop is uitstekend geschikt voor Scribolant. Dankzij de krachtige videokaart worden vergaderingen snel verwerkt.',
  4: 'Uw laptop is zeer geschikt voor Scribolant. Dankzij uw videokaart worden vergaderingen snel verwerkt.',
  3: 'Uw laptop is goed geschikt voor Scribolant. Zonder NVIDIA-videokaart doet de processor al het werk. Dat duurt langer, maar u kunt intussen gewoon doorwerken.',
  2: 'Uw laptop is geschikt voor Scribolant. Zonder NVIDIA-videokaart doet de processor al het werk. Reken op ongeveer anderhalf tot twee keer de duur van de vergadering; u kunt intussen gewoon doorwerken.',
  1: 'Scribolant werkt op uw laptop, maar de verwerking duurt lang: reken op ongeveer drie tot vier keer de duur van de vergadering. U kunt intussen gewoon doorwerken.',
  0: null,
};

export const GPU_TIP =
  'Tip: met een NVIDIA-videokaart (4 GB videogeheugen of meer) is een vergadering van een uur in ongeveer 4 tot 15 minuten verwerkt.';
export const LOW_RAM_TITLE = 'Te weinig werkgeheugen';
export const lowRamText = (totalRamGb: number | undefined) =>
  `Uw laptop heeft ${plainNumberText(totalRamGb)} GB werkgeheugen. Scribolant heeft minimaal 16 GB nodig. Op deze laptop kan de verwerking zeer lang duren en zijn de notulen minder betrouwbaar. Wij raden u af Scribolant op deze laptop te gebruiken. U kunt de installatie wel afronden.`;
export const DETECTION_FAILED_TEXT =
  'Uw hardware kon niet worden gedetecteerd. De schattingen hieronder zijn gebaseerd op een standaard kantoorlaptop.';
export const FOOTNOTES = [
  'Dit is een indicatie op basis van metingen op vergelijkbare laptops. De werkelijke tijd hangt af van uw laptop, de lengte van de vergadering en de gekozen onderdelen van de notulen.',
  'Scribolant wordt voortdurend geoptimaliseerd — verwerkingstijden kunnen bij toekomstige updates verbeteren.',
];

export function expectationLevelFor(info: SystemHardwareInfo): ExpectationLevel {
  if (info.ramInstalledKnown && (info.totalRamGb ?? 0) < 16) return 0;
  if (info.gpuTier === 'high') return 5;
  if (info.gpuTier === 'standard') return 4;
  const generation = classifyCpuGeneration(info.cpuName);
  if (generation === 'modern') return (info.cpuPhysicalCores ?? 0) >= 8 ? 3 : 2;
  return generation === 'mid' ? 2 : 1;
}

export interface Expectations {
  level: ExpectationLevel;
  config: LevelConfig;
  text: string | null;
  tip: string | null;
  lowRam: { title: string; text: string } | null;
  hardwareDetail: string;
}

export function hardwareDetail(info: SystemHardwareInfo): string {
  const parts: string[] = [];
  if (info.ramInstalledKnown) parts.push(`${plainNumberText(info.totalRamGb)} GB werkgeheugen`);
  if (info.gpuName) {
    const vram = info.gpuVramMb ?? 0;
    parts.push(vram > 0 ? `${info.gpuName} (${Math.round(vram / 1024)} GB)` : info.gpuName);
  }
  return parts.join(' · ');
}

export function buildExpectations(info: SystemHardwareInfo): Expectations {
  const level = expectationLevelFor(info);
  const config = EXPECTATION_LEVELS[level];
  return {
    level,
    config,
    text: LEVEL_TEXTS[level],
    tip: config.showTip ? GPU_TIP : null,
    lowRam: level === 0 ? { title: LOW_RAM_TITLE, text: lowRamText(info.totalRamGb) } : null,
    hardwareDetail: hardwareDetail(info),
  };
}

export function fallbackExpectations(): Expectations {
  return { level: 2, config: EXPECTATION_LEVELS[2], text: DETECTION_FAILED_TEXT, tip: GPU_TIP, lowRam: null, hardwareDetail: '' };
}

// The record of the set-up's expectations step: built from the core's
// answer, or the fallback when the call fails.
export async function loadExpectations(): Promise<Expectations> {
  try {
    return buildExpectations(await getSystemInfo());
  } catch (error) {
    logger.error('SetupWizard', 'Failed to get system info for estimates', { error: errorText(error) });
    return fallbackExpectations();
  }
}
