"""Layout in the real window with a user's data (long endpoint and model names
with health results, IM channels, a stored conversation, organisations): every
view and configuration step at 800, 1100 and 1920 px, in Chinese and in English,
stays inside the window and inside its cards (tests/e2e/layout_checks.js lists
what counts as a fault); at 1100 px the top bar keeps to one row; at 1920 px the
status panel's cards fill one row.

E2E_SHOTS=1 keeps a picture of every view at every width in the artifacts."""
import os
import sys
import time

import realdata
from harness import CHOOSE_LANGUAGE, Program, Runner, check, parse_args, wait_until

ROUTES = ["chat", "im", "skills", "mcp", "scheduler", "memory", "status", "token-stats", "dashboard",
          "org-editor", "agent-manager", "agent-store", "skill-store",
          "config/llm", "config/im", "config/tools", "config/agent", "config/advanced"]
WIDTHS = (800, 1100, 1920)

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout_checks.js"), encoding="utf-8") as f:
    LAYOUT_CHECKS = f.read()

# The top bar in one row: every item's top within a few pixels of the first one's.
TOPBAR_ROWS = r"""
  const items = [...document.querySelectorAll('.topbar-left > *, .topbar-right > *')].filter((e) => e.getBoundingClientRect().width > 0);
  const tops = items.map((e) => Math.round(e.getBoundingClientRect().top));
  return {oneRow: tops.every((t) => Math.abs(t - tops[0]) < 12),
          items: items.map((e) => `${e.innerText.trim()}:${Math.round(e.getBoundingClientRect().width)}@${Math.round(e.getBoundingClientRect().top)}`)};
"""

# A view is drawn once the content area holds more than a spinner.
READY = r"""
  const c = document.querySelector('.content');
  return !!c && c.innerText.trim().length > 0 && !document.querySelector('.content .spinner:only-child');
"""

# What each view needs before it shows its data.
LOADED = {
    "chat": "return !!document.querySelector('.chat-conv-time') && !!document.querySelector('.chain-summary, .chain')",
    "status": "return document.querySelectorAll('#endpoints-card .st-ep').length === 4 && "
              "!!document.querySelector('#endpoints-card .st-copyable')",
    "org-editor": "return document.querySelectorAll('.org-list li').length >= 2",
    "token-stats": "return !!document.querySelector('.ts-table td')",
}

# Views whose data a busy machine may not bring in time (each request has its own short limit):
# asked again, as a user would with the view's refresh button.
RETRY = {
    "token-stats": "const b = document.querySelector('#ts-refresh'); if (b && !b.disabled) b.click();",
}

# The layout settles: the same sizes twice in a row.
SIZES = r"""
  const c = document.querySelector('.content');
  return c ? [c.scrollWidth, c.scrollHeight, document.documentElement.scrollWidth].join(',') : '';
"""

# The status panel's cards at a wide window: [left, top, right] of each, and the right edge of the service card.
STATUS_CARDS = r"""
  const box = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.right)]; };
  return {cards: ['#endpoints-card', '#im-card', '#skills-card'].map(box), right: box('#service-card')[2]};
"""

# The web view takes its language list from the locale: an English one for the English run.
ENGLISH = {"LC_ALL": "en_US.UTF-8", "LANG": "en_US.UTF-8", "LC_MESSAGES": "en_US.UTF-8"}


def run(opts, runner, lang, word):
    env = ENGLISH if lang == "en" else None
    with Program(opts, workspace=True, backend=True, knobs=realdata.knobs(lang), files=realdata.FILES,
                 lang=lang, env=env) as app:
        shots = bool(os.environ.get("E2E_SHOTS"))

        def page_sees_backend():
            app.wait_backend()
            realdata.seed_orgs(lang)
            wait_until(lambda: app.execute(
                "const e = document.querySelector('[data-view=status]'); if (!e) return false; e.click(); return true;"),
                timeout=60, what="the sidebar")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-view=dashboard]')"), timeout=60,
                       what="multi-agent entries in the sidebar")
            if not app.execute("return document.documentElement.lang").startswith(lang):
                wait_until(lambda: app.execute(CHOOSE_LANGUAGE, word), what="the language menu")
                wait_until(lambda: app.execute("return document.documentElement.lang").startswith(lang),
                           what=f"the {lang} page")
                app.execute("document.body.click()")
            # The endpoints' health, as "check all" brings it.
            wait_until(lambda: app.execute("return !!document.querySelector('#service-pid')"), timeout=60,
                       what="the running service on the status panel")
            wait_until(lambda: app.execute("return document.querySelectorAll('#endpoints-card .st-ep').length === 4"),
                       timeout=30, what="the endpoint rows")
            app.execute("document.querySelector('#endpoints-card .st-row button').click()")
            wait_until(lambda: app.execute(LOADED["status"]), timeout=30, what="the endpoints' health")

        def resize(width):
            app.session.cmd("POST", "/window/rect", {"width": width, "height": 760})
            wait_until(lambda: abs(app.execute("return window.innerWidth") - width) <= 40, timeout=10,
                       what=f"a window {width} px wide")

        def settle():
            last = None
            for _ in range(20):
                time.sleep(0.25)
                now = app.execute(SIZES)
                if now == last:
                    return
                last = now

        def faults_of(route, width):
            app.navigate(f"#/{route}")
            wait_until(lambda: app.execute(READY), timeout=30, what=f"#/{route} drawn")
            if route in LOADED:
                for attempt in range(3):
                    try:
                        wait_until(lambda: app.execute(LOADED[route]), timeout=30, what=f"#/{route} with its data")
                        break
                    except AssertionError:
                        if route not in RETRY or attempt == 2:
                            app.screenshot(f"layout-{lang}-{width}-{route.replace('/', '-')}-no-data")
                            raise
                        app.execute(RETRY[route])
            app.execute("const c = document.querySelector('.content'); if (c) c.scrollTop = 0;")
            settle()
            got = app.execute(LAYOUT_CHECKS)
            if got or shots:
                app.screenshot(f"layout-{lang}-{width}-{route.replace('/', '-')}")
            return [f"{route} at {width} px: {g}" for g in got]

        def fits():
            page_sees_backend()
            faults = []
            for width in WIDTHS:
                resize(width)
                for route in ROUTES:
                    faults += faults_of(route, width)
                if width == 1100:
                    rows = app.execute(TOPBAR_ROWS)
                    if not rows["oneRow"]:
                        faults.append(f"the top bar wraps at 1100 px: {rows['items']}")
                        app.screenshot(f"layout-{lang}-1100-topbar")
                if width == 1920:
                    app.navigate("#/status")
                    wait_until(lambda: app.execute(LOADED["status"]), timeout=30, what="the status panel")
                    got = app.execute(STATUS_CARDS)
                    cards = got["cards"]
                    if len({top for _, top, _ in cards}) != 1 or abs(cards[-1][2] - got["right"]) > 2:
                        faults.append(f"the status cards do not fill the row at 1920 px: {got}")
            resize(1100)
            check(faults == [], "layout faults:\n" + "\n".join(faults))

        runner.case(f"every view with real data fits its cards and the window at 800, 1100 and 1920 px ({lang})", fits)


def main():
    opts = parse_args()
    runner = Runner()
    run(opts, runner, "zh", "中文")
    run(opts, runner, "en", "English")
    return runner.finish("suite_layout")


if __name__ == "__main__":
    sys.exit(main())
