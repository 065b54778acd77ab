// An agent's icon, as the agent manager and the dashboard show it: "svg:" and the name of a
// line icon, else an emoji; an emoji no font on this system draws (and an unknown line icon)
// shows the default line icon instead of an empty box.
import { BarChart3, Book, Bot, Cloud, Code, Cpu, Database, Globe, Mail, PenLine, Search, Shield, Terminal, type LucideIcon } from "lucide-react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { emojiDrawable } from "./emoji";

export const SVG_ICON_PREFIX = "svg:";

export const LINE_ICON_MAP: Record<string, LucideIcon> = {
  terminal: Terminal, code: Code, database: Database, globe: Globe, shield: Shield, book: Book, pen: PenLine,
  chart: BarChart3, mail: Mail, search: Search, cpu: Cpu, cloud: Cloud,
};

export type AgentGlyph = { kind: "line"; name: string; Icon: LucideIcon } | { kind: "emoji"; text: string };

/** What draws an icon: a line icon (named, or the default one), or the emoji itself ("🤖" for none). */
export function agentGlyph(given: string | null | undefined): AgentGlyph {
  // A server's profile may carry no icon at all.
  const icon = typeof given === "string" ? given : "";
  if (icon.startsWith(SVG_ICON_PREFIX)) {
    const name = icon.slice(SVG_ICON_PREFIX.length);
    return LINE_ICON_MAP[name] ? { kind: "line", name, Icon: LINE_ICON_MAP[name] } : { kind: "line", name: "bot", Icon: Bot };
  }
  const text = icon || "🤖";
  return emojiDrawable(text) ? { kind: "emoji", text } : { kind: "line", name: "bot", Icon: Bot };
}

export function AgentIcon({ icon, size = 22 }: { icon: string | null | undefined; size?: number }) {
  const g = agentGlyph(icon);
  if (g.kind === "emoji") return <span className="agent-emoji" style={{ fontSize: size }}>{g.text}</span>;
  const fallbackFor = typeof icon === "string" && icon.startsWith(SVG_ICON_PREFIX) ? undefined : icon || "🤖";
  return <g.Icon size={size} aria-hidden="true" data-fallback={fallbackFor} />;
}

const markup = new Map<string, string>();

/** A line icon's SVG markup in one colour, for pictures drawn outside the page's elements (a canvas). */
export function lineIconMarkup(g: Extract<AgentGlyph, { kind: "line" }>, color: string, size: number): string {
  const key = `${g.name} ${color} ${size}`;
  let svg = markup.get(key);
  if (svg === undefined) {
    const host = document.createElement("div");
    const root = createRoot(host);
    flushSync(() => root.render(<g.Icon size={size} color={color} xmlns="http://www.w3.org/2000/svg" />));
    svg = host.innerHTML;
    root.unmount();
    markup.set(key, svg);
  }
  return svg;
}
