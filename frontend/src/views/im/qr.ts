// QR onboarding flows: one request rule, the start/poll answers read into outcomes, and the poll loop.
import { t } from "../../i18n";
import type { CommandName } from "../../platform/commands";
export type QrKind = "feishu" | "qqbot" | "wecom" | "wechat";
export type QrState = "idle" | "loading" | "scanning" | "success" | "error" | "creating" | "partial" | "scaned" | "expired";
export type Answer = Record<string, unknown>;
export type Creds = Record<string, string>;

export interface QrTexts {
  title: string; subtitle: string; loading: string; hint: string; note?: string;
  success: string; timeout: string; startFailed: string;
}

interface Req { path: string; cmd: CommandName }
export interface QrSpec {
  start: Req;
  poll: Req;
  periodMs: number;
  rounds: number;
  texts: QrTexts;
}

// Texts are read when shown, so a language change applies to the next message.
const FAIL = () => t("imBots.qr.failed");
const TIMEOUT = () => t("imBots.qr.timeout");
const EXPIRED_TEXT = () => t("imBots.qr.expired");

/** The dialog texts of a kind in the page's language. */
function qrTexts(kind: QrKind): QrTexts {
  const note = kind === "qqbot" ? t("imBots.qr.qqbot.note") : kind === "wechat" ? t("imBots.qr.wechat.note") : undefined;
  return {
    title: t(`imBots.qr.${kind}.title`),
    subtitle: t(`imBots.qr.${kind}.subtitle`),
    loading: t(`imBots.qr.${kind}.loading`),
    hint: t(`imBots.qr.${kind}.hint`),
    ...(note ? { note } : {}),
    success: t(`imBots.qr.${kind}.success`),
    timeout: TIMEOUT(),
    startFailed: FAIL(),
  };
}

export const QR_SPECS: Record<QrKind, QrSpec> = {
  feishu: {
    start: { path: "/api/feishu/onboard/start", cmd: "brivok_feishu_onboard_start" },
    poll: { path: "/api/feishu/onboard/poll", cmd: "brivok_feishu_onboard_poll" },
    periodMs: 3000, rounds: 60,
    get texts() { return qrTexts("feishu"); },
  },
  qqbot: {
    start: { path: "/api/qqbot/onboard/start", cmd: "brivok_qqbot_onboard_start" },
    poll: { path: "/api/qqbot/onboard/poll", cmd: "brivok_qqbot_onboard_poll" },
    periodMs: 2000, rounds: 150,
    get texts() { return qrTexts("qqbot"); },
  },
  wecom: {
    start: { path: "/api/wecom/onboard/start", cmd: "brivok_wecom_onboard_start" },
    poll: { path: "/api/wecom/onboard/poll", cmd: "brivok_wecom_onboard_poll" },
    periodMs: 3000, rounds: 100,
    get texts() { return qrTexts("wecom"); },
  },
  wechat: {
    start: { path: "/api/wechat/onboard/start", cmd: "brivok_wechat_onboard_start" },
    poll: { path: "/api/wechat/onboard/poll", cmd: "brivok_wechat_onboard_poll" },
    periodMs: 2000, rounds: 150,
    get texts() { return qrTexts("wechat"); },
  },
};
const QQ_CREATE: Req = { path: "/api/qqbot/onboard/poll-and-create", cmd: "brivok_qqbot_onboard_poll_and_create" };

/** How a request leaves the page: HTTP to a base, a program command, or same-origin HTTP. */
export interface QrTransport {
  desktop: boolean;
  invoke: (cmd: CommandName, args: Record<string, unknown>) => Promise<unknown>;
  post: (url: string, body: Answer) => Promise<Answer>;
}
export interface QrContext { kind: QrKind; base: string; venvDir: string; domain?: string }

/** A non-OK HTTP answer with its JSON object ({} when it has none). */
export class QrHttpError extends Error {
  constructor(readonly status: number, readonly answer: Answer) {
    super(`HTTP ${status}`);
  }
}

/** The `post` of a transport over a request function: the answer's JSON object; a non-OK answer throws `QrHttpError`. */
export function httpPost(request: (url: string, init: RequestInit) => Promise<Response>): QrTransport["post"] {
  return async (url, body) => {
    const r = await request(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    let a: Answer = {};
    try {
      const text = await r.text();
      const j: unknown = text.trim() ? JSON.parse(text) : {};
      if (j && typeof j === "object" && !Array.isArray(j)) a = j as Answer;
    } catch {
      a = {};
    }
    if (!r.ok) throw new QrHttpError(r.status, a);
    return a;
  };
}

export async function qrRequest(t: QrTransport, c: QrContext, r: Req, cmdArgs: Answer, body: Answer): Promise<Answer> {
  if (c.base) return t.post(c.base.replace(/\/+$/, "") + r.path, body);
  const useCmd = t.desktop && (c.kind !== "wechat" || c.venvDir !== "");
  if (useCmd) {
    const out = await t.invoke(r.cmd, { venvDir: c.venvDir, ...cmdArgs });
    return (typeof out === "string" ? JSON.parse(out) : out) as Answer;
  }
  return t.post(r.path, body);
}

const s = (v: unknown) => (typeof v === "string" ? v : v == null ? "" : String(v));
const has = (a: Answer, k: string) => a[k] !== undefined && a[k] !== null && a[k] !== "";

/** The start answer's poll identifier and QR content, or the failure text. */
export function readStart(kind: QrKind, a: Answer): { id: string; url: string } | { error: string } {
  const [idK, urlK] = ({ feishu: ["device_code", "verification_uri"], qqbot: ["session_id", "qr_url"], wecom: ["scode", "auth_url"], wechat: ["qrcode", "qrcode_url"] } as const)[kind];
  if (has(a, idK) && has(a, urlK)) return { id: s(a[idK]), url: s(a[urlK]) };
  return { error: s(a.error) || QR_SPECS[kind].texts.startFailed };
}

export type PollOutcome =
  | { kind: "success"; creds: Creds }
  | { kind: "error"; text: string }
  | { kind: "create" }
  | { kind: "scaned" }
  | { kind: "expired" }
  | { kind: "wait" };

export function readPoll(kind: QrKind, a: Answer): PollOutcome {
  const st = s(a.status);
  switch (kind) {
    case "feishu": {
      if (has(a, "app_id") && has(a, "app_secret")) return { kind: "success", creds: { app_id: s(a.app_id), app_secret: s(a.app_secret) } };
      // The outcome may come in `status` or in `error`.
      const codes = [st, s(a.error)];
      if (codes.includes("expired_token")) return { kind: "error", text: EXPIRED_TEXT() };
      if (codes.includes("access_denied")) return { kind: "error", text: t("imBots.qr.denied") };
      return { kind: "wait" };
    }
    case "qqbot":
      if (st === "ok" && has(a, "developer_id")) return { kind: "create" };
      if (st === "error") return { kind: "error", text: s(a.message) || FAIL() };
      return { kind: "wait" };
    case "wecom":
      if (has(a, "bot_id") && has(a, "secret")) return { kind: "success", creds: { bot_id: s(a.bot_id), secret: s(a.secret) } };
      if (st === "expired") return { kind: "error", text: EXPIRED_TEXT() };
      if (st === "error") return { kind: "error", text: s(a.error) || t("imBots.qr.configFailed") };
      return { kind: "wait" };
    case "wechat":
      if (st === "confirmed" && has(a, "token")) return { kind: "success", creds: { token: s(a.token) } };
      if (st === "scaned") return { kind: "scaned" };
      if (st === "expired") return { kind: "expired" };
      if (st === "error") return { kind: "error", text: s(a.message) || FAIL() };
      return { kind: "wait" };
  }
}

/** The QQ bot's create answer: full credentials, an AppID only, or the failure text. */
export function readCreate(a: Answer): { kind: "success" | "partial"; creds: Creds } | { kind: "error"; text: string } {
  if (has(a, "app_id") && has(a, "app_secret")) return { kind: "success", creds: { app_id: s(a.app_id), app_secret: s(a.app_secret) } };
  if (has(a, "app_id") && a.needs_secret) return { kind: "partial", creds: { app_id: s(a.app_id), app_secret: "" } };
  return { kind: "error", text: createFailText(s(a.error) || t("imBots.qr.createFailed")) };
}
export function createFailText(text: string): string {
  // The backend's own (Chinese) wording for a missing login state is matched as well.
  return text.includes("cookie") || text.includes("凭证") ? t("imBots.qr.qqCookie") : text;
}

export interface QrView { state: QrState; url: string; message: string }

/** One dialog's lifecycle: start, poll every period, stop on an outcome, time-out or close. */
export class QrFlow {
  view: QrView = { state: "idle", url: "", message: "" };
  private timer: ReturnType<typeof setInterval> | null = null;
  private open = false;
  private gen = 0;
  private round = 0;
  private id = "";
  private busy = false;

  constructor(
    private c: QrContext,
    private t: QrTransport,
    private onChange: (v: QrView) => void,
    private onDone: (creds: Creds) => void,
  ) {}

  private get spec() { return QR_SPECS[this.c.kind]; }
  private set(v: Partial<QrView>) {
    this.view = { ...this.view, ...v };
    this.onChange(this.view);
  }
  private stopTimer() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
  private idArgs(): { cmd: Answer; body: Answer } {
    const id = this.id;
    switch (this.c.kind) {
      case "feishu": { const d = this.c.domain || "feishu"; return { cmd: { domain: d, deviceCode: id }, body: { domain: d, device_code: id } }; }
      case "qqbot": return { cmd: { sessionId: id }, body: { session_id: id } };
      case "wecom": return { cmd: { scode: id }, body: { scode: id } };
      case "wechat": return { cmd: { qrcode: id }, body: { qrcode: id } };
    }
  }

  /** Opens (or retries/refreshes) the dialog: a new session from "loading". */
  async start(): Promise<void> {
    this.stopTimer();
    this.open = true;
    const g = ++this.gen;
    this.round = 0;
    this.busy = false;
    this.set({ state: "loading", url: "", message: "" });
    const domain = this.c.domain || "feishu";
    const args = this.c.kind === "feishu" ? { cmd: { domain }, body: { domain } } : { cmd: {}, body: {} };
    let a: Answer;
    try {
      a = await qrRequest(this.t, this.c, this.spec.start, args.cmd, args.body);
    } catch (e) {
      if (g !== this.gen || !this.open) return;
      // A refused start shows its answer's `error` or the dialog's text, never the bare status.
      const message = e instanceof QrHttpError ? s(e.answer.error) : e instanceof Error ? e.message : String(e);
      this.set({ state: "error", message: message || this.spec.texts.startFailed });
      return;
    }
    if (g !== this.gen || !this.open) return;
    const r = readStart(this.c.kind, a ?? {});
    if ("error" in r) {
      this.set({ state: "error", message: r.error });
      return;
    }
    this.id = r.id;
    this.set({ state: "scanning", url: r.url });
    this.timer = setInterval(() => void this.tick(g), this.spec.periodMs);
  }

  close(): void {
    this.open = false;
    this.gen++;
    this.stopTimer();
  }

  private async tick(g: number): Promise<void> {
    if (this.busy) return;
    this.round++;
    if (this.round > this.spec.rounds) {
      this.stopTimer();
      this.set({ state: "error", message: this.spec.texts.timeout });
      return;
    }
    const { cmd, body } = this.idArgs();
    let a: Answer;
    this.busy = true;
    try {
      a = await qrRequest(this.t, this.c, this.spec.poll, cmd, body);
    } catch {
      return; // the next period tries again
    } finally {
      this.busy = false;
    }
    if (g !== this.gen || !this.open || this.timer === null) return;
    const o = readPoll(this.c.kind, a ?? {});
    switch (o.kind) {
      case "wait": return;
      case "scaned": this.set({ state: "scaned" }); return;
      case "expired": this.stopTimer(); this.set({ state: "expired", message: t("imBots.qr.wechatExpired") }); return;
      case "error": this.stopTimer(); this.set({ state: "error", message: o.text }); return;
      case "success": this.stopTimer(); this.set({ state: "success", message: this.spec.texts.success }); this.onDone(o.creds); return;
      case "create": this.stopTimer(); await this.create(g); return;
    }
  }

  private async create(g: number): Promise<void> {
    this.set({ state: "creating", message: t("imBots.qr.qqCreating") });
    const { cmd, body } = this.idArgs();
    let a: Answer;
    try {
      a = await qrRequest(this.t, this.c, QQ_CREATE, cmd, body);
    } catch (e) {
      if (g !== this.gen || !this.open) return;
      const message = e instanceof QrHttpError
        ? createFailText(s(e.answer.error) || t("imBots.qr.createFailed"))
        : createFailText(e instanceof Error ? e.message : String(e));
      this.set({ state: "error", message });
      return;
    }
    if (g !== this.gen || !this.open) return;
    const r = readCreate(a ?? {});
    if (r.kind === "error") { this.set({ state: "error", message: r.text }); return; }
    this.set(r.kind === "success" ? { state: "success", message: this.spec.texts.success } : { state: "partial", message: t("imBots.qr.qqPartial") });
    this.onDone(r.creds);
  }
}
