// The page's icon set (lucide). Use <Icon name="…" /> instead of letters or emoji.
// Props: name (a key of ICONS), size in px (default 16), label (spoken name; without
// one the icon is decorative and hidden from assistive technology), className.
// One module per icon keeps the page and its tests from loading the whole set.
import Activity from "lucide-react/icons/activity";
import ArrowDown from "lucide-react/icons/arrow-down";
import ChartColumn from "lucide-react/icons/chart-column";
import Bot from "lucide-react/icons/bot";
import BookOpen from "lucide-react/icons/book-open";
import Brain from "lucide-react/icons/brain";
import CalendarClock from "lucide-react/icons/calendar-clock";
import Check from "lucide-react/icons/check";
import ChevronDown from "lucide-react/icons/chevron-down";
import ChevronRight from "lucide-react/icons/chevron-right";
import CircleAlert from "lucide-react/icons/circle-alert";
import CircleCheck from "lucide-react/icons/circle-check";
import Copy from "lucide-react/icons/copy";
import Download from "lucide-react/icons/download";
import ExternalLink from "lucide-react/icons/external-link";
import Eye from "lucide-react/icons/eye";
import EyeOff from "lucide-react/icons/eye-off";
import File from "lucide-react/icons/file";
import CodeXml from "lucide-react/icons/code-xml";
import Folder from "lucide-react/icons/folder";
import FolderOpen from "lucide-react/icons/folder-open";
import Globe from "lucide-react/icons/globe";
import IdCard from "lucide-react/icons/id-card";
import Info from "lucide-react/icons/info";
import Languages from "lucide-react/icons/languages";
import LayoutDashboard from "lucide-react/icons/layout-dashboard";
import Link from "lucide-react/icons/link";
import LoaderCircle from "lucide-react/icons/loader-circle";
import Lock from "lucide-react/icons/lock";
import LogOut from "lucide-react/icons/log-out";
import Menu from "lucide-react/icons/menu";
import MessageSquare from "lucide-react/icons/message-square";
import MessagesSquare from "lucide-react/icons/messages-square";
import Monitor from "lucide-react/icons/monitor";
import Moon from "lucide-react/icons/moon";
import Network from "lucide-react/icons/network";
import PanelLeftClose from "lucide-react/icons/panel-left-close";
import PanelLeftOpen from "lucide-react/icons/panel-left-open";
import Pencil from "lucide-react/icons/pencil";
import Play from "lucide-react/icons/play";
import Plug from "lucide-react/icons/plug";
import Plus from "lucide-react/icons/plus";
import RefreshCw from "lucide-react/icons/refresh-cw";
import RotateCw from "lucide-react/icons/rotate-cw";
import Server from "lucide-react/icons/server";
import Settings from "lucide-react/icons/settings";
import Sparkles from "lucide-react/icons/sparkles";
import Square from "lucide-react/icons/square";
import Store from "lucide-react/icons/store";
import Sun from "lucide-react/icons/sun";
import Terminal from "lucide-react/icons/terminal";
import Trash2 from "lucide-react/icons/trash-2";
import TriangleAlert from "lucide-react/icons/triangle-alert";
import Unplug from "lucide-react/icons/unplug";
import Upload from "lucide-react/icons/upload";
import Users from "lucide-react/icons/users";
import Wrench from "lucide-react/icons/wrench";
import X from "lucide-react/icons/x";
import type { LucideIcon } from "lucide-react";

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
