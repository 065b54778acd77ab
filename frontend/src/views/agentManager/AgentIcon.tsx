import { BarChart3, Book, Bot, Cloud, Code, Cpu, Database, Globe, Mail, PenLine, Search, Shield, Terminal, type LucideIcon } from "lucide-react";
import { emojiDrawable } from "../../ui/emoji";
import { SVG_PREFIX } from "./agentManager";

export const LINE_ICON_MAP: Record<string, LucideIcon> = {
  terminal: Terminal, code: Code, database: Database, globe: Globe, shield: Shield, book: Book, pen: PenLine,
  chart: BarChart3, mail: Mail, search: Search, cpu: Cpu, cloud: Cloud,
};

/** An agent's icon: a line icon for "svg:<name>", else the text (emoji) as it is, or the
 * default line icon where no font draws the emoji. */
export function AgentIcon({ icon, size = 22 }: { icon: string; size?: number }) {
  if (icon.startsWith(SVG_PREFIX)) {
    const Icon = LINE_ICON_MAP[icon.slice(SVG_PREFIX.length)] ?? Bot;
    return <Icon size={size} aria-hidden="true" />;
  }
  const text = icon || "🤖";
  if (!emojiDrawable(text)) return <Bot size={size} aria-hidden="true" data-fallback={text} />;
  return <span className="am-emoji" style={{ fontSize: size }}>{text}</span>;
}
