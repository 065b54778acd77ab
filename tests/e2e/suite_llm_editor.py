"""The LLM endpoint editor in the real window with the service stopped: its
saves go through the program's workspace file commands into the workspace's
data/llm_endpoints.json and .env. A second key for the same provider and
model becomes a second endpoint with its own key variable; a rename onto a
taken name is refused and the file keeps both endpoints; its error toast leaves
the top bar's buttons free."""
import json
import os
import sys
import time

from harness import Program, Runner, check, parse_args, wait_until

# The top bar's buttons that a toast covers.
TOAST_OVER_TOPBAR = r"""
  const toasts = [...document.querySelectorAll('.toast')].map((t) => t.getBoundingClientRect());
  return [...document.querySelectorAll('.topbar button')].filter((b) => {
    const r = b.getBoundingClientRect();
    return r.width > 0 && toasts.some((t) => t.left < r.right && r.left < t.right && t.top < r.bottom && r.top < t.bottom);
  }).map((b) => b.innerText.trim() || b.getAttribute('aria-label') || b.className);
"""

SET_VALUE = """
const [sel, value] = arguments;
const el = document.querySelector(sel);
if (!el) return false;
const proto = el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
return true;
"""

CLICK_TEXT = """
const [sel, text] = arguments;
const el = [...document.querySelectorAll(sel)].find((e) => e.innerText.trim() === text);
if (!el) return false;
el.click();
return true;
"""

TAKEN = "已有名为「openai-gpt-4o」的端点，请换一个名称"


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=False) as app:
        ws = app.workspace_dir()
        endpoints_path = os.path.join(ws, "data", "llm_endpoints.json")

        def set_value(sel, value):
            def settled():
                check(app.execute(SET_VALUE, sel, value), f"no field at {sel}")
                time.sleep(0.2)
                return app.execute("return document.querySelector(arguments[0]).value;", sel) == value
            wait_until(settled, timeout=10, what=f"{sel} to keep its value")

        def click_text(sel, text):
            wait_until(lambda: app.execute(CLICK_TEXT, sel, text), timeout=20, what=f"{sel} with {text!r}")

        def dialog_open():
            return app.execute("return !!document.querySelector('[data-testid=llm-submit]');")

        def saved_endpoints():
            try:
                with open(endpoints_path, encoding="utf-8") as f:
                    return json.load(f).get("endpoints", [])
            except (OSError, ValueError):
                return []

        def env_lines():
            with open(os.path.join(ws, ".env"), encoding="utf-8") as f:
                return [line.strip() for line in f if line.strip() and not line.startswith("#")]

        def add(key):
            click_text(".llm-head button", "+ 添加端点")
            wait_until(dialog_open, timeout=30, what="the add dialog")
            set_value("[data-testid=llm-api-key]", key)
            set_value("[data-testid=llm-model]", "gpt-4o")
            app.click("[data-testid=llm-submit]")
            wait_until(lambda: not dialog_open(), timeout=30, what="the dialog to close after saving")

        def two_adds_two_keys():
            app.navigate("#/config/llm")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-testid=llm-step]');"), timeout=45,
                       what="the LLM step")
            add("sk-first-key")
            wait_until(lambda: len(saved_endpoints()) == 1, timeout=20, what="the first endpoint in the file")
            add("sk-second-key")
            wait_until(lambda: len(saved_endpoints()) == 2, timeout=20, what="the second endpoint in the file")
            got = [(e["name"], e["api_key_env"]) for e in saved_endpoints()]
            check(got == [("openai-gpt-4o", "OPENAI_API_KEY"), ("openai-gpt-4o-2", "OPENAI_API_KEY_2")], f"endpoints {got}")
            lines = env_lines()
            check("OPENAI_API_KEY=sk-first-key" in lines and "OPENAI_API_KEY_2=sk-second-key" in lines, f".env {lines}")
            check("sk-" not in open(endpoints_path, encoding="utf-8").read(), "no key in the endpoint file")
            wait_until(lambda: app.execute("return document.querySelectorAll('.llm-row').length;") == 2, timeout=20,
                       what="both rows listed")

        def rename_onto_taken_name():
            before = open(endpoints_path, encoding="utf-8").read()
            wait_until(lambda: app.execute(
                "const b = [...document.querySelectorAll('.llm-row[data-name=\"openai-gpt-4o-2\"] button')]"
                ".find((x) => x.textContent.trim() === '编辑');"
                " if (!b) return false; b.click(); return true;"), timeout=20, what="the edit button")
            wait_until(dialog_open, timeout=30, what="the edit dialog")
            set_value("[data-testid=llm-name]", "openai-gpt-4o")
            app.click("[data-testid=llm-submit]")
            wait_until(lambda: TAKEN in (app.text(".toasts") or ""), timeout=20, what="the refusal")
            covered = app.execute(TOAST_OVER_TOPBAR)
            if covered:
                app.screenshot("llm_editor_toast_over_topbar")
            check(covered == [], f"the error toast covers the top bar's buttons: {covered}")
            check(dialog_open(), "the dialog stays open")
            check(open(endpoints_path, encoding="utf-8").read() == before, "the file is unchanged")
            click_text("[role=dialog] button", "取消")
            check(len(env_lines()) >= 2 and "OPENAI_API_KEY_2=sk-second-key" in env_lines(), "the keys stay")

        runner.case("two adds of the same provider and model leave two endpoints and two keys in .env", two_adds_two_keys)
        runner.case("a rename onto another endpoint's name is refused and changes nothing", rename_onto_taken_name)
        if runner.failed:
            app.screenshot("llm-editor")
    return runner.finish("suite_llm_editor")


if __name__ == "__main__":
    sys.exit(main())
