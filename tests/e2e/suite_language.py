"""The interface in English: the program started with LANGUAGE=en shows the
status panel, every configuration step and the maintenance cards without
Chinese text (user data aside); dialogs close with Esc; a failed start shows
its whole log tail in the error panel. With a running service and a user's
data (a stored conversation with a thinking chain, command notes,
organisations, endpoints with their health), neither language shows texts of
the other."""
import os
import sys
import time

import realdata
from harness import CHOOSE_LANGUAGE, Program, Runner, check, parse_args, wait_until

# Chinese characters and the full-width punctuation that comes with them.
CJK_LINES = r"""
  const root = document.querySelector(arguments[0]);
  if (!root) return null;
  const re = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;
  return root.innerText.split('\n').filter((l) => re.test(l));
"""

STEPS = ["llm", "im", "tools", "agent", "advanced"]

# Every sidebar view, then every configuration step.
ROUTES = ["chat", "im", "skills", "mcp", "scheduler", "memory", "status", "token-stats", "dashboard", "org-editor",
          "agent-manager", "agent-store", "skill-store"] + [f"config/{s}" for s in STEPS]

# English texts once left in the Chinese page.
LEFTOVERS = [r"\bSkip this step\b", r"\bcontext used\b", r"\bpriority\b", r"\bmax tokens\b", r"\bcontext window\b",
             r"\btimeout \(s\)", r"(^|\n)\s*(text|thinking|vision|video|tools)\s*(\n|$)", r"\b\d+ endpoints?\b",
             r"\bjust now\b", r"\bContext compressed\b", r"\bPlan mode (on|off)\b", r"\bThinking mode\b", r"\bSwitched to\b",
             r"\bCould not read\b", r"\bNo skills installed\b"]

# The non-empty lines of an element's text.
TEXT_LINES = r"""
  const root = document.querySelector(arguments[0]);
  return root ? root.innerText.split('\n').map((l) => l.trim()).filter(Boolean) : null;
"""

# The lines of an element's text that match one of the patterns.
MATCHING_LINES = r"""
  const [sel, patterns] = arguments;
  const root = document.querySelector(sel);
  if (!root) return null;
  const res = patterns.map((p) => new RegExp(p, 'i'));
  const text = root.innerText;
  return res.filter((re) => re.test(text)).map((re) => re.source + ' in ' + JSON.stringify(text.match(re)[0]));
"""

# Real key presses (WebDriver actions), so Enter on a button clicks it as it does for a user.
KEYS = {"Enter": "\ue007", "Escape": "\ue00c", "ArrowDown": "\ue015", "ArrowUp": "\ue013", "Tab": "\ue004"}

READY = r"""
  const c = document.querySelector('.content');
  return !!c && c.innerText.trim().length > 0 && !document.querySelector('.content .spinner:only-child');
"""

# The web view takes its language list from the locale, where a C locale hides
# LANGUAGE: an English locale as well.
ENGLISH = {"LC_ALL": "en_US.UTF-8", "LANG": "en_US.UTF-8", "LC_MESSAGES": "en_US.UTF-8"}

# A long start failure: many lines of output before the backend exits.
FAIL_LINES = [f"fake start-up line {i:03d} ........................................" for i in range(80)]


def cjk_lines(app, selector):
    got = app.execute(CJK_LINES, selector)
    check(got is not None, f"{selector} is not shown")
    return got


def ensure_english(app):
    """The page in English: detected at start, else switched through the top bar."""
    if app.execute("return document.documentElement.lang") != "en":
        wait_until(lambda: app.execute(CHOOSE_LANGUAGE, "English"), what="the language menu to switch with")
    wait_until(lambda: app.execute("return document.documentElement.lang") == "en", what="the English page")


def press(app, *names):
    acts = []
    for n in names:
        acts += [{"type": "keyDown", "value": KEYS[n]}, {"type": "keyUp", "value": KEYS[n]}]
    app.session.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": acts}]})
    time.sleep(0.3)


def focus_menu(app, label):
    """Focuses the top bar's menu button whose text starts with label (a regex); true when found."""
    return app.execute(r"""
      const b = [...document.querySelectorAll('.topbar .menu > button')].find((x) => new RegExp(arguments[0]).test(x.innerText.trim()));
      if (!b) return false;
      b.focus();
      return document.activeElement === b;
    """, label)


def open_route(app, route):
    app.navigate(f"#/{route}")
    wait_until(lambda: app.execute(READY), timeout=30, what=f"#/{route} drawn")
    if route.startswith("config/"):
        step = route.split("/")[1]
        wait_until(lambda: app.execute(
            "const v = document.querySelector('.cfg-view'); return v && v.dataset.step === arguments[0];", step),
            what=f"the {step} step")
    time.sleep(0.8)


def english_views(opts, runner):
    with Program(opts, workspace=True, backend=False, lang="en", env=ENGLISH) as app:
        def detects_english():
            got = app.execute("return {langs: navigator.languages, lang: document.documentElement.lang};")
            check(got["langs"] and got["langs"][0].lower().startswith("en"), f"navigator.languages: {got}")
            check(got["lang"] == "en", f"page language: {got}")

        def menu_switches_language():
            wait_until(lambda: app.execute(CHOOSE_LANGUAGE, "中文"), what="the language menu")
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

        def every_view():
            ensure_english(app)
            faults = []
            for route in ROUTES:
                open_route(app, route)
                bad = cjk_lines(app, ".content")
                if bad:
                    faults.append(f"{route}: {bad}")
            check(faults == [], "Chinese in English views:\n" + "\n".join(faults))

        runner.case("the page detects English from the browser languages", detects_english)
        runner.case("the top bar's language menu switches the running page", menu_switches_language)
        runner.case("the status panel shows no Chinese", status_panel)
        runner.case("every configuration step shows no Chinese", config_steps)
        runner.case("the maintenance cards show no Chinese", maintenance_cards)
        runner.case("a dialog closes with Esc and gives the focus back", dialog_closes_with_esc)
        runner.case("every sidebar view and configuration step shows no Chinese", every_view)


def chinese_views(opts, runner):
    with Program(opts, workspace=True, backend=True, knobs={"multi_agent": True}) as app:
        def page_sees_backend():
            app.wait_backend()
            wait_until(lambda: app.execute(
                "const e = document.querySelector('[data-view=status]'); if (!e) return false; e.click(); return true;"),
                timeout=60, what="the sidebar")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-view=agent_manager]')"), timeout=60,
                       what="multi-agent entries in the sidebar")

        def no_leftovers():
            page_sees_backend()
            check(app.execute("return document.documentElement.lang") == "zh-CN", "the page is not in Chinese")
            faults = []
            for route in ROUTES:
                open_route(app, route)
                bad = app.execute(MATCHING_LINES, ".content", LEFTOVERS)
                if bad:
                    faults.append(f"{route}: {bad}")
            bad = app.execute(MATCHING_LINES, ".topbar", LEFTOVERS)
            if bad:
                faults.append(f"top bar: {bad}")
            check(faults == [], "English in Chinese views:\n" + "\n".join(faults))

        def endpoint_dialog_in_chinese():
            open_route(app, "config/llm")
            wait_until(lambda: app.execute(r"""
              const b = [...document.querySelectorAll('.cfg-view button')].find((x) => x.innerText.includes('添加端点'));
              if (!b) return false;
              b.click();
              return true;
            """), what="the add-endpoint button")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-testid=llm-submit]')"), what="the endpoint dialog")
            app.execute("document.querySelectorAll('[role=dialog] details').forEach((d) => { d.open = true; });")
            time.sleep(0.3)
            bad = app.execute(MATCHING_LINES, "[role=dialog]", LEFTOVERS)
            check(bad == [], f"English in the endpoint dialog: {bad}")
            text = app.text("[role=dialog]")
            for label in ("优先级", "最大输出 Token", "思考", "图像", "视频"):
                check(label in text, f"{label!r} missing from the endpoint dialog")
            press(app, "Escape")
            wait_until(lambda: app.execute("return !document.querySelector('[data-testid=llm-submit]')"), what="the dialog to close")

        def language_menu_by_keyboard():
            check(focus_menu(app, "^语言"), "no language menu button")
            press(app, "ArrowDown")
            got = app.execute("return document.activeElement && document.activeElement.innerText.trim()")
            check(got == "中文", f"the menu did not open on the current language: {got!r}")
            press(app, "ArrowDown", "Enter")
            wait_until(lambda: app.execute("return document.documentElement.lang") == "en", what="English chosen with Enter")
            check(app.execute("""const a = document.activeElement;
              return !!a && !!a.parentElement && a.parentElement.classList.contains('menu') && a.innerText.trim().startsWith('Language');"""),
                  "the focus did not go back to the language button")
            check(not app.execute("return !!document.querySelector('.menu-pop')"), "the menu stayed open")
            press(app, "Enter", "ArrowUp", "Enter")
            wait_until(lambda: app.execute("return document.documentElement.lang") == "zh-CN", what="Chinese chosen again")

        def menus_close_with_esc():
            for label in ("^主题", "^(默认工作区|default)"):
                check(focus_menu(app, label), f"no menu button {label}")
                press(app, "Enter")
                check(app.execute("return !!document.activeElement && document.activeElement.classList.contains('menu-item')"),
                      f"the {label} menu did not take the focus")
                press(app, "Escape")
                check(not app.execute("return !!document.querySelector('.menu-pop')"), f"the {label} menu stayed open")
                check(app.execute("""const a = document.activeElement;
                  return !!a && !!a.parentElement && a.parentElement.classList.contains('menu');"""),
                      f"the focus did not go back to the {label} button")

        def new_agent_returns_focus():
            open_route(app, "agent-manager")
            wait_until(lambda: app.execute("const b = document.querySelector('#am-create'); if (!b) return false; b.focus(); return true;"),
                       what="the new-agent button")
            press(app, "Enter")
            wait_until(lambda: app.execute("const d = document.querySelector('#am-editor'); return !!d && d.contains(document.activeElement);"),
                       what="the agent dialog with the focus inside")
            check(app.execute("return document.querySelectorAll('#am-editor .am-icons [tabindex=\"0\"]').length") == 1,
                  "the icon picker is not one tab stop")
            press(app, "Escape")
            wait_until(lambda: app.execute("return !document.querySelector('#am-editor')"), what="the agent dialog to close")
            check(app.execute("return document.activeElement && document.activeElement.id") == "am-create",
                  "the focus did not go back to the new-agent button")

        runner.case("every view and configuration step in Chinese shows no English leftovers", no_leftovers)
        runner.case("the endpoint dialog's advanced and capability labels are Chinese", endpoint_dialog_in_chinese)
        runner.case("the language menu works from the keyboard", language_menu_by_keyboard)
        runner.case("the theme and workspace menus close with Esc back to their button", menus_close_with_esc)
        runner.case("closing the new-agent dialog gives the focus back to its button", new_agent_returns_focus)


def with_service(opts, runner, lang, word):
    """A running service and a user's data: every view, the stored conversation with its
    thinking chain opened, and two command notes, in one language."""
    env = ENGLISH if lang == "en" else None
    with Program(opts, workspace=True, backend=True, knobs=realdata.knobs(lang), files=realdata.FILES,
                 lang=lang, env=env) as app:
        def chat_with_notes():
            app.navigate("#/chat")
            wait_until(lambda: app.execute("return !!document.querySelector('.chat-conv-time')"), timeout=60,
                       what="the stored conversation in the list")
            wait_until(lambda: app.execute(
                "const b = document.querySelector('.chain-summary'); if (!b) return false; b.click(); return true;"),
                timeout=30, what="the stored answer's thinking chain")
            wait_until(lambda: app.execute("return !!document.querySelector('.chain-compressed')"),
                       what="the context compression in the chain")
            for command in ("/plan", "/thinking"):
                wait_until(lambda: app.execute(
                    "return !!document.querySelector('[data-testid=chat-send]:not([disabled])')"), timeout=40,
                    what="the send button")
                notes = app.execute("return document.querySelectorAll('[data-role=system]').length")
                check(app.execute(r"""
                  const ta = document.querySelector('[data-testid=chat-input]');
                  if (!ta) return false;
                  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(ta, arguments[0]);
                  ta.dispatchEvent(new Event('input', {bubbles: true}));
                  return true;""", command), "no composer input")
                app.click("[data-testid=chat-send]")
                wait_until(lambda: app.execute(
                    "return document.querySelectorAll('[data-role=system]').length") > notes,
                    what=f"the note of {command}")

        def other_language_absent():
            app.wait_backend()
            realdata.seed_orgs(lang)
            wait_until(lambda: app.execute("return !!document.querySelector('[data-view=dashboard]')"), timeout=60,
                       what="multi-agent entries in the sidebar")
            if not app.execute("return document.documentElement.lang").startswith(lang):
                wait_until(lambda: app.execute(CHOOSE_LANGUAGE, word), what="the language menu")
                wait_until(lambda: app.execute("return document.documentElement.lang").startswith(lang),
                           what=f"the {lang} page")
                app.execute("document.body.click()")
            data = realdata.backend_texts()
            faults = []

            def look(where):
                for sel in (".content", ".topbar", ".sidebar"):
                    if lang == "en":
                        bad = realdata.foreign_lines(app.execute(TEXT_LINES, sel) or [], data)
                    else:
                        bad = app.execute(MATCHING_LINES, sel, LEFTOVERS) or []
                    if bad:
                        faults.append(f"{where} {sel}: {bad}")
                        app.screenshot(f"language-{lang}-{where.replace('/', '-')}")

            chat_with_notes()
            look("chat")
            for route in ROUTES[1:]:
                open_route(app, route)
                if route == "status":
                    wait_until(lambda: app.execute("return !!document.querySelector('#service-pid')"), timeout=60,
                               what="the running service on the status panel")
                look(route)
            check(faults == [], f"texts of the other language ({lang}):\n" + "\n".join(faults))

        runner.case(f"with a running service and a user's data, no text of the other language shows ({lang})",
                    other_language_absent)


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
            # The launch's own start fails (at once, or, on a loaded machine, after its 500 ms
            # check with a server that is gone by the time the page asks) and holds the start
            # lock until it ends. When the page saw it under way, it watches it about 60 s more
            # and says it failed; when the launch's start had already ended, the page shows no
            # watch at all. Either way, start by hand only once the launch's start has ended and
            # the page watches nothing.
            def launch_start_over():
                toasts = app.execute("return [...document.querySelectorAll('.toast')].map((t) => t.className + ' ' + t.innerText)") or []
                if any("automatically failed" in t for t in toasts):
                    return True
                if any("toast-loading" in t for t in toasts):
                    return False
                starting = app.invoke("is_backend_auto_starting")
                return starting["ok"] and starting["value"] is False
            wait_until(launch_start_over, timeout=180, what="the end of the launch's own start")
            app.execute("document.querySelectorAll('.error-panel [aria-label=Close]').forEach((b) => b.click());")
            # The start calls a server that is gone 500 ms after its spawn an early exit, with
            # the log tail. On a loaded machine the fake's interpreter may not even have ended
            # by then: the start is under way, and the page says it failed once the server does
            # not answer. That start is tried again, as a user would.
            def panel_or_late_failure():
                return app.execute("""
                  const p = document.querySelector('.error-panel');
                  if (!p) {
                    const late = [...document.querySelectorAll('.toast')].some(
                      (t) => t.innerText.includes('The service failed to start'));
                    return late ? {late: true} : null;
                  }
                  const pre = p.querySelector('.error-panel-text');
                  return {text: pre.textContent, scrolls: pre.scrollHeight > pre.clientHeight,
                          buttons: [...p.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') || b.innerText.trim()),
                          height: p.getBoundingClientRect().height, window: window.innerHeight};
                """)
            for attempt in range(3):
                app.execute("document.querySelectorAll('.toast [aria-label=Close]').forEach((b) => b.click());")
                app.click("#service-start")
                panel = wait_until(panel_or_late_failure, timeout=150, what="the error panel")
                if not panel.get("late"):
                    break
            check(not panel.get("late"), "three starts in a row outlived the start's early-exit check")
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
    chinese_views(opts, runner)
    with_service(opts, runner, "en", "English")
    with_service(opts, runner, "zh", "中文")
    start_failure(opts, runner)
    return runner.finish("suite_language")


if __name__ == "__main__":
    sys.exit(main())
