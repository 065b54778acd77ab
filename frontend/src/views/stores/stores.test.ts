import { describe, expect, it } from "vitest";
import { fakeClient } from "../../service/fakeViewClient";
import { initialFilter, installItem, itemKey, loadStore, pageInfo, storeLoader, storeQuery, trustOf } from "./stores";

describe("stores", () => {
  it("queries carry sort, page, limit 20 and only the filters that are set", () => {
    expect(storeQuery("agents", { ...initialFilter("agents"), trust: "official" })).toEqual({
      sort: "downloads", page: 1, limit: "20", q: undefined, category: undefined, trust_level: undefined,
    });
    expect(storeQuery("skills", { sort: "stars", page: 3, q: " pdf ", category: "data", trust: "certified" })).toEqual({
      sort: "stars", page: 3, limit: "20", q: "pdf", category: "data", trust_level: "certified",
    });
  });

  it.each<[number, number, object]>([
    [1, 0, { prevDisabled: true, nextDisabled: true, pages: 0 }],
    [1, 25, { prevDisabled: true, nextDisabled: false, pages: 2 }],
    [2, 40, { prevDisabled: false, nextDisabled: true, pages: 2 }],
    [2, 41, { prevDisabled: false, nextDisabled: false, pages: 3 }],
  ])("page %i of %i", (page, total, want) => expect(pageInfo(page, total)).toEqual(want));

  it("keys join the author or repository to the id", () => {
    expect([itemKey("agents", { id: "a", name: "", authorName: "acme" }), itemKey("skills", { id: "s", name: "", sourceRepo: "o/r" }), itemKey("skills", { id: "s", name: "" })])
      .toEqual(["acme::a", "o/r::s", "s"]);
    expect(["official", "certified", "x", undefined].map((l) => trustOf({ id: "", name: "", trustLevel: l }))).toEqual(["official", "certified", "community", "community"]);
  });

  it("lists from the kind's field or data; install names the answer's profile or skill, else the item", async () => {
    const c = fakeClient({
      "GET /api/hub/agents?sort=downloads&page=1&limit=20": { data: [{ id: "a" }], total: 1 },
      "POST /api/hub/agents/a/install": { profile: { name: "Helper" } },
      "POST /api/hub/skills/s/install": {},
      "POST /api/skills/reload": {},
    });
    expect(await loadStore(c, "agents", initialFilter("agents"))).toEqual({ items: [{ id: "a" }], total: 1 });
    expect(await installItem(c, "agents", { id: "a", name: "A" })).toBe("Helper");
    expect(await installItem(c, "skills", { id: "s", name: "S" })).toBe("S");
    expect(c.calls.filter((x) => x.path === "/api/skills/reload")).toHaveLength(2);
  });

  it("an older page's answer that arrives late never overwrites the newer page", async () => {
    const release: Record<string, () => void> = {};
    const page = (n: number) => () => new Promise((r) => (release[n] = () => r({ agents: [{ id: `p${n}` }], total: 60 })));
    const c = fakeClient({
      "GET /api/hub/agents?sort=downloads&page=1&limit=20": page(1),
      "GET /api/hub/agents?sort=downloads&page=2&limit=20": page(2),
    });
    const load = storeLoader(c, "agents");
    const first = load(initialFilter("agents"));
    const second = load({ ...initialFilter("agents"), page: 2 });
    await Promise.resolve();
    await Promise.resolve();
    release[2]();
    release[1]();
    expect(await second).toEqual({ value: { items: [{ id: "p2" }], total: 60 } });
    expect(await first).toBeNull();
  });
});
