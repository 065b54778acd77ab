// Node avatars: a preset id drawn as an icon on its colour, or an uploaded image.
import { createContext, useContext } from "react";
import { Bot, Brain, Briefcase, ChartBar, Code, Megaphone, PenTool, Shield, type LucideIcon } from "lucide-react";
import { linkBase } from "../../service/backend";

export interface PresetAvatar {
  id: string;
  icon: LucideIcon;
  color: string;
}

export const PRESET_AVATARS: readonly PresetAvatar[] = [
  { id: "preset-bot", icon: Bot, color: "#6366f1" },
  { id: "preset-brain", icon: Brain, color: "#a855f7" },
  { id: "preset-briefcase", icon: Briefcase, color: "#0ea5e9" },
  { id: "preset-code", icon: Code, color: "#16a34a" },
  { id: "preset-chart", icon: ChartBar, color: "#f59e0b" },
  { id: "preset-pen", icon: PenTool, color: "#ec4899" },
  { id: "preset-megaphone", icon: Megaphone, color: "#ef4444" },
  { id: "preset-shield", icon: Shield, color: "#64748b" },
];

/** Uploaded images (SVG included) are shown only through <img>, never inline. */
export function isImageAvatar(src: string | null | undefined): src is string {
  return !!src && /^(https?:|\/|data:image\/(png|jpeg|webp|svg\+xml);)/.test(src);
}

export function presetAvatar(id: string | null | undefined): PresetAvatar | undefined {
  return PRESET_AVATARS.find((p) => p.id === id);
}

/** The backend's base URL: uploaded avatars come as paths on the backend. */
export const AvatarBase = createContext<string>("");

/**
 * A path from the backend ("/api/orgs/avatars/x.png") on the backend's base, null while no service
 * is in use; other sources as they are.
 */
export function avatarUrl(src: string, base: string): string | null {
  if (!src.startsWith("/") || src.startsWith("//")) return src;
  const onBackend = linkBase(base);
  if (onBackend === null) return null;
  if (!onBackend) return src;
  try {
    const b = new URL(onBackend);
    if (b.protocol !== "http:" && b.protocol !== "https:") return src;
    return new URL(src, b).href;
  } catch {
    return src;
  }
}

export function OrgAvatar({ src, size = 28 }: { src: string | null | undefined; size?: number }) {
  const base = useContext(AvatarBase);
  const url = isImageAvatar(src) ? avatarUrl(src, base) : null;
  if (url) return <img className="org-avatar" src={url} alt="" style={{ width: size, height: size }} />;
  const preset = presetAvatar(src);
  if (!preset) return <Bot className="org-avatar" size={size} aria-hidden />;
  const Icon = preset.icon;
  return (
    <span className="org-avatar org-avatar-preset" style={{ width: size, height: size, background: preset.color }} aria-hidden>
      <Icon size={Math.round(size * 0.6)} color="#fff" />
    </span>
  );
}
