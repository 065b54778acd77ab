import { describe, expect, it } from "vitest";
import type { DownloadEvent } from "../../platform/updater";
import { Store, initialServiceState, type EndpointHealth, type EndpointSummary } from "../../service/store";
import { RELEASE_DISMISSED_KEY, UpdateFlow } from "../../service/updates";
import { cleanLine, filterLines, highlight, lineLevel, nearBottom, splitLog } from "./logTail";
import { endpointCell, endpointDot, imRows, processAlert, serviceBadge, skillsCard } from "./panelTexts";

describe("log tail", () => {
  it("classifies lines by whole words", () => {
    const table: Array<[string, string]> = [
      ["2025-01-01 10:00:00,123 ERROR brivok.api - boom", "ERROR"],
      ["CRITICAL: disk", "ERROR"],
      ["fatal lower case is info", "INFO"],
      ["ERRORS is not a level word", "INFO"],
      ["a WARNING here", "WARN"],
      ["WARN x", "WARN"],
      ["DEBUG y", "DEBUG"],
      ["ERROR and DEBUG", "ERROR"],
      ["WARN and DEBUG", "WARN"],
      ["plain", "INFO"],
    ];
    for (const [line, level] of table) expect(lineLevel(line), line).toBe(level);
  });

  it("drops colour sequences and carriage returns, trims and filters", () => {
    expect(cleanLine("\x1b[31;1mERROR\x1b[0m x\r")).toBe("ERROR x");
    expect(cleanLine("\x1b[?25hshow")).toBe("show");
    const lines = splitLog("\n  INFO a\r\nERROR b\nDEBUG c\n\n");
    expect(lines.map((l) => l.level)).toEqual(["INFO", "ERROR", "DEBUG"]);
    expect(splitLog("   \n")).toEqual([]);
    const shown = { ERROR: true, WARN: true, INFO: false, DEBUG: false };
    expect(filterLines(lines, shown).map((l) => l.text)).toEqual(["ERROR b"]);
  });

  it("highlights the timestamp, level, module and tag, and keeps the whole text", () => {
    const line = "2025-03-04 05:06:07.890 INFO brivok.core.server - [startup] <b>ready</b> [x]";
    const segs = highlight(line);
    expect(segs.map((s) => s.text).join("")).toBe(line);
    expect(segs.filter((s) => s.kind !== "text")).toEqual([
      { kind: "time", text: "2025-03-04 05:06:07.890" },
      { kind: "level", text: "INFO" },
      { kind: "module", text: "brivok.core.server" },
      { kind: "tag", text: "[startup]" },
    ]);
    expect(highlight("no marks")).toEqual([{ kind: "text", text: "no marks" }]);
  });

  it("follows within 30 px of the bottom", () => {
    expect(nearBottom(970, 1300, 300)).toBe(true);
    expect(nearBottom(969, 1300, 300)).toBe(false);
  });
});

const row = (over: Partial<EndpointSummary> = {}): EndpointSummary => ({
  name: "a",
  provider: "",
  apiType: "",
  baseUrl: "",
  model: "",
  keyEnv: "K",
  keyPresent: true,
  enabled: true,
  ...over,
});
const health = (over: Partial<EndpointHealth>): EndpointHealth => ({
  status: "healthy",
  latencyMs: null,
  error: null,
  errorCategory: null,
  consecutiveFailures: 0,
  cooldownRemaining: 0,
  isExtendedCooldown: false,
  lastCheckedAt: null,
  ...over,
});

describe("endpoint rows", () => {
  const long = "connection refused by upstream server at port 443";
  const table: Array<[string, EndpointSummary, EndpointHealth | undefined, string, string, string | undefined]> = [
    ["healthy with latency", row(), health({ latencyMs: 120 }), "healthy", "120ms", undefined],
    ["healthy without latency", row(), health({}), "healthy", "OK", undefined],
    ["degraded", row(), health({ status: "degraded", error: "slow" }), "degraded", "slow", "slow"],
    ["long error is cut at 30", row(), health({ status: "unhealthy", error: long }), "unhealthy", long.slice(0, 30) + "…", long],
    ["no entry, key present", row(), undefined, "unknown", "—", undefined],
    ["no entry, key missing", row({ keyPresent: false }), undefined, "unhealthy", "Key 缺失", undefined],
  ];
  for (const [name, r, h, dot, cell, copy] of table) {
    it(name, () => {
      expect(endpointDot(r, h)).toBe(dot);
      expect(endpointCell(r, h)).toEqual(copy ? { text: cell, copy } : { text: cell });
    });
  }
});

describe("IM rows", () => {
  it("derive configured, dot and label from the env draft and the health map", () => {
    const env = {
      TELEGRAM_ENABLED: "TRUE",
      TELEGRAM_BOT_TOKEN: "t",
      FEISHU_ENABLED: "true",
      FEISHU_APP_ID: "id",
      DINGTALK_ENABLED: "false",
      ONEBOT_ENABLED: "true",
    };
    const im = { dingtalk: { status: "online", error: null, lastCheckedAt: null }, qqbot: { status: "error", error: "x", lastCheckedAt: null } };
    const pick = (running: boolean) =>
      Object.fromEntries(imRows(env, im, running).map((r) => [r.key, `${r.configured ? "on" : "off"}/${r.dot}/${r.label}`]));
    expect(pick(false)).toEqual({
      telegram: "on/unknown/已配置",
      feishu: "on/degraded/Key 缺失",
      wework: "off/disabled/未启用",
      wework_ws: "off/disabled/未启用",
      dingtalk: "on/healthy/在线",
      onebot: "on/unknown/已配置",
      qqbot: "on/unhealthy/离线",
      wechat: "off/disabled/未启用",
    });
    expect(pick(true).feishu).toBe("on/unknown/—");
    expect(imRows({}, {}, false).map((r) => r.name)).toEqual(["Telegram", "飞书", "企业微信", "企业微信(WS)", "钉钉", "OneBot", "QQ 机器人", "微信"]);
  });
});

describe("cards and badges", () => {
  it("process alert only with two or more processes", () => {
    expect(processAlert([])).toBeNull();
    expect(processAlert([{ pid: 1, cmd: "" }])).toBeNull();
    expect(processAlert([{ pid: 10, cmd: "" }, { pid: 11, cmd: "" }])).toBe("检测到 2 个 Brivok 进程正在运行 (PID 10, PID 11)");
  });

  it("skills card", () => {
    expect(skillsCard(null, "unknown")).toEqual({ kind: "connecting" });
    expect(skillsCard(null, "running")).toEqual({ kind: "unreadable" });
    expect(skillsCard(null, "stopped")).toEqual({ kind: "stopped" });
    expect(skillsCard({ count: 2, systemCount: 1, externalCount: 1 }, "stopped").kind).toBe("summary");
  });

  it("service badge", () => {
    const on = { running: true, pid: 1, pidFile: "" };
    const off = { running: false, pid: null, pidFile: "" };
    expect(serviceBadge(null, "alive")).toEqual({ text: "正在启动服务...", tone: "warn" });
    expect(serviceBadge(on, "degraded")).toEqual({ text: "后端无响应", tone: "warn" });
    expect(serviceBadge(on, "suspect").tone).toBe("warn");
    expect(serviceBadge(on, "dead").tone).toBe("ok");
    expect(serviceBadge(off, "dead").tone).toBe("off");
    // While this page starts or stops the service the badge says so, whatever the last status was.
    expect(serviceBadge(off, "dead", "starting")).toEqual({ text: "启动中...", tone: "warn" });
    expect(serviceBadge(on, "alive", "stopping")).toEqual({ text: "停止中...", tone: "warn" });
  });
});

describe("update flow", () => {
  function flow(opts: { version?: string | null; dismissed?: string; fail?: string; relaunchFails?: boolean; events?: DownloadEvent[] }) {
    const store = new Store(initialServiceState());
    const mem = new Map<string, string>();
    if (opts.dismissed) mem.set(RELEASE_DISMISSED_KEY, opts.dismissed);
    const percents: Array<number | undefined> = [];
    store.subscribe(() => {
      const p = store.get().updateProgress;
      if (p.status === "downloading") percents.push(p.percent);
    });
    const f = new UpdateFlow(store, {
      checkForUpdate: async () =>
        opts.version
          ? {
              version: opts.version,
              downloadAndInstall: async (on) => {
                for (const e of opts.events ?? []) on?.(e);
                if (opts.fail) throw opts.fail;
              },
            }
          : null,
      relaunch: async () => {
        if (opts.relaunchFails) throw new Error("no");
      },
      storage: { getItem: (k) => mem.get(k) ?? null, setItem: (k, v) => void mem.set(k, v) },
    });
    return { store, f, mem, percents };
  }

  it("dismissing hides the banner for that version only", async () => {
    const a = flow({ version: "2.0.0" });
    await a.f.checkForAppUpdate("1.0.0");
    expect(a.store.get().newRelease).toEqual({ latest: "2.0.0", current: "1.0.0" });
    a.f.dismiss();
    expect(a.mem.get(RELEASE_DISMISSED_KEY)).toBe("2.0.0");
    const same = flow({ version: "2.0.0", dismissed: "2.0.0" });
    await same.f.checkForAppUpdate("1.0.0");
    expect(same.store.get().newRelease).toBeNull();
    const newer = flow({ version: "2.1.0", dismissed: "2.0.0" });
    await newer.f.checkForAppUpdate("1.0.0");
    expect(newer.store.get().newRelease?.latest).toBe("2.1.0");
  });

  it("no check before the version is known or with updates switched off; null setting still checks", async () => {
    const a = flow({ version: "2.0.0" });
    await a.f.checkForAppUpdate("0.0.0");
    expect(a.store.get().newRelease).toBeNull();
    a.store.set({ autoUpdateEnabled: false });
    await a.f.checkForAppUpdate("1.0.0");
    expect(a.store.get().newRelease).toBeNull();
    a.store.set({ autoUpdateEnabled: null });
    await a.f.checkForAppUpdate("1.0.0");
    expect(a.store.get().newRelease).not.toBeNull();
    a.f.autoUpdateSwitchedOff();
    expect(a.store.get()).toMatchObject({ newRelease: null, updateAvailable: null, updateProgress: { status: "idle" } });
  });

  it("progress follows the updater's events, failure offers retry, relaunch failure asks for a manual restart", async () => {
    const ok = flow({
      version: "2.0.0",
      events: [
        { event: "Started", data: { contentLength: 400 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 201 } },
        { event: "Finished" },
      ],
    });
    await ok.f.checkForAppUpdate("1.0.0");
    await ok.f.doDownloadAndInstall();
    expect(ok.percents).toEqual([0, 0, 25, 75]);
    expect(ok.store.get().updateProgress.status).toBe("done");

    const unknownTotal = flow({ version: "2.0.0", events: [{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 5 } }] });
    await unknownTotal.f.checkForAppUpdate("1.0.0");
    await unknownTotal.f.doDownloadAndInstall();
    expect(unknownTotal.percents).toEqual([0, 0, 0]);

    const bad = flow({ version: "2.0.0", fail: "signature invalid", relaunchFails: true });
    await bad.f.checkForAppUpdate("1.0.0");
    await bad.f.doDownloadAndInstall();
    expect(bad.store.get().updateProgress).toMatchObject({ status: "error", error: "signature invalid" });
    bad.f.retry();
    expect(bad.store.get().updateProgress.status).toBe("idle");
    await bad.f.doRelaunchAfterUpdate();
    expect(bad.store.get().updateProgress).toMatchObject({ status: "error", error: "请手动重启应用以完成更新" });
  });
});
