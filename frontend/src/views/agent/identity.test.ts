import { describe, expect, it, vi } from "vitest";
import { closeConfirm, confirmAsync, getConfirm } from "../../platform/notify";
import { t } from "../../i18n";
import {
  AGENT_STEP_KEYS, SAVED_BY_FOOTER, confirmBody, estimateTokens, lineChanges, listFiles, personaChoice,
  readFile, reviewMessage, saveFile, saveTemplateFile, warningKey, type IdentityApi,
} from "./identity";

/** A backend holding the identity files of a small table; records every request. */
function backend(files: Record<string, string>, validate: { errors?: string[]; warnings?: string[] } = {}) {
  const calls: Array<{ method: string; path: string; body?: unknown }> = [];
  const api: IdentityApi = {
    raw: async (path, init = {}) => {
      const u = new URL(path, "http://127.0.0.1:18901");
      const method = init.method ?? "GET";
      const body = typeof init.body === "string" ? JSON.parse(init.body) : undefined;
      calls.push({ method, path: u.pathname, body });
      const json = (o: unknown, status = 200) => new Response(JSON.stringify(o), { status });
      if (u.pathname === "/api/identity/files")
        return json({ files: Object.keys(files).map((name) => ({ name, is_runtime: name.startsWith("runtime/") })) });
      if (u.pathname === "/api/identity/file" && method === "GET") {
        const n = u.searchParams.get("name") ?? "";
        return n in files ? json({ content: files[n] }) : json({ detail: `not found: ${n}` }, 404);
      }
      if (u.pathname === "/api/identity/validate") return json({ errors: validate.errors ?? [], warnings: validate.warnings ?? [] });
      if (u.pathname === "/api/identity/file" && method === "PUT") {
        files[body.name] = body.content;
        return json({ saved: true });
      }
      if (u.pathname === "/api/identity/reload") return json({ ok: true });
      return json({}, 404);
    },
  };
  return { api, calls, files };
}

describe("identity file load and save", () => {
  it("lists and opens the files of the table, a missing one fails with the backend's text", async () => {
    const b = backend({ "SOUL.md": "# soul\n", "runtime/agent.core.md": "core" });
    const list = await listFiles(b.api);
    expect(list.map((f) => [f.name, f.is_runtime])).toEqual([["SOUL.md", false], ["runtime/agent.core.md", true]]);
    expect(await readFile(b.api, "SOUL.md")).toBe("# soul\n");
    await expect(readFile(b.api, "prompts/policies.md")).rejects.toThrow("not found: prompts/policies.md");
  });

  const cases: Array<{
    name: string; file: string; validate: { errors?: string[]; warnings?: string[] }; confirm: boolean;
    kind: string; put: boolean; asked: boolean; risk?: boolean;
  }> = [
    { name: "errors block the save", file: "SOUL.md", validate: { errors: ["a", "b"] }, confirm: true, kind: "invalid", put: false, asked: false },
    { name: "no warnings saves at once", file: "USER.md", validate: {}, confirm: false, kind: "saved", put: true, asked: false },
    { name: "AGENT.md warnings carry the risk line", file: "AGENT.md", validate: { warnings: ["w1"] }, confirm: true, kind: "saved", put: true, asked: true, risk: true },
    { name: "USER.md warnings carry no risk line", file: "USER.md", validate: { warnings: ["w1"] }, confirm: true, kind: "saved", put: true, asked: true, risk: false },
    { name: "declined confirmation saves nothing", file: "SOUL.md", validate: { warnings: ["w1"] }, confirm: false, kind: "cancelled", put: false, asked: true, risk: true },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const b = backend({ [c.file]: "old\nkeep" }, c.validate);
      let asked: string | null = null;
      const r = await saveFile(b.api, c.file, "old\nkeep", "keep\nnew1\nnew2", async (body) => ((asked = body), c.confirm));
      expect(r.kind).toBe(c.kind);
      if (r.kind === "invalid") expect(r.text).toBe("a\nb");
      const puts = b.calls.filter((x) => x.method === "PUT");
      expect(puts.length).toBe(c.put ? 1 : 0);
      if (c.put) {
        expect(puts[0].body).toEqual({ name: c.file, content: "keep\nnew1\nnew2", force: true });
        expect(b.files[c.file]).toBe("keep\nnew1\nnew2");
        expect(b.calls.at(-1)?.path).toBe("/api/identity/reload");
      } else expect(b.files[c.file]).toBe("old\nkeep");
      expect(b.calls.filter((x) => x.path === "/api/identity/validate").length).toBe(1);
      expect(asked !== null).toBe(c.asked);
      if (asked !== null) {
        expect((asked as string).startsWith("本次修改：2 行新增，1 行删除\n\nw1")).toBe(true);
        expect((asked as string).endsWith(`\n\n${t("identity.riskLine")}`)).toBe(!!c.risk);
      }
    });
});

describe("identity counters and labels", () => {
  it.each([
    ["abc", 1], ["中文字" + "abcdefgh", 4], ["", 0], ["中", 1], ["中中中中中中", 4],
  ])("tokens of %j = %i", (t, n) => expect(estimateTokens(t)).toBe(n));

  it("counts changed lines as sets", () => {
    expect(lineChanges("a\nb\nc", "a\nc\nd\ne")).toEqual({ added: 2, removed: 1 });
    expect(lineChanges("x", "x")).toEqual({ added: 0, removed: 0 });
    expect(confirmBody("USER.md", "a", "a", [])).toBe("本次修改：0 行新增，0 行删除");
  });

  it.each([
    ["SOUL.md", "identity.soulWarning"], ["prompts/policies.md", "identity.policiesMdWarning"], ["runtime/user.summary.md", "identity.runtimeWarning"],
    ["POLICIES.yaml", "identity.policiesYamlWarning"], ["notes.md", null],
  ])("warning of %s", (f, k) => expect(warningKey(f)).toBe(k));
});

describe("agent settings page", () => {
  it.each([
    [undefined, "default", false], ["", "default", false], ["jarvis", "jarvis", false], ["tech_expert", "tech_expert", false],
    ["custom", "custom", true], ["my_persona", "custom", true],
  ])("persona %j selects %s (free text %s)", (v, sel, custom) => expect(personaChoice(v)).toEqual({ select: sel, custom }));

  it("every key the step edits is saved by its footer", () => {
    expect(AGENT_STEP_KEYS.filter((k) => !SAVED_BY_FOOTER(k))).toEqual([]);
  });

  it.each([
    [{ review: { deleted: 1, updated: 2, merged: 3, kept: 4, errors: 0 } }, "LLM 审查完成：删除 1，更新 2，合并 3，保留 4"],
    [{ deleted: 0, updated: 0, merged: 0, kept: 9, errors: 2 }, "LLM 审查完成：删除 0，更新 0，合并 0，保留 9，错误 2"],
    [{ review: "done" }, "审查完成，但返回数据格式异常"],
    [null, "审查完成，但返回数据格式异常"],
  ])("memory review answer %j", (a, msg) => expect(reviewMessage(a)).toBe(msg));
});

describe("persona template on the desktop", () => {
  function rig(path: string | null) {
    const log: string[] = [];
    let action: { label: string; run: () => void } | null = null;
    const deps = {
      saveDialog: async () => path,
      write: async (p: string, text: string) => void log.push(`write ${p} ${text}`),
      showInFolder: async (p: string) => void log.push(`show ${p}`),
      toast: (text: string, a: { label: string; run: () => void }, ms: number) => {
        log.push(`toast ${text} [${a.label}] ${ms}`);
        action = a;
      },
    };
    return { deps, log, action: () => action };
  }

  it("saves, then offers the folder in an 8 s toast instead of opening it unasked", async () => {
    const r = rig("/home/u/persona_template.md");
    expect(await saveTemplateFile(r.deps, "# persona")).toBe("/home/u/persona_template.md");
    expect(r.log).toEqual(["write /home/u/persona_template.md # persona", "toast 已保存：/home/u/persona_template.md [在文件夹中显示] 8000"]);
    r.action()!.run();
    await Promise.resolve();
    expect(r.log.at(-1)).toBe("show /home/u/persona_template.md");
  });

  it("a cancelled save dialog writes and shows nothing", async () => {
    const r = rig(null);
    expect(await saveTemplateFile(r.deps, "# persona")).toBeNull();
    expect(r.log).toEqual([]);
  });
});

describe("the page's confirmation before a save with warnings", () => {
  it.each([[false, "cancelled", "old"], [true, "saved", "new"]])("answered %s ends the save as %s", async (ok, kind, file) => {
    const b = backend({ "SOUL.md": "old" }, { warnings: ["w"] });
    const r = saveFile(b.api, "SOUL.md", "old", "new", confirmAsync);
    await vi.waitFor(() => expect(getConfirm()).not.toBeNull(), { timeout: 10000 });
    closeConfirm(ok);
    expect((await r).kind).toBe(kind);
    expect(b.files["SOUL.md"]).toBe(file);
  });
});
