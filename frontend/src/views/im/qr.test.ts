import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QR_SPECS, QrFlow, qrRequest, type Answer, type QrKind, type QrTransport, type QrView } from "./qr";
import { startServer, type TestServer } from "../../service/testServer";

/** A transport that answers from per-path queues and records every call. */
function fake(table: Record<string, Array<Answer | Error>>, desktop = false) {
  const calls: Array<{ via: string; target: string; payload: Answer }> = [];
  const next = (key: string) => {
    const q = table[key] ?? [];
    const a = q.length > 1 ? q.shift()! : q[0];
    if (a === undefined) return Promise.resolve({});
    return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
  };
  const t: QrTransport = {
    desktop,
    invoke: (cmd, args) => { calls.push({ via: "cmd", target: cmd, payload: args }); return next(cmd).then((a) => JSON.stringify(a)); },
    post: (url, body) => { calls.push({ via: "http", target: url, payload: body }); return next(new URL(url, "http://x").pathname); },
  };
  return { t, calls };
}

async function run(kind: QrKind, table: Record<string, Array<Answer | Error>>, periods: number) {
  const { t, calls } = fake(table);
  const states: string[] = [];
  let last: QrView = { state: "idle", url: "", message: "" };
  const done: Array<Record<string, string>> = [];
  const f = new QrFlow({ kind, base: "http://127.0.0.1:18901", venvDir: "/v" }, t, (v) => { last = v; if (states.at(-1) !== v.state) states.push(v.state); }, (c) => done.push(c));
  await f.start();
  for (let i = 0; i < periods; i++) await vi.advanceTimersByTimeAsync(QR_SPECS[kind].periodMs);
  return { f, calls, states, last: () => last, done };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const START: Record<QrKind, Answer> = {
  feishu: { device_code: "dc", verification_uri: "https://q/f" },
  qqbot: { session_id: "sid", qr_url: "https://q/q" },
  wecom: { scode: "sc", auth_url: "https://q/w" },
  wechat: { qrcode: "qc", qrcode_url: "https://q/c" },
};
const P = (k: QrKind) => QR_SPECS[k].poll.path;
const S = (k: QrKind) => QR_SPECS[k].start.path;

describe("QR flows", () => {
  const cases: Array<{ name: string; kind: QrKind; polls: Array<Answer | Error>; create?: Answer[]; periods: number; states: string[]; message?: string; creds?: Record<string, string> }> = [
    { name: "feishu success after waiting and a failed poll", kind: "feishu", polls: [{ status: "pending" }, new Error("net"), { app_id: "a", app_secret: "s" }], periods: 3, states: ["loading", "scanning", "success"], message: "授权成功！凭证已自动填入", creds: { app_id: "a", app_secret: "s" } },
    { name: "feishu expired via error field", kind: "feishu", polls: [{ error: "expired_token" }], periods: 2, states: ["loading", "scanning", "error"], message: "二维码已过期，请重试" },
    { name: "feishu expired via error field beside a pending status", kind: "feishu", polls: [{ status: "pending", error: "expired_token" }], periods: 1, states: ["loading", "scanning", "error"], message: "二维码已过期，请重试" },
    { name: "feishu denied", kind: "feishu", polls: [{ status: "access_denied" }], periods: 1, states: ["loading", "scanning", "error"], message: "授权已被拒绝" },
    { name: "qq create success", kind: "qqbot", polls: [{ status: "waiting" }, { status: "ok", developer_id: "d" }], create: [{ app_id: "a", app_secret: "s" }], periods: 3, states: ["loading", "scanning", "creating", "success"], creds: { app_id: "a", app_secret: "s" } },
    { name: "qq partial", kind: "qqbot", polls: [{ status: "ok", developer_id: "d" }], create: [{ app_id: "a", needs_secret: true }], periods: 1, states: ["loading", "scanning", "creating", "partial"], message: "已获取到 AppID，请前往 QQ 开放平台查看并手动填入 AppSecret", creds: { app_id: "a", app_secret: "" } },
    { name: "qq create needs a browser login", kind: "qqbot", polls: [{ status: "ok", developer_id: "d" }], create: [{ error: "missing cookie" }], periods: 1, states: ["loading", "scanning", "creating", "error"], message: "该接口需要浏览器登录态，请在浏览器中手动创建" },
    { name: "qq create fails without text", kind: "qqbot", polls: [{ status: "ok", developer_id: "d" }], create: [{}], periods: 1, states: ["loading", "scanning", "creating", "error"], message: "创建机器人失败" },
    { name: "qq status error", kind: "qqbot", polls: [{ status: "error" }], periods: 1, states: ["loading", "scanning", "error"], message: "初始化失败，请检查网络" },
    { name: "wecom success", kind: "wecom", polls: [{ bot_id: "b", secret: "x" }], periods: 1, states: ["loading", "scanning", "success"], creds: { bot_id: "b", secret: "x" } },
    { name: "wecom error text", kind: "wecom", polls: [{ status: "error", error: "boom" }], periods: 1, states: ["loading", "scanning", "error"], message: "boom" },
    { name: "wecom expired", kind: "wecom", polls: [{ status: "expired" }], periods: 1, states: ["loading", "scanning", "error"], message: "二维码已过期，请重试" },
    { name: "wechat scaned keeps polling then confirms", kind: "wechat", polls: [{ status: "scaned" }, { status: "scaned" }, { status: "confirmed", token: "t" }], periods: 3, states: ["loading", "scanning", "scaned", "success"], creds: { token: "t" } },
    { name: "wechat confirmed without token keeps polling", kind: "wechat", polls: [{ status: "confirmed" }], periods: 2, states: ["loading", "scanning"] },
    { name: "wechat expired", kind: "wechat", polls: [{ status: "expired" }], periods: 3, states: ["loading", "scanning", "expired"], message: "二维码已过期，点击刷新" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const table: Record<string, Array<Answer | Error>> = { [S(c.kind)]: [START[c.kind]], [P(c.kind)]: c.polls };
      if (c.create) table["/api/qqbot/onboard/poll-and-create"] = c.create;
      const r = await run(c.kind, table, c.periods);
      expect(r.states).toEqual(c.states);
      if (c.message) expect(r.last().message).toBe(c.message);
      expect(r.done).toEqual(c.creds ? [c.creds] : []);
      // a terminal outcome stops the timer: no more polls afterwards
      const before = r.calls.length;
      await vi.advanceTimersByTimeAsync(QR_SPECS[c.kind].periodMs * 3);
      if (c.states.at(-1) !== "scanning") expect(r.calls.length).toBe(before);
    });
  }

  it.each([["feishu", 60], ["wecom", 100], ["qqbot", 150], ["wechat", 150]] as Array<[QrKind, number]>)("%s times out after %i polls", async (kind, n) => {
    const r = await run(kind, { [S(kind)]: [START[kind]], [P(kind)]: [{ status: "pending" }] }, n + 3);
    expect(r.calls.filter((x) => x.target.endsWith(P(kind))).length).toBe(n);
    expect(r.last()).toMatchObject({ state: "error", message: "扫码超时，请重试" });
  });

  it("a start without the fields shows its error or the dialog's text; retry starts again", async () => {
    const r = await run("wecom", { [S("wecom")]: [{ error: "no admin" }, {}, START.wecom] }, 0);
    expect(r.last()).toMatchObject({ state: "error", message: "no admin" });
    await r.f.start();
    expect(r.last()).toMatchObject({ state: "error", message: "初始化失败，请检查网络" });
    await r.f.start();
    expect(r.last()).toMatchObject({ state: "scanning", url: "https://q/w" });
  });

  it("wechat refresh requests a new QR code", async () => {
    const r = await run("wechat", { [S("wechat")]: [START.wechat, { qrcode: "q2", qrcode_url: "https://q/2" }], [P("wechat")]: [{ status: "expired" }] }, 1);
    expect(r.last().state).toBe("expired");
    await r.f.start();
    expect(r.last()).toMatchObject({ state: "scanning", url: "https://q/2" });
  });

  it("closing stops polling and ignores late answers", async () => {
    const r = await run("feishu", { [S("feishu")]: [START.feishu], [P("feishu")]: [{ status: "pending" }, { app_id: "a", app_secret: "s" }] }, 1);
    r.f.close();
    const n = r.calls.length;
    await vi.advanceTimersByTimeAsync(30000);
    expect(r.calls.length).toBe(n);
    expect(r.done).toEqual([]);
  });

  it("poll bodies carry the start identifier", async () => {
    const r = await run("feishu", { [S("feishu")]: [START.feishu], [P("feishu")]: [{}] }, 1);
    expect(r.calls[0]).toEqual({ via: "http", target: "http://127.0.0.1:18901/api/feishu/onboard/start", payload: { domain: "feishu" } });
    expect(r.calls[1].payload).toEqual({ domain: "feishu", device_code: "dc" });
  });
});

describe("request rule", () => {
  const rq = QR_SPECS.wechat.start;
  it.each([
    { name: "base given: HTTP to the base", base: "http://h:1/", venv: "/v", desktop: true, want: { via: "http", target: "http://h:1/api/wechat/onboard/start" } },
    { name: "desktop without base: command", base: "", venv: "/v", desktop: true, want: { via: "cmd", target: "brivok_wechat_onboard_start" } },
    { name: "wechat without venv: same origin", base: "", venv: "", desktop: true, want: { via: "http", target: "/api/wechat/onboard/start" } },
    { name: "page without base: same origin", base: "", venv: "/v", desktop: false, want: { via: "http", target: "/api/wechat/onboard/start" } },
  ])("$name", async ({ base, venv, desktop, want }) => {
    const { t, calls } = fake({ "brivok_wechat_onboard_start": [{ qrcode: "q" }], "/api/wechat/onboard/start": [{ qrcode: "q" }] }, desktop);
    const a = await qrRequest(t, { kind: "wechat", base, venvDir: venv }, rq, {}, {});
    expect(a).toEqual({ qrcode: "q" });
    expect(calls[0]).toMatchObject(want);
    if (want.via === "cmd") expect(calls[0].payload).toEqual({ venvDir: "/v" });
  });
});

describe("answers over HTTP (the page's transport against a loopback server)", () => {
  const servers: TestServer[] = [];
  afterEach(async () => {
    await Promise.all(servers.splice(0).map((x) => x.close()));
  });

  const cases: Array<{ name: string; kind: QrKind; start: { status: number; json: unknown }; message: string; state: string }> = [
    { name: "a refused start shows its error", kind: "wecom", start: { status: 400, json: { error: "企业未开通" } }, message: "企业未开通", state: "error" },
    { name: "a failed start without error shows the dialog's text", kind: "feishu", start: { status: 502, json: { detail: "bad gateway" } }, message: "初始化失败，请检查网络", state: "error" },
    { name: "an OK start without the fields shows its error", kind: "qqbot", start: { status: 200, json: { error: "会话已满" } }, message: "会话已满", state: "error" },
    { name: "a refused start with a body that is not JSON shows the dialog's text", kind: "wechat", start: { status: 500, json: "Internal Server Error" }, message: "初始化失败，请检查网络", state: "error" },
  ];
  it.each(cases)("$name", async (c) => {
    vi.useRealTimers();
    const { pageTransport } = await import("./QrDialog");
    const srv = await startServer({
      [`POST ${S(c.kind)}`]: () => c.start,
    });
    servers.push(srv);
    let last: QrView = { state: "idle", url: "", message: "" };
    const f = new QrFlow({ kind: c.kind, base: srv.base, venvDir: "" }, pageTransport, (v) => (last = v), () => {});
    await f.start();
    f.close();
    expect(last).toMatchObject({ state: c.state, message: c.message });
  }, 20000);
});
