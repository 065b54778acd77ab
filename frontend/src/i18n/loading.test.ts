import { afterEach, describe, expect, it, vi } from "vitest";
import { detectLanguage } from "./detect";
import { tablePickerScript } from "./tablePicker";

type I18n = typeof import("./index");
const g = globalThis as { __BRIVOK_TEXTS__?: unknown };

/** A fresh text module for a browser with these languages, no table loaded yet. */
async function freshI18n(languages: string[], offered?: unknown): Promise<I18n> {
  vi.resetModules();
  g.__BRIVOK_TEXTS__ = offered;
  vi.stubGlobal("navigator", { languages, language: languages[0] });
  return import("./index");
}

afterEach(() => {
  vi.unstubAllGlobals();
  delete g.__BRIVOK_TEXTS__;
});

describe("text tables load per language", () => {
  it("loads only the detected language first; choosing the other loads it, then the texts change", async () => {
    const i18n = await freshI18n(["zh-CN"]);
    await i18n.languageReady;
    expect([i18n.hasLanguage("zh"), i18n.hasLanguage("en")]).toEqual([true, false]);
    expect(i18n.t("topbar.refresh")).toBe("刷新");

    const switching = i18n.setLanguage("en");
    // Until the English table is there, the page stays Chinese (no key texts on screen).
    expect(i18n.getLanguage()).toBe("zh");
    expect(i18n.t("topbar.refresh")).toBe("刷新");
    await switching;
    expect(i18n.getLanguage()).toBe("en");
    expect(i18n.t("topbar.refresh")).toBe("Refresh");

    // Back to Chinese: the table is there, the switch is immediate.
    void i18n.setLanguage("zh");
    expect(i18n.t("topbar.refresh")).toBe("刷新");
  });

  it("of quick successive choices the last one wins", async () => {
    const i18n = await freshI18n(["zh-CN"]);
    await i18n.languageReady;
    const toEn = i18n.setLanguage("en");
    await i18n.setLanguage("zh"); // chosen while English still loads
    await toEn;
    expect(i18n.getLanguage()).toBe("zh");
    expect(i18n.t("topbar.refresh")).toBe("刷新");
  });

  it("takes a table the host page already ran, at once and without loading", async () => {
    const offered = { en: { base: { topbar: { refresh: "Reload now" } }, groups: { "./groups/x.ts": { a: "A" } } } };
    const i18n = await freshI18n(["en-GB"], offered);
    expect(i18n.languageReadyNow()).toBe(true);
    expect(i18n.t("topbar.refresh")).toBe("Reload now");
    expect(i18n.translate("en", "x.a")).toBe("A");
    expect(i18n.hasLanguage("zh")).toBe(false);
  });

  it("without a table from the host page the boot waits for the load", async () => {
    const i18n = await freshI18n(["en-US"]);
    expect(i18n.languageReadyNow()).toBe(false);
    await i18n.languageReady;
    expect(i18n.languageReadyNow()).toBe(true);
    expect(i18n.t("topbar.refresh")).toBe("Refresh");
  });
});

describe("the host page's table picker", () => {
  const files = { zh: "/assets/table-zh-1.js", en: "/assets/table-en-2.js" };
  const cases: Array<[string[], string | undefined]> = [
    [["en-GB", "zh-CN"], undefined],
    [["zh-TW"], undefined],
    [["fr-FR", "de"], undefined],
    [["de-DE", "en-US"], undefined],
    [[], "en-US"],
    [[], undefined],
  ];
  it.each(cases)("languages %j (language %s) start the table the page will choose", (languages, language) => {
    const written: string[] = [];
    const fakeDocument = { write: (html: string) => written.push(html) };
    new Function("navigator", "document", tablePickerScript(files))({ languages, language }, fakeDocument);
    const want = detectLanguage(languages.length ? languages : language ? [language] : []);
    expect(written).toEqual([`<script type="module" crossorigin src="${files[want]}"></script>`]);
  });
});
