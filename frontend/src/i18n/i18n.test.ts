import { describe, expect, it } from "vitest";
import { allTables, detectLanguage, interpolate, setLanguage, t, translate, valueText } from "./index";
import { typeLabel as botType } from "../views/im/bots";
import { typeLabel as memoryType } from "../views/memory/memory";

describe("language detection", () => {
  const cases: Array<[string[] | undefined, string]> = [
    [["fr-FR", "fr"], "zh"],
    [["en-GB"], "en"],
    [["en"], "en"],
    [["zh-CN", "en-US"], "zh"],
    [["de-DE", "en-US"], "en"],
    [["ja"], "zh"],
    [[], "zh"],
    [undefined, "zh"],
  ];
  it.each(cases)("%j -> %s", (langs, want) => expect(detectLanguage(langs)).toBe(want));
});

describe("lookup and fallback", () => {
  it("uses the language's text, then Chinese, then the default, then the key", () => {
    expect(translate("en", "topbar.refresh")).toBe("Refresh");
    expect(translate("zh", "topbar.refresh")).toBe("刷新");
    expect(translate("en", "no.such.key", undefined, "默认")).toBe("默认");
    expect(translate("zh", "no.such.key")).toBe("no.such.key");
    expect(translate("en", "topbar")).toBe("topbar"); // a group is not a text
  });

  it("inserts placeholders without escaping", () => {
    expect(translate("zh", "topbar.endpoints", { count: 3 })).toBe("3 端点");
    expect(interpolate("{{label}} 已启用", { label: "<b>Token</b>" })).toBe("<b>Token</b> 已启用");
    expect(interpolate("{{missing}} x", {})).toBe("{{missing}} x");
  });

  it("English counts take the singular for one", () => {
    const cases: Array<[string, Record<string, number>, string]> = [
      ["topbar.endpoints", { count: 1 }, "1 endpoint"],
      ["topbar.endpoints", { count: 0 }, "0 endpoints"],
      ["topbar.endpoints", { count: 2 }, "2 endpoints"],
      ["mcp.toolCount", { count: 1 }, "1 tool"],
      ["scheduler.runCount", { count: 1 }, "Ran 1 time"],
      ["status.processAlert", { count: 1 }, "1 Brivok process is running"],
      ["status.processAlert", { count: 3 }, "3 Brivok processes are running"],
      ["identity.changes", { added: 1, removed: 2 }, "This change: 1 line added, 2 lines removed"],
    ];
    for (const [key, params, want] of cases) expect(translate("en", key, params)).toBe(want);
    expect(translate("zh", "topbar.endpoints", { count: 1 })).toBe("1 端点");
    expect(interpolate("{{n|one|other}}", {})).toBe("{{n|one|other}}");
  });

  it("quoted product texts are verbatim", () => {
    const want: Array<[string, string]> = [
      ["common.confirmTitle", "确认操作"],
      ["common.serviceNotRunning", "后端服务未启动，请启动后再进行使用"],
      ["topbar.noLanIp", "无法获取外网 IP，请用 ipconfig 或 ifconfig 查看"],
      ["web.preview", "预览模式 — 连接服务器后可使用完整功能"],
      ["connect.failed", "无法连接到服务，请检查地址和服务是否运行"],
      ["connect.disconnected", "已断开服务连接"],
      ["common.disabledIm", "此模块已禁用，请在「配置 → IM 通道」中启用"],
    ];
    for (const [k, v] of want) expect(translate("zh", k)).toBe(v);
  });

});

type Tree = { [k: string]: string | Tree | undefined };

/** Every "group.key" leaf of a table with its text. */
function leaves(tree: Tree, prefix = ""): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [k, v] of Object.entries(tree)) {
    if (v && typeof v === "object") for (const [kk, vv] of leaves(v, `${prefix}${k}.`)) out.set(kk, vv);
    else out.set(`${prefix}${k}`, v);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

describe("the two tables", () => {
  const { zh, en } = allTables() as Required<ReturnType<typeof allTables>>;
  const zhLeaves = leaves(zh);
  const enLeaves = leaves(en);

  it("have the same keys, every text a non-empty string with the same placeholders", () => {
    expect([...enLeaves.keys()].sort()).toEqual([...zhLeaves.keys()].sort());
    const bad: string[] = [];
    for (const [key, zt] of zhLeaves) {
      const et = enLeaves.get(key);
      if (typeof zt !== "string" || !zt || typeof et !== "string" || !et) bad.push(`${key}: empty or not text`);
      else if (placeholders(zt).join() !== placeholders(et).join()) bad.push(`${key}: placeholders differ`);
    }
    expect(bad).toEqual([]);
  });

  it("the English table shows no Chinese characters", () => {
    // Proper names of Chinese language settings aside, English texts are English.
    const cjk = [...enLeaves].filter(([, v]) => typeof v === "string" && /[\u4e00-\u9fff]/.test(v)).map(([k]) => k);
    expect(cjk).toEqual([]);
  });

  it("names the shells of this system only", () => {
    const windows = [...zhLeaves, ...enLeaves]
      .filter(([, v]) => typeof v === "string" && /\bCMD\b|PowerShell/.test(v))
      .map(([k]) => k);
    expect(windows).toEqual([]);
  });

  it("the Chinese table has no English leftovers", () => {
    // Names, brands and protocol words stay as they are; the Part's English mode labels of the chat too.
    const kept = new Set(["Brivok", "MCP", "Agent Store", "Skill Store", "Beta", "Loading...", "Plan", "Auto", "Think", "NoThink",
      "iteration {{n}}", "on / off / auto", "low / medium / high", "Telegram", "OneBot", "QQ(OneBot)", "IM Bot", "Agent", "URL",
      "PID {{pid}}", "Token", "Iter #{{n}}", "{{done}}/{{total}}", "💬 **{{from}}** → **{{to}}** {{kind}}"]);
    const english = [...zhLeaves].filter(([, v]) => typeof v === "string" && !/[\u3000-\u9fff\uff00-\uffef]/.test(v)
      && /[a-z]{3,}/i.test(v) && !kept.has(v)).map(([k, v]) => `${k}: ${v}`);
    expect(english).toEqual([]);
    const named: Array<[string, Record<string, string>?]> = [
      ["chat.skip"], ["chat.contextUsed", { pct: "1", used: "2", limit: "3" }], ["llm.priority"], ["llm.maxTokens"], ["llm.rpm"],
      ["llm.caps.text"], ["llm.caps.thinking"], ["llm.caps.vision"], ["llm.caps.video"], ["llm.caps.tools"],
    ];
    for (const [k, p] of named) expect(translate("zh", k, p)).toMatch(/[\u4e00-\u9fff]/);
  });

  it("quoted product texts are used verbatim in Chinese", () => {
    const quoted: Array<[string, string]> = [
      ["views.serviceDown", "后端服务未启动，请启动后再进行使用"],
      ["topbar.noLanIp", "无法获取外网 IP，请用 ipconfig 或 ifconfig 查看"],
      ["web.preview", "预览模式 — 连接服务器后可使用完整功能"],
      ["connect.failed", "无法连接到服务，请检查地址和服务是否运行"],
      ["connect.disconnected", "已断开服务连接"],
      ["common.disabledIm", "此模块已禁用，请在「配置 → IM 通道」中启用"],
      ["config.steps.tools", "工具与技能"],
      ["config.steps.agent", "灵魂与意志"],
      ["status.badgeStarting", "正在启动服务..."],
      ["status.badgeDegraded", "后端无响应"],
      ["status.downTitle", "后端服务未启动"],
      ["status.downText", "聊天、IM 通道、技能等功能需要后端服务运行。点击右侧按钮启动服务。"],
      ["status.degradedHint2", "若进程心跳持续超时（约 60 秒），系统将自动清理卡死进程并更新状态。"],
      ["status.noEndpoints", "未配置端点，请先在配置中添加"],
      ["status.connecting", "正在连接后端服务…"],
      ["status.keyMissing", "Key 缺失"],
      ["control.needsService", "需要先启动或连接服务才能进行检测"],
      ["status.processAlert", "检测到 {{count}} 个 Brivok 进程正在运行"],
      ["version.mismatchTitle", "版本不一致"],
      ["version.mismatchText", "后端服务版本 {{backend}} 与桌面终端版本 {{desktop}} 不一致，可能导致功能异常。"],
      ["version.released", "Brivok {{latest}} 已发布（当前 {{current}}）"],
      ["version.relaunchFailed", "请手动重启应用以完成更新"],
      ["config.overlay.notRunning", "服务未运行，配置已保存（下次启动时生效）"],
      ["config.overlay.hint", "保存配置后重启服务使其生效"],
      ["config.restartFailed", "重启失败，请手动重启服务: {{error}}"],
      ["config.im.chainPushHelp", "开启后可在 IM 中查看 AI 思考过程与工具调用"],
      ["maint.migrateConfirm", "确认将数据从\n{{from}}\n迁移到\n{{to}}\n？\n\n迁移完成后原路径数据将被自动清理。迁移过程中请勿关闭应用。"],
      ["maint.migrateFailed", "迁移失败：{{error}}\n配置未更改，数据安全。"],
      ["maint.resetPrompt", "请输入 RESET 确认此操作："],
      ["maint.cliDesc", "管理终端命令注册，注册后可在终端（bash、zsh 等 shell）中直接使用 bv 或 brivok 命令。"],
      ["maint.cliRegisterFailed", "✗ 注册失败: {{error}}"],
    ];
    const wrong = quoted.filter(([k, v]) => zhLeaves.get(k) !== v).map(([k]) => k);
    expect(wrong).toEqual([]);
  });

  it("a misspelt key does not type-check and shows the key", () => {
    // @ts-expect-error "status.nosuch" is not a text key
    expect(t("status.nosuch")).toBe("status.nosuch");
  });
});

describe("text groups", () => {
  it("finds the group files without a central list", () => {
    expect(translate("zh", "views.serviceDown")).toBe("后端服务未启动，请启动后再进行使用");
    expect(translate("en", "views.notAvailable")).toBe("This view is not available yet");
  });
});

describe("a value a server sent shows as its text, itself or \"-\", never as a key", () => {
  const cases: Array<[string, (v: unknown) => string, unknown, string]> = [
    ["memory type", memoryType, "fact", "事实"],
    ["memory type", memoryType, undefined, "-"],
    ["memory type", memoryType, null, "-"],
    ["memory type", memoryType, "", "-"],
    ["memory type", memoryType, "dream", "dream"],
    ["memory type", memoryType, "constructor", "constructor"],
    ["memory type", memoryType, "fact.x", "fact.x"],
    ["memory type", memoryType, 3, "3"],
    ["bot type", botType as (v: unknown) => string, "telegram", "Telegram"],
    ["bot type", botType as (v: unknown) => string, undefined, "-"],
    ["bot type", botType as (v: unknown) => string, "matrix", "matrix"],
    ["bot type", botType as (v: unknown) => string, "toString", "toString"],
    ["scheduler status", (v) => valueText("scheduler.status", v), "pending", "等待中"],
    ["scheduler status", (v) => valueText("scheduler.status", v), undefined, "-"],
    ["organisation status", (v) => valueText("org.status", v), "hibernating", "hibernating"],
    ["project task status", (v) => valueText("org.projects.statuses", v), " ", "-"],
  ];
  it.each(cases)("%s %j", async (_what, label, value, want) => {
    await setLanguage("zh");
    expect(label(value)).toBe(want);
  });
});
