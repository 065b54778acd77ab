import { describe, expect, it } from "vitest";
import { fakeClient } from "../../service/fakeViewClient";
import { EMPTY_FORM, addOutcome, addServer, connectServer, deleteServer, parseArgs, parseEnv, toolCount, validateForm } from "./mcp";

describe("argument text", () => {
  it.each<[string, string, string[]]>([
    ["empty", "", []],
    ["blanks only", "   ", []],
    ["quoted name with a blank stays one argument", '-y "my server" --port 8080', ["-y", "my server", "--port", "8080"]],
    ["single quotes and tabs", "a\t'b c'  d", ["a", "b c", "d"]],
    ["a quote inside a word joins the quoted part", 'x"y z"w', ["xy zw"]],
    ["an empty quoted argument is kept", 'a "" b', ["a", "", "b"]],
    ["the other quote is plain text inside quotes", `"it's"`, ["it's"]],
    ["line feeds: one argument per non-empty line", " -y \n\n my server \n", ["-y", "my server"]],
  ])("%s", (_n, text, want) => expect(parseArgs(text)).toEqual(want));
});

describe("environment text", () => {
  it("keeps trimmed KEY=VALUE lines and skips lines without a key", () => {
    expect(parseEnv("A=1\n=skipped\nnoequals\n  B = two = parts \n\nC=")).toEqual({ A: "1", B: "two = parts", C: "" });
  });
});

describe("form validation order", () => {
  it.each<[string, Partial<typeof EMPTY_FORM>, string | null]>([
    ["name required", { name: " " }, "请填写服务器名称"],
    ["a dot is refused", { name: "a.b", command: "npx" }, "名称只能包含字母、数字、下划线和短横线"],
    ["stdio needs a command", { name: "fs" }, "stdio 模式需要填写启动命令"],
    ["HTTP needs a URL", { name: "fs", transport: "streamable_http", command: "x" }, "HTTP 模式需要填写 URL"],
    ["SSE needs a URL", { name: "fs", transport: "sse" }, "SSE 模式需要填写 URL"],
    ["valid stdio", { name: "my_fs-1", command: "npx" }, null],
  ])("%s", (_n, f, want) => expect(validateForm({ ...EMPTY_FORM, ...f })).toBe(want));

  it("an invalid name sends nothing", async () => {
    const c = fakeClient({});
    const r = await addServer(c, { ...EMPTY_FORM, name: "a.b", command: "x" });
    expect(r).toMatchObject({ ok: false, added: false, invalid: true });
    expect(c.calls).toEqual([]);
  });
});

describe("add", () => {
  it("sends the parsed form", async () => {
    const c = fakeClient({ "POST /api/mcp/servers/add": { status: "ok" } });
    const r = await addServer(c, { ...EMPTY_FORM, name: " fs ", command: "npx", args: '-y "a b"', env: "K=V", auto_connect: true });
    expect(r).toEqual({ ok: true, added: true, text: "✅ 已添加 fs" });
    expect(c.calls[0].body).toEqual({
      name: "fs", transport: "stdio", command: "npx", args: ["-y", "a b"], env: { K: "V" }, url: "", description: "", auto_connect: true,
    });
  });

  it.each<[string, object, { ok: boolean; added: boolean; text: string }]>([
    ["auto-connected", { status: "ok", connect_result: { connected: true, tool_count: 3 } }, { ok: true, added: true, text: "✅ 已添加 fs, 已自动连接（3 个工具）" }],
    ["auto-connected without a count", { status: "ok", connect_result: { connected: true } }, { ok: true, added: true, text: "✅ 已添加 fs, 已自动连接（0 个工具）" }],
    ["auto-connect failed: error toast, still added", { status: "ok", connect_result: { connected: false, error: "boom" } }, { ok: false, added: true, text: "✅ 已添加 fs\n⚠️ 自动连接失败: boom" }],
    ["refused with message", { status: "error", message: "exists" }, { ok: false, added: false, text: "添加失败: exists" }],
    ["refused with error", { error: "bad" }, { ok: false, added: false, text: "添加失败: bad" }],
    ["refused without detail", {}, { ok: false, added: false, text: "添加失败: 未知错误" }],
  ])("%s", (_n, answer, want) => expect(addOutcome("fs", answer)).toEqual(want));
});

describe("connect and delete", () => {
  it.each<[string, unknown, { ok: boolean; text: string }]>([
    ["connected", { status: "connected" }, { ok: true, text: "已连接 fs" }],
    ["already connected", { status: "already_connected" }, { ok: true, text: "已连接 fs" }],
    ["refused", { status: "failed", error: "no binary" }, { ok: false, text: "连接失败: no binary" }],
    ["refused without error", { status: "failed" }, { ok: false, text: "连接失败: 未知错误" }],
    ["transport error", new Error("HTTP 500: x"), { ok: false, text: "连接出错: HTTP 500: x" }],
  ])("connect %s", async (_n, answer, want) => {
    expect(await connectServer(fakeClient({ "POST /api/mcp/connect": answer }), "fs")).toEqual(want);
  });

  it("delete reports the message of a refusal", async () => {
    expect(await deleteServer(fakeClient({ "DELETE /api/mcp/servers/fs": { status: "error", message: "builtin" } }), "fs"))
      .toEqual({ ok: false, text: "删除失败: builtin" });
  });

  it("tool count: connected count, else the catalog's", () => {
    expect([toolCount({ name: "a", connected: true, tool_count: 2, catalog_tool_count: 9 }), toolCount({ name: "b", catalog_tool_count: 9 }), toolCount({ name: "c" })])
      .toEqual([2, 9, 0]);
  });
});
