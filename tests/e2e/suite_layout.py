"""Layout in the real window: every view and configuration step at 800 px and
1920 px, in Chinese and in English, fits the window's width (no sideways
scrolling of the document or of the content area); at the default 1100 px the
top bar keeps to one row."""
import sys
import time

from harness import CHOOSE_LANGUAGE, Program, Runner, check, parse_args, wait_until

ROUTES = ["chat", "im", "skills", "mcp", "scheduler", "memory", "status", "token-stats", "dashboard",
          "org-editor", "agent-manager", "agent-store", "skill-store",
          "config/llm", "config/im", "config/tools", "config/agent", "config/advanced"]

# Widths of the document and the scrolling areas, and the widest elements sticking out.
MEASURE = r"""
  const out = {window: window.innerWidth, areas: {}, wide: []};
  const areas = {document: document.documentElement, main: document.querySelector('.main'),
                 content: document.querySelector('.content'), topbar: document.querySelector('.topbar')};
  for (const [k, e] of Object.entries(areas)) if (e) out.areas[k] = [e.scrollWidth, e.clientWidth];
  const content = document.querySelector('.content');
  const right = content ? content.getBoundingClientRect().right : window.innerWidth;
  for (const e of document.querySelectorAll('.content *, .modal *, .topbar *')) {
    const r = e.getBoundingClientRect();
    if (r.width && r.right > right + 1 && getComputedStyle(e).position !== 'fixed') {
      out.wide.push(`${e.tagName.toLowerCase()}.${[...e.classList].join('.')} ${Math.round(r.right)}`);
    }
  }
  out.wide = out.wide.slice(0, 6);
  return out;
"""

# The top bar in one row: every item's top within a few pixels of the first one's.
TOPBAR_ROWS = r"""
  const items = [...document.querySelectorAll('.topbar-left > *, .topbar-right > *')].filter((e) => e.getBoundingClientRect().width > 0);
  const tops = items.map((e) => Math.round(e.getBoundingClientRect().top));
  return {oneRow: tops.every((t) => Math.abs(t - tops[0]) < 12),
          items: items.map((e) => `${e.innerText.trim()}:${Math.round(e.getBoundingClientRect().width)}@${Math.round(e.getBoundingClientRect().top)}`)};
"""

# A view is drawn once the content area holds more than a spinner for a moment.
READY = r"""
  const c = document.querySelector('.content');
  return !!c && c.innerText.trim().length > 0 && !document.querySelector('.content .spinner:only-child');
"""


# The web view takes its language list from the locale: an English one for the English run.
ENGLISH = {"LC_ALL": "en_US.UTF-8", "LANG": "en_US.UTF-8", "LC_MESSAGES": "en_US.UTF-8"}


def run(opts, runner, lang, word):
    env = ENGLISH if lang == "en" else None
    with Program(opts, workspace=True, backend=True, knobs={"multi_agent": True}, lang=lang, env=env) as app:
        def page_sees_backend():
            app.wait_backend()
            wait_until(lambda: app.execute(
                "const e = document.querySelector('[data-view=status]'); if (!e) return false; e.click(); return true;"),
                timeout=60, what="the sidebar")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-view=dashboard]')"), timeout=60,
                       what="multi-agent entries in the sidebar")

        def resize(width):
            app.session.cmd("POST", "/window/rect", {"width": width, "height": 760})
            wait_until(lambda: abs(app.execute("return window.innerWidth") - width) <= 40, timeout=10,
                       what=f"a window {width} px wide")

        def overflow(route):
            app.navigate(f"#/{route}")
            wait_until(lambda: app.execute(READY), timeout=30, what=f"#/{route} drawn")
            time.sleep(0.8)
            got = app.execute(MEASURE)
            bad = {k: v for k, v in got["areas"].items() if v[0] > v[1]}
            if bad or got["wide"]:
                return f"{route} at {got['window']} px: {bad} {got['wide']}"
            return None

        def fits():
            page_sees_backend()
            if not app.execute("return document.documentElement.lang").startswith(lang):
                wait_until(lambda: app.execute(CHOOSE_LANGUAGE, word), what="the language menu")
                wait_until(lambda: app.execute("return document.documentElement.lang").startswith(lang),
                           what=f"the {lang} page")
                app.execute("document.body.click()")
            faults = []
            for width in (800, 1920):
                resize(width)
                for route in ROUTES:
                    fault = overflow(route)
                    if fault:
                        faults.append(fault)
                        app.screenshot(f"layout-{lang}-{width}-{route.replace('/', '-')}")
            resize(1100)
            for route in ("status", "chat"):
                fault = overflow(route)
                if fault:
                    faults.append(fault)
            rows = app.execute(TOPBAR_ROWS)
            if not rows["oneRow"]:
                faults.append(f"the top bar wraps at 1100 px: {rows['items']}")
                app.screenshot(f"layout-{lang}-1100-topbar")
            check(faults == [], "views wider than the window:\n" + "\n".join(faults))

        runner.case(f"every view fits 800 and 1920 px, the top bar one row at 1100 px ({lang})", fits)


def main():
    opts = parse_args()
    runner = Runner()
    run(opts, runner, "zh", "中文")
    run(opts, runner, "en", "English")
    return runner.finish("suite_layout")


if __name__ == "__main__":
    sys.exit(main())
