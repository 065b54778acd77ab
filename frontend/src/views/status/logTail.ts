// Service log tail: level of a line, colour codes removed, parts to highlight.

export type LogLevel = "ERROR" | "WARN" | "INFO" | "DEBUG";
export const LOG_LEVELS: LogLevel[] = ["ERROR", "WARN", "INFO", "DEBUG"];

export function lineLevel(line: string): LogLevel {
  if (/\b(ERROR|CRITICAL|FATAL)\b/.test(line)) return "ERROR";
  if (/\b(WARN|WARNING)\b/.test(line)) return "WARN";
  if (/\bDEBUG\b/.test(line)) return "DEBUG";
  return "INFO";
}

// eslint-disable-next-line no-control-regex
const ANSI = /\x1b\[[0-9;?]*[A-Za-z]/g;

export function cleanLine(line: string): string {
  return line.replace(ANSI, "").replace(/\r/g, "");
}

export interface LogLine {
  level: LogLevel;
  text: string;
}

export function splitLog(content: string): LogLine[] {
  const trimmed = content.trim();
  if (!trimmed) return [];
  return trimmed.split("\n").map((raw) => {
    const text = cleanLine(raw);
    return { level: lineLevel(text), text };
  });
}

export function filterLines(lines: LogLine[], shown: Record<LogLevel, boolean>): LogLine[] {
  return lines.filter((l) => shown[l.level]);
}

export type SegmentKind = "time" | "level" | "module" | "tag" | "text";
export interface Segment {
  kind: SegmentKind;
  text: string;
}

interface Mark {
  start: number;
  end: number;
  kind: SegmentKind;
}

/** Splits a line into plain text and the parts shown highlighted; React escapes the text. */
export function highlight(line: string): Segment[] {
  const marks: Mark[] = [];
  const ts = /^\s*\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?/.exec(line);
  if (ts) marks.push({ start: 0, end: ts[0].length, kind: "time" });
  const add = (re: RegExp, kind: SegmentKind, group = 0) => {
    const from = marks.length ? Math.max(...marks.map((m) => m.end)) : 0;
    re.lastIndex = 0;
    const m = re.exec(line.slice(from));
    if (!m) return;
    const offset = m.index + (group ? m[0].indexOf(m[group]) : 0);
    const start = from + offset;
    const text = group ? m[group] : m[0];
    marks.push({ start, end: start + text.length, kind });
  };
  add(/\b(ERROR|CRITICAL|FATAL|WARNING|WARN|INFO|DEBUG)\b/, "level");
  add(/\b([A-Za-z_][\w]*(?:\.[A-Za-z_][\w]*)+) - /, "module", 1);
  add(/\[[^\]\n]+\]/, "tag");
  marks.sort((a, b) => a.start - b.start);
  const out: Segment[] = [];
  let pos = 0;
  for (const m of marks) {
    if (m.start < pos) continue;
    if (m.start > pos) out.push({ kind: "text", text: line.slice(pos, m.start) });
    out.push({ kind: m.kind, text: line.slice(m.start, m.end) });
    pos = m.end;
  }
  if (pos < line.length) out.push({ kind: "text", text: line.slice(pos) });
  return out;
}

/** Following stops when the user scrolls more than 30 px above the bottom. */
export function nearBottom(scrollTop: number, scrollHeight: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= 30;
}
