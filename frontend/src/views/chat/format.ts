// Small text helpers of the message display.
import { t } from "../../i18n";
const str = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

/** The last segment of a path, "\\" read as "/". */
export function fileName(path: unknown): string {
  const p = str(path).replace(/\\/g, "/");
  const parts = p.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : p;
}

/** A one-line description of a tool call. */
export function toolDescription(tool: string, args: Record<string, unknown> | null | undefined): string {
  const a = args ?? {};
  switch (tool) {
    case "read_file":
      return `Read ${fileName(a.path ?? a.file)}`;
    case "grep":
    case "search":
    case "ripgrep":
    case "search_files": {
      const pat = str(a.pattern ?? a.query).slice(0, 60);
      return `Grepped ${pat}${a.path ? ` in ${fileName(a.path)}` : ""}`;
    }
    case "web_search":
      return `Searched: "${str(a.query).slice(0, 50)}"`;
    case "execute_code":
    case "run_code":
      return "Executed code";
    case "create_plan":
      return `Created plan: ${str(a.task_summary).slice(0, 40)}`;
    case "update_plan_step":
      return `Updated plan step ${str(a.step_index)}`;
    case "write_file":
      return `Wrote ${fileName(a.path ?? a.file)}`;
    case "edit_file":
      return `Edited ${fileName(a.path ?? a.file)}`;
    case "list_files":
    case "list_dir":
      return `Listed ${a.path ? fileName(a.path) : a.directory ? fileName(a.directory) : "."}`;
    case "browser_navigate":
      return `Navigated to ${str(a.url).slice(0, 50)}`;
    case "browser_screenshot":
      return "Took screenshot";
    case "ask_user":
      return `Asked: "${str(a.question).slice(0, 40)}"`;
    default:
      return `${tool}(${Object.keys(a).slice(0, 3).join(", ")})`;
  }
}

const MARKERS = ["[子Agent工作总结]", "[执行摘要]"];

/** Assistant text without the summaries the backend appends after a marker line. */
export function visibleAnswer(text: string): string {
  let cut = text.length;
  for (const m of MARKERS) {
    if (text.startsWith(m)) return "";
    const i = text.indexOf("\n" + m);
    if (i >= 0 && i < cut) cut = i;
  }
  return cut === text.length ? text : text.slice(0, cut);
}

/** Sizes of artifacts: MB with one decimal above 1 MiB, else KB. */
export function formatSize(bytes: number): string {
  if (bytes > 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${(bytes / 1024).toFixed(1)} KB`;
}

export function clockTime(ts: number): string {
  const d = new Date(ts);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** A compression entry: the token counts before and after, in thousands. */
export function compressedText(before: number, after: number): string {
  return t("chat.compressed", { before: Math.round(before / 1000), after: Math.round(after / 1000) });
}

/** Numbers of 1,000 and more in thousands with one decimal and "K". */
export function formatK(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}K` : String(n);
}

export interface Gauge {
  ratio: number;
  color: "red" | "amber" | "blue" | "grey";
  tooltip: string;
}

export function contextGauge(used: number | null | undefined, limit: number | null | undefined): Gauge | null {
  if (used == null || limit == null || !(limit > 0)) return null;
  const pct = (used / limit) * 100;
  const color = pct > 95 ? "red" : pct > 80 ? "amber" : pct > 50 ? "blue" : "grey";
  return {
    ratio: Math.min(1, used / limit),
    color,
    tooltip: t("chat.contextUsed", { pct: pct.toFixed(1), used: formatK(used), limit: formatK(limit) }),
  };
}
