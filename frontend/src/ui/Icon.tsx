// The page's icon set (lucide). Use <Icon name="…" /> instead of letters or emoji.
// Props: name (a key of ICONS), size in px (default 16), label (spoken name; without
// one the icon is decorative and hidden from assistive technology), className.
import {
  Activity, ArrowDown, ChartColumn, Bot, BookOpen, Brain, CalendarClock, Check, ChevronDown, ChevronRight, CircleAlert,
  CircleCheck, Copy, Download, ExternalLink, Eye, EyeOff, File, CodeXml, Folder, FolderOpen, Globe, IdCard, Info, Languages,
  LayoutDashboard, Link, LoaderCircle, Lock, LogOut, Menu, MessageSquare, MessagesSquare, Monitor, Moon, Network,
  PanelLeftClose, PanelLeftOpen, Pencil, Play, Plug, Plus, RefreshCw, RotateCw, Server, Settings, Sparkles, Square, Store,
  Sun, Terminal, Trash2, TriangleAlert, Unplug, Upload, Users, Wrench, X, type LucideIcon,
} from "lucide-react";

export const ICONS = {
  chat: MessageSquare,
  im: MessagesSquare,
  skills: Wrench,
  mcp: Plug,
  scheduler: CalendarClock,
  memory: Brain,
  status: Activity,
  tokenStats: ChartColumn,
  dashboard: LayoutDashboard,
  orgEditor: Network,
  agentManager: Users,
  agentStore: Store,
  skillStore: Sparkles,
  identity: IdCard,
  config: Settings,
  docs: BookOpen,
  feedback: MessageSquare,
  website: Globe,
  source: CodeXml,
  bot: Bot,
  menu: Menu,
  collapse: PanelLeftClose,
  expand: PanelLeftOpen,
  check: Check,
  close: X,
  copy: Copy,
  refresh: RefreshCw,
  start: Play,
  stop: Square,
  restart: RotateCw,
  warning: TriangleAlert,
  error: CircleAlert,
  success: CircleCheck,
  info: Info,
  folder: Folder,
  folderOpen: FolderOpen,
  file: File,
  external: ExternalLink,
  chevronDown: ChevronDown,
  chevronRight: ChevronRight,
  arrowDown: ArrowDown,
  edit: Pencil,
  delete: Trash2,
  add: Plus,
  show: Eye,
  hide: EyeOff,
  light: Sun,
  dark: Moon,
  system: Monitor,
  language: Languages,
  link: Link,
  download: Download,
  upload: Upload,
  logout: LogOut,
  lock: Lock,
  server: Server,
  connect: Plug,
  disconnect: Unplug,
  terminal: Terminal,
  loading: LoaderCircle,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof ICONS;

export function Icon({ name, size = 16, label, className }: { name: IconName; size?: number; label?: string; className?: string }) {
  const C = ICONS[name];
  return (
    <C
      size={size}
      className={`icon${name === "loading" ? " spin" : ""}${className ? ` ${className}` : ""}`}
      aria-hidden={label ? undefined : true}
      aria-label={label}
      role={label ? "img" : undefined}
      data-icon={name}
    />
  );
}
