import { describe, expect, it } from "vitest";
import { translate } from "../../i18n";
import { DEFAULT_HUB_API_URL, clampMaxBackups, cronChoice, loadHubSettings, saveHubUrl, setHubEnabled, testHub, type HubDeps } from "./advanced";

const BASE = "http://127.0.0.1:18901";

function hub(o: { reachable: boolean; env?: Record<string, unknown>; fail?: boolean; status?: number }) {
  const reqs: string[] = [];
  const draft: Record<string, string> = {};
  const visible: boolean[] = [];
  const deps: HubDeps = {
    reachable: o.reachable,
    base: BASE,
    request: async (url, _ms, init) => {
      reqs.push(`${init?.method ?? "GET"} ${url}${init?.body ? ` ${init.body}` : ""}`);
      if (o.fail) throw new TypeError("Failed to fetch");
      return new Response(JSON.stringify({ env: o.env ?? {} }), { status: o.status ?? 200 });
    },
    setDraftKey: (k, v) => (draft[k] = v),
    setStoreVisible: (on) => visible.push(on),
  };
  return { deps, reqs, draft, visible };
}

describe("advanced fields", () => {
  it.each([
    [undefined, "daily"],
    ["0 2 * * *", "daily"],
    ["0 2 * * 0", "weekly"],
    ["0 3 * * *", "custom"],
    ["", "custom"],
  ] as const)("cron %j is %s", (v, want) => expect(cronChoice(v)).toBe(want));

  it.each([
    ["7", "7"],
    ["abc", "5"],
    ["", "5"],
    ["0", "1"],
    ["-3", "1"],
    ["250", "100"],
  ])("max backups %j → %s", (v, want) => expect(clampMaxBackups(v)).toBe(want));
});

describe("hub connection", () => {
  it("loading: address and switch from the backend's env; True counts as on; absent leaves the switch", async () => {
    for (const [env, visible] of [
      [{ HUB_ENABLED: "True", HUB_API_URL: "https://hub.local/api" }, [true]],
      [{ HUB_ENABLED: "no" }, [false]],
      [{}, []],
    ] as const) {
      const h = hub({ reachable: true, env });
      const r = await loadHubSettings(h.deps);
      expect(h.visible).toEqual(visible);
      expect(r.url).toBe((env as { HUB_API_URL?: string }).HUB_API_URL);
      expect(h.reqs).toEqual([`GET ${BASE}/api/config/env`]);
    }
    const down = hub({ reachable: false });
    expect(await loadHubSettings(down.deps)).toEqual({});
    expect(down.reqs).toEqual([]);
    expect(await loadHubSettings(hub({ reachable: true, fail: true }).deps)).toEqual({});
  });

  it("switch: backend gets HUB_ENABLED when reachable, else the draft; the stores follow either way", async () => {
    const up = hub({ reachable: true, fail: true });
    await setHubEnabled(up.deps, true);
    expect(up.reqs).toEqual([`POST ${BASE}/api/config/env {"entries":{"HUB_ENABLED":"true"}}`]);
    expect(up.visible).toEqual([true]);
    expect(up.draft).toEqual({});

    const down = hub({ reachable: false });
    await setHubEnabled(down.deps, false);
    expect(down.reqs).toEqual([]);
    expect(down.draft).toEqual({ HUB_ENABLED: "false" });
    expect(down.visible).toEqual([false]);
  });

  it("save address: empty uses the default; a failed post throws; offline goes to the draft", async () => {
    const up = hub({ reachable: true });
    expect(await saveHubUrl(up.deps, "  ")).toBe(DEFAULT_HUB_API_URL);
    expect(up.reqs).toEqual([`POST ${BASE}/api/config/env {"entries":{"HUB_API_URL":"${DEFAULT_HUB_API_URL}"}}`]);
    await expect(saveHubUrl(hub({ reachable: true, status: 500 }).deps, "https://x")).rejects.toThrow("HTTP 500");
    const down = hub({ reachable: false });
    await saveHubUrl(down.deps, " https://hub.local/api ");
    expect(down.draft).toEqual({ HUB_API_URL: "https://hub.local/api" });
  });

  it.each([
    ["", `${DEFAULT_HUB_API_URL}/health`],
    ["   ", `${DEFAULT_HUB_API_URL}/health`],
    [" https://hub.local/api/ ", "https://hub.local/api/health"],
  ])("test with the address %j asks %s (empty: the default address, as save uses it)", async (typed, url) => {
    const h = hub({ reachable: true });
    expect(await testHub(h.deps, typed)).toBe(true);
    expect(h.reqs).toEqual([`GET ${url}`]);
  });

  it("test: GET {address}/health without the trailing slash", async () => {
    const ok = hub({ reachable: true });
    expect(await testHub(ok.deps, "https://hub.local/api//")).toBe(true);
    expect(ok.reqs).toEqual(["GET https://hub.local/api/health"]);
    expect(await testHub(hub({ reachable: true, status: 503 }).deps, "https://hub.local")).toBe(false);
    expect(await testHub(hub({ reachable: true, fail: true }).deps, "https://hub.local")).toBe(false);
  });
});

describe("hub and web access texts", () => {
  it.each([
    ["advanced.hubSaved", "平台地址已保存"],
    ["advanced.hubOk", "连接成功"],
    ["advanced.hubFail", "无法连接平台（离线或地址错误）"],
    ["advanced.apiHostConfirm", "开启外部访问后，任何能访问此 IP 的设备都可以看到 Web 登录页面。请确保：\n\n1. 已设置强密码（下方「Web 访问密码」区域）\n2. 了解防火墙和网络安全风险\n\n确定要开启吗？"],
  ] as const)("%s comes from both tables", (key, zh) => {
    expect(translate("zh", key)).toBe(zh);
    const en = translate("en", key);
    expect(en).not.toBe(zh);
    expect(en).not.toBe(key);
    expect(en.length).toBeGreaterThan(5);
  });
});
