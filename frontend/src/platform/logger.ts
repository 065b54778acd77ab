// Page logger: a ring buffer of records, the console, and batched delivery of
// formatted lines to the program's frontend.log (desktop) or the backend.
export type LogLevel = "debug" | "info" | "warn" | "error";
export interface LogRecord {
  ts: number;
  level: LogLevel;
  tag: string;
  message: string;
  extra?: Record<string, unknown>;
}

const ORDER: Record<LogLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 };
const MIN_LEVEL: LogLevel = "info";
const BATCH = 10;
const DELAY_MS = 5000;

const pad = (n: number, w = 2) => String(n).padStart(w, "0");

/** "[HH:MM:SS.mmm] [LEVEL] [tag] message {extra}" in local time. */
export function formatRecord(r: LogRecord): string {
  const d = new Date(r.ts);
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  let line = `[${time}] [${r.level.toUpperCase().padEnd(5)}] [${r.tag}] ${r.message}`;
  if (r.extra && Object.keys(r.extra).length > 0) {
    let json: string;
    try {
      json = JSON.stringify(r.extra);
    } catch {
      json = String(r.extra);
    }
    line += " " + json;
  }
  return line;
}

export interface LoggerOptions {
  capacity: number;
  /** Delivers lines; failures are swallowed by the logger. */
  send: (lines: string[]) => Promise<unknown>;
  console?: Pick<Console, "debug" | "info" | "warn" | "error">;
  now?: () => number;
}

export interface Logger {
  debug(tag: string, message: string, extra?: Record<string, unknown>): void;
  info(tag: string, message: string, extra?: Record<string, unknown>): void;
  warn(tag: string, message: string, extra?: Record<string, unknown>): void;
  error(tag: string, message: string, extra?: Record<string, unknown>): void;
  flush(): Promise<void>;
  getBufferedLogs(): LogRecord[];
  getBufferedText(): string;
  /** Lines not yet delivered (taken by the caller). */
  takeQueue(): string[];
  exportLogs(): Promise<ExportResult>;
}

export type ExportResult = { ok: true; method: string } | { ok: false; error: string };

export function createLogger(opts: LoggerOptions, exporter?: (l: Logger) => Promise<ExportResult>): Logger {
  const buffer: LogRecord[] = [];
  let queue: string[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  /** The delivery running now, if any. */
  let delivery: Promise<void> | null = null;
  /** A flush was asked for while a delivery ran: the lines queued meanwhile go right after it. */
  let again = false;
  const out = opts.console ?? console;
  const now = opts.now ?? Date.now;

  function arm(): void {
    if (timer === null) timer = setTimeout(() => void flush(), DELAY_MS);
  }

  function flush(): Promise<void> {
    // During a delivery the armed timer stays and the lines wait for the next delivery.
    if (delivery) {
      again = true;
      return delivery;
    }
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    if (queue.length === 0) return Promise.resolve();
    delivery = (async () => {
      do {
        again = false;
        const lines = queue;
        queue = [];
        try {
          await opts.send(lines);
        } catch {
          /* the lines are lost */
        }
      } while (again && queue.length > 0);
    })().finally(() => {
      delivery = null;
      again = false;
      if (queue.length > 0) arm();
    });
    return delivery;
  }

  function record(level: LogLevel, tag: string, message: string, extra?: Record<string, unknown>): void {
    if (ORDER[level] < ORDER[MIN_LEVEL]) return;
    const r: LogRecord = { ts: now(), level, tag, message, ...(extra !== undefined ? { extra } : {}) };
    buffer.push(r);
    if (buffer.length > opts.capacity) buffer.splice(0, buffer.length - opts.capacity);
    try {
      const args: unknown[] = [`[${tag}] ${message}`];
      if (extra !== undefined) args.push(extra);
      out[level](...args);
    } catch {
      /* no console */
    }
    queue.push(formatRecord(r));
    if (level === "error" || queue.length >= BATCH) void flush();
    else arm();
  }

  const logger: Logger = {
    debug: (t, m, e) => record("debug", t, m, e),
    info: (t, m, e) => record("info", t, m, e),
    warn: (t, m, e) => record("warn", t, m, e),
    error: (t, m, e) => record("error", t, m, e),
    flush,
    getBufferedLogs: () => [...buffer],
    getBufferedText: () => buffer.map(formatRecord).join("\n"),
    takeQueue: () => {
      const q = queue;
      queue = [];
      return q;
    },
    exportLogs: () => (exporter ? exporter(logger) : Promise.resolve({ ok: false, error: "export unavailable" })),
  };
  return logger;
}

export interface ExportInfo {
  date: Date;
  platform: string;
  version: string;
  server: string;
  userAgent: string;
  /** null: the backend could not be reached. */
  backend: { backend: string; frontend: string } | null;
  records: LogRecord[];
}

/** The text of a log export. */
export function buildExportText(info: ExportInfo): string {
  const lines = [
    "====== Brivok Log Export ======",
    `Date: ${info.date.toISOString()}`,
    `Platform: ${info.platform}`,
    `App Version: ${info.version}`,
  ];
  if (info.server) lines.push(`Server: ${info.server}`);
  lines.push(`User Agent: ${info.userAgent}`, "", "====== Backend Logs ======");
  if (info.backend === null) lines.push("(backend unreachable)");
  else {
    const content = [info.backend.backend, info.backend.frontend].filter((s) => s).join("\n");
    lines.push(content || "(empty)");
  }
  lines.push("", `====== Frontend Logs (${info.records.length} entries) ======`, ...info.records.map(formatRecord));
  return lines.join("\n");
}

/** "brivok-logs-YYYYMMDD-HHMM.log" in local time. */
export function exportFileName(d: Date): string {
  return `brivok-logs-${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}.log`;
}
