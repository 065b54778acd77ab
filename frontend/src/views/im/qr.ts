// QR onboarding flows: one request rule, the start/poll answers read into outcomes, and the poll loop.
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

const FAIL = "初始化失败，请检查网络";
const TIMEOUT = "扫码超时，请重试";
export const EXPIRED_TEXT = "二维码已过期，请重试";
export const WECHAT_EXPIRED_TEXT = "二维码已过期，点击刷新";
export const WECHAT_SCANED_HINT = "已扫描！请在手机上确认登录";
export const QQ_CREATING_TEXT = "登录成功，正在创建机器人...";
export const QQ_PARTIAL_TEXT = "已获取到 AppID，请前往 QQ 开放平台查看并手动填入 AppSecret";
export const QQ_COOKIE_TEXT = "该接口需要浏览器登录态，请在浏览器中手动创建";

export const QR_SPECS: Record<QrKind, QrSpec> = {
  feishu: {
    start: { path: "/api/feishu/onboard/start", cmd: "brivok_feishu_onboard_start" },
    poll: { path: "/api/feishu/onboard/poll", cmd: "brivok_feishu_onboard_poll" },
    periodMs: 3000, rounds: 60,
    texts: { title: "飞书扫码授权", subtitle: "使用飞书 APP 扫描二维码创建机器人应用", loading: "正在初始化...", hint: "请使用飞书 APP 扫描上方二维码", success: "授权成功！凭证已自动填入", timeout: TIMEOUT, startFailed: FAIL },
  },
  qqbot: {
    start: { path: "/api/qqbot/onboard/start", cmd: "brivok_qqbot_onboard_start" },
    poll: { path: "/api/qqbot/onboard/poll", cmd: "brivok_qqbot_onboard_poll" },
    periodMs: 2000, rounds: 150,
    texts: { title: "QQ 扫码授权", subtitle: "使用手机 QQ 扫描二维码登录开发者后台并创建机器人", loading: "正在创建会话...", hint: "请使用手机 QQ 扫描上方二维码", note: "扫码后将跳转到 QQ 开放平台，请在平台上完成机器人创建，然后将获得的 AppID 和 AppSecret 手动填入下方配置。", success: "机器人创建成功！凭证已自动填入", timeout: TIMEOUT, startFailed: FAIL },
  },
  wecom: {
    start: { path: "/api/wecom/onboard/start", cmd: "brivok_wecom_onboard_start" },
    poll: { path: "/api/wecom/onboard/poll", cmd: "brivok_wecom_onboard_poll" },
    periodMs: 3000, rounds: 100,
    texts: { title: "企业微信扫码配置", subtitle: "使用企业微信管理员扫描二维码，自动获取 Bot ID 和 Secret", loading: "正在生成二维码...", hint: "请使用企业微信 APP 扫描上方二维码", success: "配置成功！凭证已自动填入", timeout: TIMEOUT, startFailed: FAIL },
  },
  wechat: {
    start: { path: "/api/wechat/onboard/start", cmd: "brivok_wechat_onboard_start" },
    poll: { path: "/api/wechat/onboard/poll", cmd: "brivok_wechat_onboard_poll" },
    periodMs: 2000, rounds: 150,
    texts: { title: "微信扫码登录", subtitle: "使用微信扫描二维码登录个人号机器人", loading: "正在生成二维码...", hint: "请使用微信扫描上方二维码", note: "扫码后请在手机上确认登录。机器人将使用你的微信个人号接收消息，通过 iLink Bot 长轮询方式接入（无需公网 IP）。", success: "登录成功！Token 已自动填入", timeout: TIMEOUT, startFailed: FAIL },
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
      const code = st || s(a.error);
      if (code === "expired_token") return { kind: "error", text: EXPIRED_TEXT };
      if (code === "access_denied") return { kind: "error", text: "授权已被拒绝" };
      return { kind: "wait" };
    }
    case "qqbot":
      if (st === "ok" && has(a, "developer_id")) return { kind: "create" };
      if (st === "error") return { kind: "error", text: s(a.message) || FAIL };
      return { kind: "wait" };
    case "wecom":
      if (has(a, "bot_id") && has(a, "secret")) return { kind: "success", creds: { bot_id: s(a.bot_id), secret: s(a.secret) } };
      if (st === "expired") return { kind: "error", text: EXPIRED_TEXT };
      if (st === "error") return { kind: "error", text: s(a.error) || "扫码配置失败" };
      return { kind: "wait" };
    case "wechat":
      if (st === "confirmed" && has(a, "token")) return { kind: "success", creds: { token: s(a.token) } };
      if (st === "scaned") return { kind: "scaned" };
      if (st === "expired") return { kind: "expired" };
      if (st === "error") return { kind: "error", text: s(a.message) || FAIL };
      return { kind: "wait" };
  }
}

/** The QQ bot's create answer: full credentials, an AppID only, or the failure text. */
export function readCreate(a: Answer): { kind: "success" | "partial"; creds: Creds } | { kind: "error"; text: string } {
  if (has(a, "app_id") && has(a, "app_secret")) return { kind: "success", creds: { app_id: s(a.app_id), app_secret: s(a.app_secret) } };
  if (has(a, "app_id") && a.needs_secret) return { kind: "partial", creds: { app_id: s(a.app_id), app_secret: "" } };
  return { kind: "error", text: createFailText(s(a.error) || "创建机器人失败") };
}
export function createFailText(text: string): string {
  return text.includes("cookie") || text.includes("凭证") ? QQ_COOKIE_TEXT : text;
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
      this.set({ state: "error", message: (e instanceof Error ? e.message : String(e)) || this.spec.texts.startFailed });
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
      case "expired": this.stopTimer(); this.set({ state: "expired", message: WECHAT_EXPIRED_TEXT }); return;
      case "error": this.stopTimer(); this.set({ state: "error", message: o.text }); return;
      case "success": this.stopTimer(); this.set({ state: "success", message: this.spec.texts.success }); this.onDone(o.creds); return;
      case "create": this.stopTimer(); await this.create(g); return;
    }
  }

  private async create(g: number): Promise<void> {
    this.set({ state: "creating", message: QQ_CREATING_TEXT });
    const { cmd, body } = this.idArgs();
    let a: Answer;
    try {
      a = await qrRequest(this.t, this.c, QQ_CREATE, cmd, body);
    } catch (e) {
      if (g !== this.gen || !this.open) return;
      this.set({ state: "error", message: createFailText(e instanceof Error ? e.message : String(e)) });
      return;
    }
    if (g !== this.gen || !this.open) return;
    const r = readCreate(a ?? {});
    if (r.kind === "error") { this.set({ state: "error", message: r.text }); return; }
    this.set(r.kind === "success" ? { state: "success", message: this.spec.texts.success } : { state: "partial", message: QQ_PARTIAL_TEXT });
    this.onDone(r.creds);
  }
}
