import { describe, expect, it } from "vitest";
import { autoName, credentialsFilled, randomPairingCode, guidedSteps, newBot, newBotId, pairingDigits, qrFor, sanitizeId, saveRequest, withType, type Bot } from "./bots";

/** Random bytes drawing the alphabet positions of the given fractions (0 → first, 0.99 → last). */
const seq = (...v: number[]) => (n: number) => Uint8Array.from({ length: n }, (_, i) => Math.floor(v[i % v.length] * 36));
const zeros = (n: number) => new Uint8Array(n);
const bot = (o: Partial<Bot> = {}): Bot => ({ id: "feishu-abcde", type: "feishu", name: "n", agent_profile_id: "default", enabled: true, credentials: {}, ...o });

describe("bot ids and names", () => {
  it.each([
    ["My Bot!", "mybot"], ["A_b-C 9", "a_b-c9"], ["飞书bot", "bot"], ["", ""],
  ])("sanitizeId(%j) = %j", (inp, out) => expect(sanitizeId(inp)).toBe(out));

  it.each([
    ["feishu", "feishu-"], ["wework", "wecom-"], ["wework_ws", "wecom-"], ["qqbot", "qq-"], ["onebot_reverse", "onebot-"], ["wechat", "wechat-"],
  ])("%s ids start with %s and five base-36 characters", (type, prefix) => {
    const id = newBotId(type, seq(0, 0.5, 0.99, 0.1, 0.3));
    expect(id).toMatch(new RegExp(`^${prefix}[0-9a-z]{5}$`));
    expect(id).toBe(`${prefix}0iz3a`);
  });

  it.each([
    ["default", "默认 Agent 飞书 00000"], ["p1", "Helper 飞书 00000"], ["p2", "p2 飞书 00000"], ["gone", "gone 飞书 00000"],
  ])("automatic name for profile %s", (pid, want) => {
    expect(autoName("feishu", pid, [{ id: "p1", name: "Helper" }, { id: "p2" }], zeros)).toBe(want);
  });

  it("a new bot starts as an enabled Feishu bot on the default agent", () => {
    expect(newBot([], zeros)).toEqual({ id: "feishu-00000", type: "feishu", name: "默认 Agent 飞书 00000", agent_profile_id: "default", enabled: true, credentials: {} });
  });

  it("pairing codes keep digits only", () => expect(pairingDigits("12a 3-4")).toBe("1234"));

  it("random pairing codes are six digits from the cryptographic generator, without modulo bias", () => {
    // 250..255 would favour 0..5 and are skipped.
    const bytes = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i < 3 ? 250 + i : i));
    expect(randomPairingCode(bytes)).toBe("345678");
    for (let i = 0; i < 20; i++) expect(randomPairingCode()).toMatch(/^\d{6}$/);
  });
});

describe("save requests", () => {
  it.each([
    { creating: true, method: "POST", url: "http://h:1/api/agents/bots", hasId: true },
    { creating: false, method: "PUT", url: "http://h:1/api/agents/bots/feishu-abcde", hasId: false },
  ])("creating=$creating", ({ creating, method, url, hasId }) => {
    const r = saveRequest("http://h:1/", bot({ credentials: { app_id: "a", app_secret: "s" } }), creating);
    expect(r.method).toBe(method);
    expect(r.url).toBe(url);
    expect("id" in r.body).toBe(hasId);
    expect(r.body).toMatchObject({ type: "feishu", name: "n", agent_profile_id: "default", enabled: true, credentials: { app_id: "a", app_secret: "s" } });
  });

  it("an id with a slash cannot change the request path", () => {
    expect(saveRequest("", bot({ id: "a/../b" }), false).url).toBe("/api/agents/bots/a%2F..%2Fb");
  });

  it("switching the type clears the credentials; keeping it does not", () => {
    const b = bot({ type: "wework", credentials: { corp_id: "c", token: "t" } });
    expect(withType(b, "wework_ws").credentials).toEqual({});
    expect(withType(b, "wework").credentials).toEqual({ corp_id: "c", token: "t" });
  });
});

describe("guided creation", () => {
  it.each([
    ["onebot_reverse", ["platform", "agent", "mode", "identity", "credentials", "done"]],
    ["wework_ws", ["platform", "agent", "mode", "identity", "credentials", "done"]],
    ["feishu", ["platform", "agent", "identity", "credentials", "extra", "done"]],
    ["qqbot", ["platform", "agent", "identity", "credentials", "extra", "done"]],
    ["telegram", ["platform", "agent", "identity", "credentials", "done"]],
  ])("%s steps", (type, steps) => expect(guidedSteps(type)).toEqual(steps));

  it.each([
    { type: "feishu", creds: {}, ok: false },
    { type: "feishu", creds: { app_id: " " }, ok: false },
    { type: "feishu", creds: { app_secret: "x" }, ok: true },
    { type: "telegram", creds: { proxy: "http://p" }, ok: false },
    { type: "telegram", creds: { bot_token: "t" }, ok: true },
    { type: "unknown", creds: {}, ok: true },
  ] as Array<{ type: string; creds: Record<string, string>; ok: boolean }>)("credentials step $type $creds -> $ok", ({ type, creds, ok }) => {
    expect(credentialsFilled(bot({ type, credentials: creds }))).toBe(ok);
  });

  it.each([
    ["feishu", "/v", "", "feishu"], ["feishu", "", "http://b", null], ["qqbot", "/v", "", "qqbot"], ["wework_ws", "/v", "", "wecom"],
    ["wework", "/v", "", null], ["wechat", "", "http://b", "wechat"], ["wechat", "", "", null], ["dingtalk", "/v", "http://b", null],
  ])("QR for %s venv=%j base=%j", (type, venv, base, kind) => {
    expect(qrFor(type, venv, base)?.kind ?? null).toBe(kind);
  });
});
