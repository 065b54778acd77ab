"""The page's connection layer in the real window: the docs view may frame the
backend's loopback origin, and an unsaved .env edit survives a status refresh."""
import os
import sys
import time

from harness import Program, Runner, check, parse_args, wait_until

SET_VALUE = """
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);
  el.dispatchEvent(new Event('input', {bubbles: true}));
  return true;
"""
VALUE = "const el = document.querySelector(arguments[0]); return el ? el.value : null;"
CLICK_REFRESH = """
  const b = [...document.querySelectorAll('.topbar button')].find((x) => /^(刷新|Refresh)$/.test(x.textContent.trim()));
  if (!b) return false;
  b.click();
  return true;
"""


def docs_frame(opts, runner):
    with Program(opts, workspace=True, backend=True) as app:
        def frames_backend_docs():
            app.wait_backend()
            wait_until(lambda: app.execute("return !!document.querySelector('.topbar');"), what="the shell")
            app.navigate("#/docs")
            wait_until(lambda: any(r.get("path") in ("/user-docs/", "/user-docs") for r in app.requests()),
                       timeout=30, what="the docs frame to load /user-docs/ from the backend")
            src = app.execute("const f = document.querySelector('iframe.docs-frame'); return f ? f.src : null;")
            check(src == "http://127.0.0.1:18901/user-docs/", f"frame source: {src}")

        runner.case("the docs view frames the backend's loopback origin", frames_backend_docs)


def draft_survives_refresh(opts, runner):
    with Program(opts, workspace=True, backend=False) as app:
        env_path = os.path.join(app.workspace_dir(), ".env")

        def edit_kept():
            with open(env_path, "a", encoding="utf-8") as f:
                f.write("MCP_TIMEOUT=30\nTOOL_MAX_PARALLEL=1\n")
            app.navigate("#/config/tools")
            timeout_field = 'input[data-key="MCP_TIMEOUT"]'
            parallel_field = 'input[data-key="TOOL_MAX_PARALLEL"]'
            wait_until(lambda: app.execute(VALUE, parallel_field) == "1", timeout=30, what="the tools step with the .env values")
            check(app.execute(SET_VALUE, timeout_field, "77"), "the MCP time-out field")
            # Another change of the file on disk: the refresh must bring it in and keep the edit.
            with open(env_path, "a", encoding="utf-8") as f:
                f.write("TOOL_MAX_PARALLEL=5\n")
            check(app.execute(CLICK_REFRESH), "the top bar's refresh button")
            wait_until(lambda: app.execute(VALUE, parallel_field) == "5", timeout=30, what="the refreshed .env value")
            time.sleep(0.5)
            got = app.execute(VALUE, timeout_field)
            check(got == "77", f"the unsaved edit after the refresh: {got!r}")

        runner.case("an unsaved .env edit survives a status refresh", edit_kept)


def main():
    opts = parse_args()
    runner = Runner()
    docs_frame(opts, runner)
    draft_survives_refresh(opts, runner)
    return runner.finish("suite_web_client")


if __name__ == "__main__":
    sys.exit(main())
