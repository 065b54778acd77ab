"""Client views against the fake backend in the real window: MCP servers,
scheduled tasks, memories, skills and IM sessions, each through its main
action; then the views' "service not running" state with the backend stopped."""
import json
import os
import sys
import time

from harness import CHOOSE_LANGUAGE, Program, Runner, check, parse_args, wait_until

SET_VALUE = """
const [sel, value] = arguments;
const el = document.querySelector(sel);
if (!el) return false;
const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
  : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
return true;
"""

CLICK_TEXT = """
const [sel, text] = arguments;
const el = [...document.querySelectorAll(sel)].find((e) => e.innerText.includes(text));
if (!el) return false;
el.click();
return true;
"""

DOWN_TEXT = "后端服务未启动，请启动后再进行使用"
# The top bar says the service runs, no start under way.
START_DONE = ("const e = document.querySelector('#service-indicator');"
              "return !!e && e.dataset.phase === 'idle' && e.innerText.includes('运行中');")

# What the fake bridge answers (to every subcommand) while the backend is down.
BRIDGE_SKILLS = {"skills": [
    {"skill_id": "notes", "name": "notes", "description": "Keeps notes", "system": False, "enabled": True},
    {"skill_id": "calc", "name": "calc", "description": "Calculates", "system": False, "enabled": True},
    {"skill_id": "core", "name": "core", "description": "Core", "system": True, "enabled": True},
]}


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=True) as app:
        def set_value(sel, value):
            """Sets a field as typing would; set again until the rendered field keeps the value."""
            def settled():
                check(app.execute(SET_VALUE, sel, value), f"no field at {sel}")
                time.sleep(0.2)
                return app.execute("return document.querySelector(arguments[0]).value;", sel) == value
            wait_until(settled, timeout=10, what=f"{sel} to keep its value")

        def click_text(sel, text):
            wait_until(lambda: app.execute(CLICK_TEXT, sel, text), timeout=15, what=f"{sel} with {text!r}")

        def confirm():
            wait_until(lambda: app.execute(
                "const b = document.querySelector('#confirm-dialog .modal-buttons .btn.danger'); if (!b) return false; b.click(); return true;"),
                timeout=10, what="the confirm dialog")

        def open_view(route, ready):
            app.navigate(route)
            wait_until(lambda: app.execute("return !!document.querySelector(arguments[0]);", ready),
                       timeout=45, what=f"{route} ready ({ready})")

        def set_knobs(**knobs):
            with open(os.path.join(app.workspace_dir(), "fake_backend.json"), "w") as f:
                json.dump(knobs, f)

        def sent(method, path):
            return [r for r in app.requests() if r["method"] == method and r["path"] == path]

        def body_text():
            return app.text("body") or ""

        def page_sees_backend():
            """The page learns of the backend started at launch (the status entry forces a status refresh)."""
            app.wait_backend()
            wait_until(lambda: app.execute(
                "const e = document.querySelector('[data-view=status]'); if (!e) return false; e.click(); return true;"),
                timeout=60, what="the sidebar")
            wait_until(lambda: "运行中" in (app.text("#service-indicator") or ""), timeout=60, what="the page to see the service running")

        def mcp_add_server():
            page_sees_backend()
            open_view("#/mcp", "[data-action=mcp-add]")
            wait_until(lambda: "builtin-search" in body_text(), what="the built-in server")
            app.click("[data-action=mcp-add]")
            set_value("#mcp-name", "e2e-fs")
            set_value("#mcp-command", "npx")
            set_value("#mcp-args", '-y "my server" --port 8080')
            set_value("#mcp-env", "TOKEN_FILE=/tmp/x\n=skip")
            app.click("[data-action=mcp-submit]")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-server=\"e2e-fs\"]');"),
                       what="the new server's card")
            body = json.loads(sent("POST", "/api/mcp/servers/add")[-1]["body"])
            check(body["args"] == ["-y", "my server", "--port", "8080"], f"args sent: {body}")
            check(body["env"] == {"TOKEN_FILE": "/tmp/x"}, f"env sent: {body}")
            app.click('[data-server="e2e-fs"] [data-action=connect]')
            wait_until(lambda: sent("POST", "/api/mcp/connect"), what="the connect request")

        def scheduler_create_and_run():
            open_view("#/scheduler", "[data-action=scheduler-new]")
            app.click("[data-action=scheduler-new]")
            set_value("#sch-name", "喝水提醒")
            set_value("#sch-mode", "weekly")
            set_value("#sch-msg", "起来喝水")
            app.click("[data-action=scheduler-save]")
            card = '[data-task="喝水提醒"]'
            wait_until(lambda: app.execute("return !!document.querySelector(arguments[0]);", card), what="the task card")
            body = json.loads(sent("POST", "/api/scheduler/tasks")[-1]["body"])
            check(body["trigger_type"] == "cron" and body["trigger_config"] == {"cron": "0 9 * * 1"}, f"trigger sent: {body}")
            check(body["reminder_message"] == "起来喝水" and body["prompt"] == "", f"body: {body}")
            check("周一 09:00" in app.text(card), f"card: {app.text(card)!r}")
            app.click(card + " [data-action=run]")
            wait_until(lambda: "已执行 1 次" in (app.text(card) or ""), timeout=15, what="the run count after running now")

        def scheduler_dialog_fits():
            """The new-task dialog shows its whole form without a horizontal scrollbar, in both languages."""
            overflow = ("const b = document.querySelector('.modal .dialog-body');"
                        "return b ? b.scrollWidth - b.clientWidth : null;")

            def check_modes(lang):
                open_view("#/scheduler", "[data-action=scheduler-new]")
                app.click("[data-action=scheduler-new]")
                wait_until(lambda: app.execute(overflow) is not None, what="the new-task dialog")
                for kind in ("reminder", "task"):
                    set_value("#sch-type", kind)
                    for mode in ("once", "interval", "daily", "weekly", "monthly", "custom"):
                        set_value("#sch-mode", mode)
                        time.sleep(0.2)
                        over = app.execute(overflow)
                        check(over is not None and over <= 1, f"{lang} {kind} {mode}: the form is {over} px too wide")
                app.execute("document.querySelector('.modal .dialog-close').click();")
                wait_until(lambda: app.execute(overflow) is None, what="the dialog closed")

            check_modes("zh")
            wait_until(lambda: app.execute(CHOOSE_LANGUAGE, "English"), what="the language menu")
            try:
                wait_until(lambda: app.execute("return document.documentElement.lang") == "en", what="the English page")
                check_modes("en")
            finally:
                wait_until(lambda: app.execute(CHOOSE_LANGUAGE, "中文"), what="the language menu")
                wait_until(lambda: app.execute("return document.documentElement.lang") == "zh-CN", what="the Chinese page")

        def memory_search_and_delete():
            open_view("#/memory", "[data-input=memory-search]")
            wait_until(lambda: app.execute("return document.querySelectorAll('[data-memory]').length;") == 3,
                       what="three memories")
            set_value("[data-input=memory-search]", "乌龙")
            wait_until(lambda: app.execute(
                "return [...document.querySelectorAll('[data-memory]')].map((e) => e.dataset.memory).join(',');") == "m1",
                what="only the matching memory")
            check(any(r["query"].get("search") == "乌龙" for r in sent("GET", "/api/memories")), "search query not sent")
            app.click('[data-memory="m1"] [data-action=delete]')
            confirm()
            wait_until(lambda: not app.execute("return !!document.querySelector('[data-memory=\"m1\"]');"), what="the row gone")
            check(sent("DELETE", "/api/memories/m1"), "no DELETE request")
            wait_until(lambda: app.text("[data-stat=total]") == "2", what="statistics reloaded")

        def memory_edit_survives_restart():
            """An open edit dialog keeps what was typed while the backend is stopped and started again."""
            typed = "项目代号改为 Osprey（重启前输入）"
            page_sees_backend()
            open_view("#/memory", '[data-memory="m2"]')
            app.click('[data-memory="m2"] button[title="编辑记忆"]')
            field_shown = "const e = document.querySelector('#mem-content'); return !!e && e.getClientRects().length > 0;"
            wait_until(lambda: app.execute(field_shown), what="the edit dialog")
            set_value("#mem-content", typed)
            # Stopped behind the page's back: the page learns it from its heartbeat.
            check(app.invoke("brivok_service_stop", {"workspaceId": "default"})["ok"], "stop failed")
            wait_until(lambda: DOWN_TEXT in (app.text(".memory-view [data-service-down]") or ""), timeout=120,
                       what="the memory view's stopped state")
            check(not app.execute(field_shown), "the edit dialog shows while the backend is down")
            # The stopped state's start button starts it again; the dialog comes back with the typed text
            # as soon as the backend's process runs, before the backend answers (it listens only when
            # the test lets it).
            set_knobs(listen_hold=True)
            try:
                app.click(".memory-view [data-service-down] button")
                wait_until(lambda: app.execute(field_shown), timeout=120, what="the edit dialog back")
                value = app.execute("return document.querySelector('#mem-content').value;")
                check(value == typed, f"the dialog's text after the restart: {value!r}")
            finally:
                set_knobs()
            # A save reaches the backend once it answers: the page says so when its start is done.
            wait_until(lambda: app.execute(START_DONE), timeout=120, what="the start done and the service running")
            app.click(".modal .dialog-foot .btn.primary")
            wait_until(lambda: any(r["path"] == "/api/memories/m2" and json.loads(r["body"] or "{}").get("content") == typed
                                   for r in sent("PUT", "/api/memories/m2")), what="the typed text saved")
            wait_until(lambda: typed in (app.text('[data-memory="m2"]') or ""), what="the row showing the saved text")

        def memory_refused_read_retries():
            """A list read the server refuses is an error with a retry, never the empty list; the retry
            shows the list once the server answers."""
            rows = "return document.querySelectorAll('.memory-view [data-memory]').length;"
            failed = "return !!document.querySelector('.memory-view [data-read-failed] [data-action=read-retry]');"
            open_view("#/memory", "[data-input=memory-search]")
            wait_until(lambda: app.execute(rows) > 0, what="the memories")
            set_knobs(refuse_paths=["/api/memories"])
            try:
                click_text(".memory-view .vf-head button", "刷新")
                wait_until(lambda: app.execute(failed), what="the read's failure with a retry")
                check("暂无记忆" not in (app.text(".memory-view") or ""), "the empty text on a refused read")
                check(app.text("[data-stat=total]") not in (None, "0"), f"statistics: {app.text('[data-stat=total]')!r}")
            finally:
                set_knobs()
            refused = len(sent("GET", "/api/memories"))
            app.click(".memory-view [data-read-failed] [data-action=read-retry]")
            wait_until(lambda: not app.execute(failed) and app.execute(rows) > 0, what="the list after the retry")
            check(len(sent("GET", "/api/memories")) > refused, "the retry read the list again")

        def skills_install_and_remove():
            open_view("#/skills", "[data-tab=marketplace]")
            wait_until(lambda: "PDF 阅读" in body_text(), what="installed skills")
            app.click("[data-tab=marketplace]")
            entry = '[data-entry="acme/skills@weather"]'
            wait_until(lambda: app.execute("return !!document.querySelector(arguments[0] + ' [data-action=install]');", entry),
                       timeout=30, what="the weather entry")
            app.click(entry + " [data-action=install]")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-skill=\"weather\"].highlight');"),
                       what="the installed tab with the new skill highlighted")
            check(json.loads(sent("POST", "/api/skills/install")[-1]["body"]) == {"url": "acme/skills@weather"}, "install body")
            app.click('[data-skill="weather"] [data-action=uninstall]')
            confirm()
            wait_until(lambda: not app.execute("return !!document.querySelector('[data-skill=\"weather\"]');"),
                       what="the skill removed")
            check(json.loads(sent("POST", "/api/skills/uninstall")[-1]["body"]) == {"skill_id": "weather"}, "uninstall body")

        def im_open_messages():
            open_view("#/im", "[data-channel]")
            wait_until(lambda: "飞书" in (app.text('[data-channel="feishu:cli_bot1"]') or ""), what="the translated channel name")
            app.click('[data-channel="feishu:cli_bot1"]')
            wait_until(lambda: "group message 79" in (app.text("[data-messages]") or ""), what="the newest messages of the first session")
            q = [r["query"] for r in sent("GET", "/api/im/sessions/feishu-s1-0001/messages")]
            check(q and q[0] == {"limit": "50", "offset": "0", "latest": "true"}, f"first page query: {q}")
            app.click('[data-session="feishu-s2-0002"] .im-session-main')
            wait_until(lambda: "photo.png" in (app.text("[data-messages]") or ""), what="the private session's messages")
            count = "return document.querySelectorAll('[data-messages] .im-media').length;"
            wait_until(lambda: app.execute(count) == 2, timeout=10, what=f"two media cards (text: {app.text('[data-messages]')!r})")

        def views_say_service_down():
            r = app.invoke("brivok_service_stop", {"workspaceId": "default"})
            check(r["ok"], f"stop: {r}")
            app.click("[data-view=status]")
            for route in ("#/mcp", "#/memory", "#/im"):
                app.navigate(route)
                wait_until(lambda: DOWN_TEXT in (app.text("[data-service-down]") or ""), timeout=30,
                           what=f"the stopped state on {route}")
            app.navigate("#/scheduler")
            wait_until(lambda: "服务未运行，无法管理计划任务" in (app.text("[data-service-down]") or ""), what="scheduler stopped")
            for route in ("#/mcp", "#/scheduler", "#/memory", "#/im", "#/skills"):
                app.navigate(route)
                text = wait_until(lambda: (lambda b: b if "状态面板" in b else None)(body_text()), what=f"the page text on {route}")
                check("该视图暂未提供" not in text, f"{route} is still a placeholder")

        runner.case("mcp: add a server with parsed arguments and connect it", mcp_add_server)
        runner.case("scheduler: create a weekly reminder and run it now", scheduler_create_and_run)
        runner.case("scheduler: the new-task dialog fits its form in both languages", scheduler_dialog_fits)
        runner.case("memory: search and delete a memory", memory_search_and_delete)
        runner.case("memory: an open edit dialog keeps typed text across a backend restart", memory_edit_survives_restart)
        runner.case("memory: a refused list read shows the error with a retry, and the retry the list", memory_refused_read_retries)
        runner.case("skills: install from the directory and uninstall", skills_install_and_remove)
        runner.case("im: open a channel's sessions and their messages", im_open_messages)
        runner.case("views show the stopped state with the backend down", views_say_service_down)
        if runner.failed:
            app.screenshot("suite_views_a_failure")

    # The bridge answers with a skill list; the backend is stopped before the view opens.
    with Program(opts, workspace=True, backend=True, env={"BRIVOK_FAKE_BRIDGE_STDOUT": json.dumps(BRIDGE_SKILLS)}) as app:
        def skills_without_backend():
            page_sees_backend()
            check(app.invoke("brivok_service_stop", {"workspaceId": "default"})["ok"], "stop failed")
            app.click("[data-view=status]")
            app.navigate("#/skills")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-skill=\"calc\"]');"), timeout=45,
                       what="the bridge's skills")
            # Turn "calc" off and save; a list reload in between resets the switches, so turn it off again.
            wait_until(lambda: app.execute("""
              const save = document.querySelector('[data-action=skills-save]');
              if (save) { save.click(); return true; }
              const box = document.querySelector('[data-skill="calc"] input[type=checkbox]');
              if (box && box.checked) box.click();
              return false;"""), timeout=30, interval=0.5, what="the save bar after turning calc off")
            path = os.path.join(app.workspace_dir(), "data", "skills.json")

            def written():
                try:
                    with open(path, encoding="utf-8") as f:
                        return json.load(f)
                except (OSError, ValueError):
                    return None
            got = wait_until(written, what="data/skills.json in the workspace")
            check(got["version"] == 1 and got["external_allowlist"] == ["notes"], f"skills.json: {got}")
            with open(path, encoding="utf-8") as f:
                check(f.read().endswith("}\n"), "the file ends with a line feed")

        runner.case("skills without the backend: the bridge's list, enabled states into data/skills.json", skills_without_backend)
    return runner.finish("suite_views_a")


if __name__ == "__main__":
    sys.exit(main())
