"""The page's start in the real window: the host page starts the text table of
the detected language before the main script (its inline script passes the
security policy), only that table is loaded at start, and the root's first
screen comes with the texts of that language; the other table arrives when the
language is switched (suite_language switches through the menu)."""
import sys

from harness import Program, Runner, check, parse_args, wait_until

TABLES = r"""
  const scripts = [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src'));
  return {
    scripts,
    offered: Object.keys(window.__BRIVOK_TEXTS__ || {}).sort(),
    lang: document.documentElement.lang,
  };
"""

ENGLISH = {"LC_ALL": "en_US.UTF-8", "LANG": "en_US.UTF-8", "LC_MESSAGES": "en_US.UTF-8"}


def started_tables(app, want):
    wait_until(lambda: app.execute("return !!document.querySelector('.sidebar .nav-item.active');"),
               what="the shell after the first screen")
    got = app.execute(TABLES)
    table = [s for s in got["scripts"] if "/table-" in s]
    main = [s for s in got["scripts"] if "/index-" in s]
    check(len(table) == 1 and f"/table-{want}-" in table[0], f"the host page's table script: {got}")
    check(main and got["scripts"].index(table[0]) < got["scripts"].index(main[0]),
          f"the table is started before the main script: {got}")
    check(got["offered"] == [want], f"tables loaded at start: {got}")


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=False) as app:
        def chinese_start():
            started_tables(app, "zh")
            check("状态面板" in app.text(".sidebar"), "the sidebar is not in Chinese")

        runner.case("a Chinese start loads only the Chinese table, started by the host page", chinese_start)
    with Program(opts, workspace=True, backend=False, lang="en", env=ENGLISH) as app:
        def english_start():
            started_tables(app, "en")
            check(app.execute("return document.documentElement.lang") == "en", "the page is not English")
            check("Status" in app.text(".sidebar"), "the sidebar is not in English")

        runner.case("an English start loads only the English table", english_start)
    return runner.finish("suite_startup")


if __name__ == "__main__":
    sys.exit(main())
