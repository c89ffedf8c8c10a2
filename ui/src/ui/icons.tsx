// Every icon of the page, named by what it means. They are SVG drawings, so
// they look the same whatever fonts a machine has; screens never draw an icon
// with an emoji or a symbol character.

import type { CSSProperties } from 'react';
import {
  ArrowDown,
  ArrowLeft,
  ArrowUp,
  BookOpen,
  Calendar,
  Check,
  ChevronDown,
  ChevronRight,
  Circle,
  CircleCheck,
  CircleDot,
  CircleHelp,
  CircleX,
  Cpu,
  Download,
  FileText,
  Fingerprint,
  Info,
  Laptop,
  LayoutDashboard,
  LoaderCircle,
  Lock,
  LogOut,
  MessageSquare,
  MessagesSquare,
  Mic,
  MicOff,
  Pause,
  Pencil,
  Play,
  Search,
  Settings,
  Shield,
  Square,
  Trash2,
  TriangleAlert,
  Users,
  WifiOff,
  X,
  Zap,
  type LucideIcon,
} from 'lucide-react';

const GLYPHS = {
  'arrow-down': ArrowDown,
  'arrow-up': ArrowUp,
  back: ArrowLeft,
  book: BookOpen,
  calendar: Calendar,
  cancel: X,
  check: Check,
  'chevron-down': ChevronDown,
  'chevron-right': ChevronRight,
  'circle-empty': Circle,
  'circle-selected': CircleDot,
  complete: CircleCheck,
  conversations: MessagesSquare,
  dashboard: LayoutDashboard,
  delete: Trash2,
  document: FileText,
  download: Download,
  edit: Pencil,
  error: CircleX,
  feedback: MessageSquare,
  fingerprint: Fingerprint,
  help: CircleHelp,
  info: Info,
  laptop: Laptop,
  lightning: Zap,
  lock: Lock,
  microphone: Mic,
  'microphone-off': MicOff,
  offline: WifiOff,
  pause: Pause,
  people: Users,
  play: Play,
  processor: Cpu,
  search: Search,
  'sign-out': LogOut,
  settings: Settings,
  shield: Shield,
  spinner: LoaderCircle,
  stop: Square,
  warning: TriangleAlert,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof GLYPHS;

export interface IconProps {
  name: IconName;
  // Pixels; the icon is square.
  size?: number;
  color?: string;
  className?: string;
  style?: CSSProperties;
  // Set only where the icon alone carries the meaning (no text beside it).
  label?: string;
}

// Decorative unless labelled: screen readers read the text beside it instead.
export function Icon({ name, size = 18, color = 'currentColor', className, style, label }: IconProps) {
  const Glyph = GLYPHS[name];
  return (
    <Glyph
      size={size}
      color={color}
      strokeWidth={2}
      className={['icon', className].filter(Boolean).join(' ')}
      style={{ flex: 'none', verticalAlign: 'middle', ...style }}
      focusable="false"
      {...(label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true })}
    />
  );
}

// The small "i" after a name whose tooltip tells more about it.
export function InfoMark({ text }: { text: string }) {
  return (
    <span className="info-mark" title={text} role="img" aria-label={text}>
      <Icon name="info" size={14} />
    </span>
  );
}
