"""The interface in English: the program started with LANGUAGE=en shows the
status panel, every configuration step and the maintenance cards without
Chinese text (user data aside); dialogs close with Esc; a failed start shows
its whole log tail in the error panel."""
import os
import sys

from harness import Program, Runner, check, parse_args, wait_until

# Chinese characters and the full-width punctuation that comes with them.
CJK_LINES = r"""
  const root = document.querySelector(arguments[0]);
  if (!root) return null;
  const re = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;
  return root.innerText.split('\n').filter((l) => re.test(l));
"""

STEPS = ["llm", "im", "tools", "agent", "advanced"]

# The web view takes its language list from the locale, where a C locale hides
# LANGUAGE: an English locale as well.
ENGLISH = {"LC_ALL": "en_US.UTF-8", "LANG": "en_US.UTF-8", "LC_MESSAGES": "en_US.UTF-8"}

# The top bar's language menu, as a user switches the running page.
CHOOSE_ENGLISH = r"""
  const find = () => [...document.querySelectorAll('.topbar-right .menu-item')].find((b) => b.innerText.includes('English'));
  let item = find();
  if (!item) {
    const menu = [...document.querySelectorAll('.topbar-right .menu > button')]
      .find((b) => /^(语言|Language)/.test(b.innerText.trim()));
    if (!menu) return false;
    menu.click();
    item = find();
  }
  if (!item) return false;
  item.click();
  return true;
"""

# A long start failure: many lines of output before the backend exits.
FAIL_LINES = [f"fake start-up line {i:03d} ........................................" for i in range(80)]


def cjk_lines(app, selector):
    got = app.execute(CJK_LINES, selector)
    check(got is not None, f"{selector} is not shown")
    return got


def ensure_english(app):
    """The page in English: detected at start, else switched through the top bar."""
    if app.execute("return document.documentElement.lang") != "en":
        wait_until(lambda: app.execute(CHOOSE_ENGLISH), what="the language menu to switch with")
    wait_until(lambda: app.execute("return document.documentElement.lang") == "en", what="the English page")


def english_views(opts, runner):
    with Program(opts, workspace=True, backend=False, lang="en", env=ENGLISH) as app:
        def detects_english():
            got = app.execute("return {langs: navigator.languages, lang: document.documentElement.lang};")
            check(got["langs"] and got["langs"][0].lower().startswith("en"), f"navigator.languages: {got}")
            check(got["lang"] == "en", f"page language: {got}")

        def menu_switches_language():
            wait_until(lambda: app.execute(CHOOSE_ENGLISH.replace("English", "中文")), what="the language menu")
            wait_until(lambda: app.execute("return document.documentElement.lang") == "zh-CN", what="the Chinese page")
            check(cjk_lines(app, ".topbar"), "the Chinese page shows no Chinese")
            ensure_english(app)

        def status_panel():
            ensure_english(app)
            app.navigate("#/status")
            wait_until(lambda: app.execute("return !!document.querySelector('#service-badge[data-running]');"),
                       what="the status panel with a known service state")
            bad = cjk_lines(app, ".status-view")
            check(bad == [], f"Chinese on the status panel: {bad}")
            check("Backend service" in app.text(".status-view"), "the status panel is not in English")

        def config_steps():
            for step in STEPS:
                app.navigate(f"#/config/{step}")
                wait_until(lambda: app.execute(
                    "const v = document.querySelector('.cfg-view'); return v && v.dataset.step === arguments[0];", step),
                    what=f"the {step} step")
                if step == "advanced":
                    wait_until(lambda: app.text("#maint-current-root") not in (None, "—"), what="the data root")
                if step == "tools":
                    wait_until(lambda: app.execute("return !!document.querySelector('#cli-card')"), what="the CLI card")
                bad = cjk_lines(app, ".cfg-view")
                check(bad == [], f"Chinese on the {step} step: {bad}")

        def maintenance_cards():
            app.navigate("#/config/advanced")
            wait_until(lambda: app.execute("return !!document.querySelector('.maint')"), what="the maintenance cards")
            bad = cjk_lines(app, ".maint")
            check(bad == [], f"Chinese on the maintenance cards: {bad}")
            text = app.text(".maint")
            for label in ("Workspace backup", "Data directory", "Factory reset"):
                check(label in text, f"{label!r} missing from the maintenance cards")

        def dialog_closes_with_esc():
            app.navigate("#/config/advanced")
            wait_until(lambda: app.execute("return !!document.querySelector('.maint .btn.danger')"), what="the reset button")
            # A real click focuses the button; the script's click does not.
            app.execute("const b = document.querySelector('.maint .btn.danger'); b.focus(); b.click();")
            focused = wait_until(lambda: app.execute(
                "const d = document.querySelector('#reset-dialog'); return d && d.contains(document.activeElement);"),
                what="the reset dialog with the focus inside")
            check(focused, "focus did not move into the dialog")
            app.execute("""
              document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
            """)
            wait_until(lambda: app.execute("return !document.querySelector('#reset-dialog')"), what="the dialog to close")
            check(app.execute("return document.activeElement && document.activeElement.classList.contains('danger')"),
                  "focus did not return to the reset button")

        runner.case("the page detects English from the browser languages", detects_english)
        runner.case("the top bar's language menu switches the running page", menu_switches_language)
        runner.case("the status panel shows no Chinese", status_panel)
        runner.case("every configuration step shows no Chinese", config_steps)
        runner.case("the maintenance cards show no Chinese", maintenance_cards)
        runner.case("a dialog closes with Esc and gives the focus back", dialog_closes_with_esc)


def start_failure(opts, runner):
    knobs = {"exit_immediately": True, "exit_code": 3, "output": "\n".join(FAIL_LINES) + "\n"}
    with Program(opts, workspace=True, backend=True, knobs=knobs, lang="en", env=ENGLISH) as app:
        def whole_tail_in_panel():
            ensure_english(app)
            # The page starts the venv it finds under the default root (get_platform_info), the
            # launch the one under BRIVOK_ROOT: the same fake venv at both places.
            default_root = os.path.join(app.home, ".brivok")
            os.makedirs(default_root, exist_ok=True)
            if not os.path.exists(os.path.join(default_root, "venv")):
                os.symlink(os.path.join(app.root, "venv"), os.path.join(default_root, "venv"))
            app.navigate("#/status")
            wait_until(lambda: app.execute("return !!document.querySelector('#service-start')"), timeout=60,
                       what="the start button")
            app.execute("document.querySelectorAll('.error-panel [aria-label=Close]').forEach((b) => b.click());")
            app.click("#service-start")
            panel = wait_until(lambda: app.execute("""
              const p = document.querySelector('.error-panel');
              if (!p) return null;
              const pre = p.querySelector('.error-panel-text');
              return {text: pre.textContent, scrolls: pre.scrollHeight > pre.clientHeight,
                      buttons: [...p.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') || b.innerText.trim()),
                      height: p.getBoundingClientRect().height, window: window.innerHeight};
            """), timeout=60, what="the error panel")
            text = panel["text"]
            check("--- log tail ---" in text, f"no log tail in the panel: {text[:300]!r}")
            for line in (FAIL_LINES[0], FAIL_LINES[-1], "fake backend: exiting at once as asked"):
                check(line in text, f"{line!r} missing from the panel")
            log = os.path.join(app.workspace_dir(), "logs", "brivok-serve.log")
            with open(log, encoding="utf-8") as f:
                last = [l for l in f.read().splitlines() if l.strip()][-1]
            check(last in text, f"the log's last line {last!r} is not in the panel")
            check(panel["scrolls"], "the long text does not scroll inside the panel")
            check(panel["height"] <= panel["window"], f"the panel is taller than the window: {panel}")
            for b in ("Open log", "Copy", "Close"):
                check(b in panel["buttons"], f"{b!r} missing from the panel: {panel['buttons']}")
            check(not app.execute("return [...document.querySelectorAll('.toast')].some((t) => t.innerText.includes('log tail'))"),
                  "the start failure also went to a toast")

        def panel_dismisses():
            app.click(".error-panel [aria-label=Close]")
            wait_until(lambda: app.execute("return !document.querySelector('.error-panel')"), what="the panel to close")

        runner.case("a start failure shows its whole log tail in the error panel", whole_tail_in_panel)
        runner.case("the error panel is dismissed", panel_dismisses)


def main():
    opts = parse_args()
    runner = Runner()
    english_views(opts, runner)
    start_failure(opts, runner)
    return runner.finish("suite_language")


if __name__ == "__main__":
    sys.exit(main())
