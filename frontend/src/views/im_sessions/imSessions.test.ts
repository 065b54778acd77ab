import { describe, expect, it } from "vitest";
import { fakeClient } from "../../service/fakeViewClient";
import {
  botBody, botOff, chainLines, mergeNewest, channelDisplayName, cutReason, groupSessions, newDay, olderQuery, policyBody, policyEntries, saveAlias,
  sessionDisplayName, sessionSecondLine, splitMedia, withBotState, type Session,
} from "./imSessions";

const s = (p: Partial<Session>): Session => ({ sessionId: "sess-0123456789abcdef", channel: "feishu:b1", ...p });

describe("names", () => {
  it.each<[string, { channel: string; name?: string }, string]>([
    ["a distinct name wins", { channel: "feishu:b1", name: "My Feishu" }, "My Feishu"],
    ["feishu with a bot id: the translated type", { channel: "feishu:b1", name: "feishu:b1" }, "飞书"],
    ["upper-case type is lowered", { channel: "Telegram:x" }, "Telegram"],
    ["unknown type: the name or the key", { channel: "matrix:x" }, "matrix:x"],
  ])("channel %s", (_n, c, want) => expect(channelDisplayName(c)).toBe(want));

  it.each<[string, Partial<Session>, string, string]>([
    ["alias of a group", { alias: "A", chatType: "group", chatName: "G", chatId: "c1" }, "A", "G"],
    ["alias of a private chat", { alias: "A", displayName: "Bob", chatId: "c1" }, "A", "Bob"],
    ["group with display name", { chatType: "group", chatName: "G", displayName: "Bob", chatId: "c1" }, "G", "Bob"],
    ["group without names", { chatType: "group", chatId: "c1" }, "c1", "c1"],
    ["private: user id", { userId: "u1", chatId: "c1" }, "u1", "c1"],
    ["nothing: 12 characters of the session id", {}, "sess-0123456", "sess-0123456"],
  ])("session %s", (_n, p, name, second) => expect([sessionDisplayName(s(p)), sessionSecondLine(s(p))]).toEqual([name, second]));
});

describe("session grouping", () => {
  it("single private chats are rows; groups and repeated chat ids are grouped", () => {
    const rows = groupSessions([
      s({ sessionId: "a", chatId: "p1", displayName: "Ann" }),
      s({ sessionId: "b", chatId: "p2" }),
      s({ sessionId: "c", chatId: "g1", chatType: "group", chatName: "Team" }),
      s({ sessionId: "d", chatId: "p2", alias: "Bobby" }),
    ]);
    expect(rows.map((r) => (r.kind === "single" ? r.session.sessionId : `${r.title}:${r.sessions.map((x) => x.sessionId).join(",")}`)))
      .toEqual(["a", "Bobby:b,d", "Team:c"]);
  });
});

describe("bot switches and policies", () => {
  it("off means disabled flag or mode", () => {
    expect([botOff(s({ botEnabled: false })), botOff(s({ responseMode: "disabled" })), botOff(s({ responseMode: "always" }))]).toEqual([true, true, false]);
  });
  it("on sends a null mode; off sends disabled; every session of the chat follows", () => {
    expect(botBody("feishu:b1", "c1", true)).toEqual({ channel: "feishu:b1", chat_id: "c1", user_id: "*", enabled: true, response_mode: null });
    expect(botBody("feishu:b1", "c1", false)).toMatchObject({ enabled: false, response_mode: "disabled" });
    const list = withBotState([s({ sessionId: "a", chatId: "c1" }), s({ sessionId: "b", chatId: "c1" }), s({ sessionId: "c", chatId: "c2" })], "c1", false);
    expect(list.map(botOff)).toEqual([true, true, false]);
  });
  it.each<["global" | "mention_only" | "always" | "disabled", boolean, string | null]>([
    ["global", true, null],
    ["mention_only", true, "mention_only"],
    ["always", true, "always"],
    ["disabled", false, "disabled"],
  ])("policy %s", (mode, enabled, response_mode) => expect(policyBody("q", "g", mode)).toMatchObject({ enabled, response_mode, user_id: "*" }));
  it("policy entries: groups only, one per chat id", () => {
    const e = policyEntries([
      s({ chatId: "g1", chatType: "group", chatName: "T", responseMode: "always" }),
      s({ chatId: "g1", chatType: "group", responseMode: "disabled" }),
      s({ chatId: "p1" }),
      s({ chatId: "g2", chatType: "group", botEnabled: false }),
    ]);
    expect(e.map((x) => [x.chatId, x.name, x.mode])).toEqual([["g1", "T", "always"], ["g2", "g2", "disabled"]]);
  });
});

describe("message pages", () => {
  it.each<[number, object | null]>([
    [0, null],
    [30, { limit: 30, offset: 0 }],
    [50, { limit: 50, offset: 0 }],
    [120, { limit: 50, offset: 70 }],
  ])("older page before offset %i", (offset, want) => {
    const q = olderQuery(offset, { from: "", to: "" });
    expect(q && { limit: q.limit, offset: q.offset }).toEqual(want);
  });
  it("a refresh appends only unseen messages and keeps the loaded window otherwise", () => {
    const m = (id: number) => ({ id, role: "user", content: String(id) });
    const cur = [m(1), m(2), m(3)];
    expect(mergeNewest(cur, [m(2), m(3), m(4)]).map((x) => x.id)).toEqual([1, 2, 3, 4]);
    expect(mergeNewest(cur, [m(2), m(3)])).toBe(cur);
  });
  it("date separator on the first message and on a new local day", () => {
    const m = (ts: string) => ({ id: ts, role: "user", content: "", timestamp: ts });
    expect([newDay(undefined, m("2026-01-01T10:00:00")), newDay(m("2026-01-01T10:00:00"), m("2026-01-01T23:00:00")), newDay(m("2026-01-01T23:00:00"), m("2026-01-02T00:10:00"))])
      .toEqual([true, false, true]);
  });
});

describe("media markers", () => {
  it.each<[string, string, Array<[string, string]>]>([
    ["image with ASCII colon", "看 [图片: a.png] 好", [["text", "看 "], ["image", "a.png"], ["text", " 好"]]],
    ["full-width colon, voice to text", "[语音转文字：你好]", [["voice", "你好"]]],
    ["English word, any case", "[Voice: hi][FILE:report.pdf]", [["voice", "hi"], ["file", "report.pdf"]]],
    ["empty text shows the marker", "[图片:]", [["image", "[图片:]"]]],
    ["plain brackets stay text", "[note: x]", [["text", "[note: x]"]]],
  ])("%s", (_n, content, want) => expect(splitMedia(content).map((x) => [x.kind, x.text])).toEqual(want));
});

describe("chain summary and reasons", () => {
  it("compression, thinking and tools per group", () => {
    expect(chainLines([
      { context_compressed: { before_tokens: 12400, after_tokens: 3600 }, thinking_preview: "plan", thinking_duration_ms: 1500, tools: [{ name: "search", input_preview: "q" }, { name: "noop" }] },
    ])).toEqual(["上下文压缩: 12k → 4k tokens", "思考了 1.5 秒: plan", "search: q", "noop"]);
  });
  it("reasons are cut to 120 characters", () => {
    expect(cutReason("x".repeat(121))).toBe(`${"x".repeat(120)}…`);
    expect(cutReason("short")).toBe("short");
  });
  it("an empty alias is removed with DELETE, a set one trimmed with POST", async () => {
    const c = fakeClient({ "POST /api/im/chat-aliases": {}, "DELETE /api/im/chat-aliases?channel=f%3Ab&chat_id=c": {} });
    await saveAlias(c, "f:b", "c", "  Boss ");
    await saveAlias(c, "f:b", "c", "  ");
    expect(c.calls.map((x) => [x.method, x.path, x.body])).toEqual([
      ["POST", "/api/im/chat-aliases", { channel: "f:b", chat_id: "c", alias: "Boss" }],
      ["DELETE", "/api/im/chat-aliases?channel=f%3Ab&chat_id=c", undefined],
    ]);
  });
});
