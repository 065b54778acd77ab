import { describe, expect, it } from "vitest";
import {
  ICON_GROUPS, agentIdFromName, batchFileName, categoryIdFromLabel, endpointSelectable, exportBatch, exportOne, importPackage,
  newProfileForm, saveProfile, splitProfiles, validateForm, type AgentApi, type ExportTarget, type Profile,
} from "./agentManager";

function recorder(answer: (method: string, path: string) => unknown = () => ({})) {
  const calls: Array<{ method: string; path: string; body: unknown }> = [];
  const api: AgentApi = {
    base: "http://b",
    fetch: async (url, init) => {
      const method = init?.method ?? "GET";
      const path = url.slice("http://b".length);
      const body = typeof init?.body === "string" ? JSON.parse(init.body) : init?.body;
      calls.push({ method, path, body });
      return Response.json(answer(method, path));
    },
  };
  return { api, calls };
}

function target(isDesktop: boolean, chosen: string | null = "/tmp/out.json") {
  const downloads: Array<[string, string]> = [];
  const dialogs: Array<[string, string]> = [];
  const t: ExportTarget = {
    isDesktop,
    saveDialog: async (title, name) => {
      dialogs.push([title, name]);
      return chosen;
    },
    download: (name, text) => downloads.push([name, text]),
  };
  return { t, downloads, dialogs };
}

describe("agent ids and validation", () => {
  it.each([
    ["Code Helper", "code-helper"],
    ["Café Crème", "cafe-creme"],
    ["  --Ünïcödé__Ägent!!  ", "unicode-agent"],
    ["ﬁnance Ⅳ", "finance-iv"],
    ["写作助手", "custom-agent"],
    ["", "custom-agent"],
    ["a".repeat(40), "a".repeat(32)],
    ["abcdefghij abcdefghij abcdefghij xyz", "abcdefghij-abcdefghij-abcdefghij"],
    ["abcdefghij abcdefghij abcdefghi- xyz", "abcdefghij-abcdefghij-abcdefghi"],
  ])("name %j gives id %j", (name, id) => expect(agentIdFromName(name)).toBe(id));

  it.each([
    [{ id: "ok_id-1", name: "x" }, true, null],
    [{ id: "", name: "x" }, true, "idInvalid"],
    [{ id: "Upper", name: "x" }, true, "idInvalid"],
    [{ id: "a".repeat(65), name: "x" }, true, "idInvalid"],
    [{ id: "a".repeat(64), name: "x" }, true, null],
    [{ id: "has space", name: "x" }, true, "idInvalid"],
    [{ id: "ok", name: "   " }, true, "nameRequired"],
    [{ id: "Legacy Id", name: "x" }, false, null],
  ])("form %j (new %s) -> %s", (patch, isNew, want) =>
    expect(validateForm({ ...newProfileForm(), ...patch }, isNew)).toBe(want));

  it.each([
    ["Data Science", "data-science"],
    ["  Ops  ", "ops"],
    ["3D Design", "cat-1234"],
    ["中文分类", "cat-1234"],
  ])("category %j gets id %j", (label, id) => expect(categoryIdFromLabel(label, 1234)).toBe(id));

  it("names a batch after its one agent, else by count", () => {
    expect(batchFileName(["writer"])).toBe("writer.json");
    expect(batchFileName(["a", "b", "c"])).toBe("agents_batch_3.json");
  });

  it("offers six emoji groups of 16 distinct icons", () => {
    expect(ICON_GROUPS.map((g) => g.key)).toEqual(["common", "people", "animals", "objects", "nature", "symbols"]);
    for (const g of ICON_GROUPS) expect(new Set(g.icons).size).toBe(16);
  });

  it("allows only healthy endpoints", () => {
    expect([["healthy", true], ["unhealthy", false], ["unknown", false], ["", false]].map(([s]) =>
      endpointSelectable({ name: "e", model: "m", status: s as string }))).toEqual([true, false, false, false]);
  });
});

describe("agent requests", () => {
  it("creates with POST and updates with PUT, sending the profile fields", async () => {
    const { api, calls } = recorder();
    const f = { ...newProfileForm(), id: "my/agent", name: " Mine " };
    await saveProfile(api, f, true);
    await saveProfile(api, f, false);
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(["POST /api/agents/profiles", "PUT /api/agents/profiles/my%2Fagent"]);
    expect(calls[0].body).toEqual({
      id: "my/agent", name: "Mine", description: "", icon: "🤖", color: "#6b7280", skills: [], skills_mode: "all",
      custom_prompt: "", preferred_endpoint: null, category: null,
    });
  });

  it("exports through the backend to the chosen path on the desktop", async () => {
    const { api, calls } = recorder();
    const { t, dialogs } = target(true);
    expect(await exportOne(api, t, "writer", "导出 Agent")).toEqual({ kind: "saved", path: "/tmp/out.json" });
    expect(dialogs).toEqual([["导出 Agent", "writer.json"]]);
    expect(calls[0]).toMatchObject({ path: "/api/agents/package/export-json", body: { profile_id: "writer", output_path: "/tmp/out.json" } });
  });

  it("sends nothing when the save dialog is cancelled", async () => {
    const { api, calls } = recorder();
    expect(await exportBatch(api, target(true, null).t, ["a", "b"], "x")).toEqual({ kind: "cancelled" });
    expect(calls).toEqual([]);
  });

  it("downloads the returned package as two-space JSON in the web page", async () => {
    const { api, calls } = recorder(() => ({ agents: [{ id: "a" }] }));
    const { t, downloads } = target(false);
    expect(await exportBatch(api, t, ["a", "b"], "x")).toEqual({ kind: "downloaded", fileName: "agents_batch_2.json" });
    expect(calls[0].body).toEqual({ profile_ids: ["a", "b"] });
    expect(downloads).toEqual([["agents_batch_2.json", JSON.stringify({ agents: [{ id: "a" }] }, null, 2)]]);
  });

  it("imports a package and reports the message or the profile name", async () => {
    const file = new File(["{}"], "a.json");
    expect(await importPackage(recorder(() => ({ message: "done" })).api, file)).toEqual({ message: "done", name: "" });
    expect(await importPackage(recorder(() => ({ profile: { name: "写手" } })).api, file)).toEqual({ message: null, name: "写手" });
  });

  it("raises the backend's detail on failure", async () => {
    const api: AgentApi = { base: "", fetch: async () => Response.json({ detail: "id exists" }, { status: 409 }) };
    await expect(saveProfile(api, { ...newProfileForm(), id: "x", name: "x" }, true)).rejects.toThrow("id exists");
  });

  it("lists visible agents of the chosen category and the hidden ones apart", () => {
    const p = (id: string, category: string | null, hidden = false) => ({ id, category, hidden }) as Profile;
    const all = [p("a", "dev"), p("b", "ops"), p("c", "dev", true), p("d", null)];
    expect(splitProfiles(all, null).shown.map((x) => x.id)).toEqual(["a", "b", "d"]);
    expect(splitProfiles(all, "dev").shown.map((x) => x.id)).toEqual(["a"]);
    expect(splitProfiles(all, "dev").hidden.map((x) => x.id)).toEqual(["c"]);
  });
});
