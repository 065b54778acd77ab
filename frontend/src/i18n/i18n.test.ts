import { describe, expect, it } from "vitest";
import { detectLanguage, interpolate, translate } from "./index";
import { en } from "./en";
import { zh } from "./zh";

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

  it("every English key exists in the Chinese table", () => {
    const walk = (a: Record<string, unknown>, b: Record<string, unknown>, path: string) => {
      for (const [k, v] of Object.entries(a)) {
        expect(b, `${path}${k}`).toHaveProperty(k);
        if (typeof v === "object") walk(v as Record<string, unknown>, b[k] as Record<string, unknown>, `${path}${k}.`);
      }
    };
    walk(en as Record<string, unknown>, zh as Record<string, unknown>, "");
  });
});

describe("text groups", () => {
  it("finds the group files without a central list", () => {
    expect(translate("zh", "views.serviceDown")).toBe("后端服务未启动，请启动后再进行使用");
    expect(translate("en", "views.notAvailable")).toBe("This view is not available yet");
  });
});
