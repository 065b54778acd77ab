import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeClient } from "../../service/fakeViewClient";
import type { FakeAnswer } from "../../service/fakeViewClient";
import {
  DebouncedSearch, errorKindText, importFolder, INSTALL_TIMEOUT_MS, installSkill, isInstalledFrom, loadInstalled, localized, matchesFilter, saveEnabled, searchDirectory, settingsComplete,
  settingsToSave, skillsFile, tidyMessage, toEntry, toastName, uninstallSkill, type Skill, type SkillsCtx,
} from "./skills";
import type { SkillsDeps } from "./skills";

const ctx = (p: Partial<SkillsCtx> = {}): SkillsCtx => ({ serviceRunning: true, isDesktop: true, dataMode: "local", workspaceId: "ws1", venvDir: "/r/venv", ...p });

function rig(routes: Record<string, FakeAnswer>, commands: Record<string, unknown> = {}) {
  const log: string[] = [];
  const client = fakeClient(routes);
  const invoke = async <T,>(name: string, args: Record<string, unknown>): Promise<T> => {
    log.push(`${name} ${JSON.stringify(args)}`);
    const v = commands[name];
    if (v instanceof Error) throw v;
    return v as T;
  };
  const outside: string[] = [];
  const getOutsideJson = async (url: string) => {
    outside.push(url);
    return { skills: [{ skillId: "direct" }] };
  };
  // The fake answers any command; the logic sees it through the typed signature.
  return { d: { client, invoke: invoke as unknown as SkillsDeps["invoke"], getOutsideJson }, client, log, outside };
}

describe("loading and saving without the backend", () => {
  it.each<[string, Partial<SkillsCtx>, boolean, string[] | "throws", number]>([
    ["backend answers", {}, true, ["http"], 0],
    ["backend fails on the desktop: the bridge", {}, false, ["bridge"], 1],
    ["service down on the desktop: the bridge at once", { serviceRunning: false }, true, ["bridge"], 1],
    ["service down in remote mode: nothing", { serviceRunning: false, dataMode: "remote" }, true, [], 0],
    ["backend fails outside the desktop: the error", { isDesktop: false }, false, "throws", 0],
  ])("%s", async (_n, c, httpOk, want, bridgeCalls) => {
    const r = rig(
      { "GET /api/skills": httpOk ? { skills: [{ name: "http" }] } : new Error("HTTP 500: x") },
      { brivok_list_skills: JSON.stringify({ skills: [{ name: "bridge" }] }) },
    );
    const got = loadInstalled(r.d, ctx(c)).then((l) => l.map((s) => s.name));
    if (want === "throws") await expect(got).rejects.toThrow("HTTP 500");
    else expect(await got).toEqual(want);
    expect(r.log).toHaveLength(bridgeCalls);
    if (bridgeCalls) expect(r.log[0]).toBe('brivok_list_skills {"venvDir":"/r/venv","workspaceId":"ws1"}');
  });

  it.each<[string, unknown, string[] | "unknown"]>([
    ["a list", JSON.stringify({ skills: [{ name: "bridge" }] }), ["bridge"]],
    ["an empty list", JSON.stringify({ skills: [] }), []],
    ["an answer without a list", JSON.stringify({ error: "bridge module missing" }), "unknown"],
    ["an empty answer", "", "unknown"],
  ])("the skills when the bridge answers %s", async (_n, out, want) => {
    const r = rig({}, { brivok_list_skills: out });
    const got = loadInstalled(r.d, ctx({ serviceRunning: false })).then((l) => l.map((s) => s.name));
    if (want === "unknown") await expect(got).rejects.toThrow();
    else expect(await got).toEqual(want);
  });

  it("the skills file lists enabled non-system skills; without the backend it goes to data/skills.json", async () => {
    const skills: Skill[] = [{ name: "a", system: true }, { name: "b", skill_id: "b-id" }, { name: "c" }];
    const file = skillsFile(skills, { a: false, "b-id": true, c: false }, new Date("2026-01-02T03:04:05Z"));
    expect(file).toEqual({ version: 1, external_allowlist: ["b-id"], updated_at: "2026-01-02T03:04:05.000Z" });
    const r = rig({}, { workspace_write_file: null });
    await saveEnabled(r.d, ctx({ serviceRunning: false }), file);
    expect(r.log).toEqual([
      `workspace_write_file ${JSON.stringify({ workspaceId: "ws1", relativePath: "data/skills.json", content: `${JSON.stringify(file, null, 2)}\n` })}`,
    ]);
  });

  it("with the backend: config then reload; a reload failure is ignored; an error field fails", async () => {
    const r = rig({ "POST /api/config/skills": { status: "ok" }, "POST /api/skills/reload": new Error("HTTP 500: r") });
    await saveEnabled(r.d, ctx(), skillsFile([], {}));
    expect(r.client.calls.map((c) => [c.path, c.timeoutMs])).toEqual([["/api/config/skills", 5000], ["/api/skills/reload", 10000]]);
    const bad = rig({ "POST /api/config/skills": { error: "disk full" } });
    await expect(saveEnabled(bad.d, ctx(), skillsFile([], {}))).rejects.toThrow("disk full");
  });
});

describe("install and uninstall", () => {
  it.each<[string, Partial<SkillsCtx>, FakeAnswer, unknown, string[], "ok" | string]>([
    ["over HTTP", {}, { status: "ok" }, null, ["POST /api/skills/install"], "ok"],
    ["already installed counts as done", {}, new Error("HTTP 400: 该技能已安装"), null, ["POST /api/skills/install"], "ok"],
    ["English already installed", {}, { error: "Skill already installed" }, null, ["POST /api/skills/install"], "ok"],
    ["service down: the bridge", { serviceRunning: false }, undefined, null, ['brivok_install_skill {"venvDir":"/r/venv","workspaceId":"ws1","url":"o/r@s"}'], "ok"],
    ["service down on the web: not ready", { serviceRunning: false, isDesktop: false }, undefined, null, [], "环境未就绪"],
    ["other errors fail", {}, new Error("HTTP 500: boom"), null, ["POST /api/skills/install"], "HTTP 500: boom"],
  ])("%s", async (_n, c, http, cmd, calls, want) => {
    const r = rig(http === undefined ? {} : { "POST /api/skills/install": http }, { brivok_install_skill: cmd });
    const p = installSkill(r.d, ctx(c), "o/r@s");
    if (want === "ok") await p;
    else await expect(p).rejects.toThrow(want);
    expect([...r.client.calls.map((x) => `${x.method} ${x.path}`), ...r.log]).toEqual(calls);
  });

  it("a local folder waits 60 s and falls back to the bridge when the request was cancelled", async () => {
    const r = rig({ "POST /api/skills/install": new Error("request_cancelled by client") }, { brivok_install_skill: "{}" });
    await importFolder(r.d, ctx(), "/home/u/skill");
    expect(r.log).toEqual(['brivok_install_skill {"venvDir":"/r/venv","workspaceId":"ws1","url":"/home/u/skill"}']);
    expect(r.client.calls[0].timeoutMs).toBe(60000);
    expect(INSTALL_TIMEOUT_MS).toEqual({ entry: 60000, url: 120000, folder: 60000 });
  });

  it.each<[string, Partial<Skill>, string]>([
    ["the Chinese name", { name: "pdf", name_i18n: { zh: "文档", en: "Docs" } }, "文档"],
    ["a Chinese variant", { name: "pdf", name_i18n: { "zh-CN": "文档", en: "Docs" } }, "文档"],
    ["else the English name", { name: "pdf", name_i18n: { en: "Docs" } }, "Docs"],
    ["else the plain name", { name: "pdf" }, "pdf"],
  ])("the uninstall toast names %s", (_n, s, want) => expect(toastName({ name: "", ...s } as Skill)).toBe(want));

  it.each<[string, string, Partial<Skill>, boolean]>([
    ["a directory entry by its id", "owner/repo@pdf-tools", { skill_id: "pdf-tools", name: "PDF" }, true],
    ["a URL by its source", "https://github.com/o/r/tree/main/skills/web", { name: "x", source_url: "https://github.com/o/r/tree/main/skills/web" }, true],
    ["a URL by its last segment", "https://github.com/o/web-search.git", { name: "web-search" }, true],
    ["a folder by its folder name", "/home/u/skills/notes/", { name: "Notes", path: "/ws/skills/notes/SKILL.md" }, true],
    ["a Windows folder", "C:\\Users\\u\\notes", { name: "notes" }, true],
    ["another skill", "/home/u/skills/notes", { name: "pdf", path: "/ws/skills/pdf/SKILL.md" }, false],
  ])("an install highlights the installed skill: %s", (_n, target, s, want) =>
    expect(isInstalledFrom({ name: "", ...s } as Skill, target)).toBe(want));

  it("uninstall: HTTP, bridge, or not ready", async () => {
    const r = rig({ "POST /api/skills/uninstall": { status: "ok" } }, { brivok_uninstall_skill: "{}" });
    await uninstallSkill(r.d, ctx(), "k1");
    await uninstallSkill(r.d, ctx({ serviceRunning: false }), "k2");
    await expect(uninstallSkill(r.d, ctx({ serviceRunning: false, dataMode: "remote" }), "k3")).rejects.toThrow("环境未就绪");
    expect(r.client.calls.map((c) => c.body)).toEqual([{ skill_id: "k1" }]);
    expect(r.log).toEqual(['brivok_uninstall_skill {"venvDir":"/r/venv","workspaceId":"ws1","skillName":"k2"}']);
  });
});

describe("directory", () => {
  it("entries: url, author and installed matching", () => {
    const installed: Skill[] = [
      { name: "x", source_url: "acme/tools@pdf" },
      { name: "other", path: "/ws/skills/csv/SKILL.md" },
      { name: "web" },
    ];
    const e = [
      toEntry({ id: "1", skillId: "pdf", source: "acme/tools" }, installed),
      toEntry({ id: "2", skillId: "pdf", source: "else/tools" }, installed),
      toEntry({ id: "3", name: "csv" }, installed),
      toEntry({ id: "4", skillId: "web", source: "" }, installed),
    ];
    expect(e.map((x) => [x.url, x.author, x.installed])).toEqual([
      ["acme/tools@pdf", "acme", true],
      ["else/tools@pdf", "else", false],
      ["csv", "unknown", true],
      ["web", "unknown", true],
    ]);
  });

  it.each<[string, Partial<SkillsCtx>, boolean, string[]]>([
    ["desktop local: through the program first", {}, true, ["program"]],
    ["desktop local, program fails: the backend", {}, false, ["program", "backend"]],
    ["remote: the backend", { dataMode: "remote" }, true, ["backend"]],
  ])("search order: %s", async (_n, c, programOk, want) => {
    const seen: string[] = [];
    const r = rig({ "GET /api/skills/marketplace?q=agent": () => (seen.push("backend"), { skills: [] }) });
    r.d.invoke = (async (name: string, args: Record<string, unknown>) => {
      seen.push("program");
      expect([name, args]).toEqual(["http_get_json", { url: "https://skills.brivok.com/api/search?q=agent" }]);
      if (!programOk) throw new Error("offline");
      return JSON.stringify({ skills: [] });
    }) as typeof r.d.invoke;
    await searchDirectory(r.d, ctx(c), " ");
    expect(seen).toEqual(want);
  });

  it("the outside directory gets no backend token: it is read without the client", async () => {
    const r = rig({ "GET /api/skills/marketplace?q=pdf": new Error("HTTP 404") });
    const got = await searchDirectory(r.d, ctx({ isDesktop: false }), "pdf");
    expect([got, r.outside]).toEqual([[{ skillId: "direct" }], ["https://skills.brivok.com/api/search?q=pdf"]]);
  });
});

describe("debounced search", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("one search per 400 ms pause; an older answer is dropped", async () => {
    const runs: string[] = [];
    const results: string[] = [];
    const resolvers: Array<(v: string) => void> = [];
    const s = new DebouncedSearch<string>((q) => (runs.push(q), new Promise((r) => resolvers.push(r))), (r) => results.push(r), () => {});
    s.schedule("p");
    await vi.advanceTimersByTimeAsync(200);
    s.schedule("pd");
    await vi.advanceTimersByTimeAsync(399);
    expect(runs).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs).toEqual(["pd"]);
    s.schedule("");
    await vi.advanceTimersByTimeAsync(50);
    expect(runs).toEqual(["pd", ""]);
    resolvers[1]("new");
    resolvers[0]("old");
    await vi.advanceTimersByTimeAsync(0);
    expect(results).toEqual(["new"]);
  });
});

describe("texts and filters", () => {
  it.each<[string, unknown, string]>([
    ["abort", new Error("The operation was aborted"), "请求超时，请稍后重试"],
    ["signal timed out", new Error("signal timed out"), "请求超时，请稍后重试"],
    ["network", new TypeError("Failed to fetch"), "网络连接失败，请检查网络"],
    ["connection refused", new Error("connect ECONNREFUSED"), "网络连接失败，请检查网络"],
    ["server status", new Error("HTTP 502: bad gateway"), "服务器内部错误"],
    ["other", new Error("HTTP 400: nope"), "安装失败"],
  ])("error kind %s", (_n, e, want) => expect(errorKindText(e, "install")).toBe(want));

  it("filter covers folder, source and translations; names follow the language", () => {
    const s: Skill = { name: "pdf", path: "/s/pdf-tools/SKILL.md", source_url: "acme/x@pdf", name_i18n: { zh: "文档" }, description_i18n: { en: "Reads PDFs" } };
    expect(["tools", "ACME", "文档", "reads", "zzz"].map((q) => matchesFilter(s, q))).toEqual([true, true, true, true, false]);
    expect([localized(s, "zh-TW").name, localized(s, "en-US").description, localized(s, "en").name]).toEqual(["文档", "Reads PDFs", "pdf"]);
  });

  it("settings: complete when required keys are set; defaults fill only unset keys", () => {
    const s: Skill = { name: "x", config: [{ key: "A", required: true }, { key: "B", default: 5 }, { key: "C", default: "c" }] };
    expect([settingsComplete(s, { A: " " }), settingsComplete(s, { A: "1" })]).toEqual([false, true]);
    expect(settingsToSave(s, { A: "1", C: "" })).toEqual({ keys: ["A", "B", "C"], defaults: { B: "5" } });
  });

  it("the tidy message lists non-system skills with their state", () => {
    const m = tidyMessage([{ name: "a", description: "A" }, { name: "b", system: true }, { name: "c", description: "C" }], { a: true, c: false }, "zh");
    expect(m).toContain("a (启用): A\nc (禁用): C\n");
    expect(m).not.toContain("b (");
    expect(m).toContain("manage_skill_enabled");
  });
});
