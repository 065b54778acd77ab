"""Token statistics, the collaboration dashboard, the agent manager, identity
files and the feedback dialog against the fake backend; then each view's
"service not running" state once the backend is stopped."""
import glob
import json
import os
import sys
import time

from harness import ANSWER_WAIT, Program, Runner, check, parse_args, wait_until

NOT_RUNNING = "后端服务未启动，请启动后再进行使用"

# Sets an input's value the way typing does, so React sees the change.
SET_VALUE = """
const [sel, value] = arguments;
const el = document.querySelector(sel);
if (!el) return false;
const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""



def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=True, knobs={"multi_agent": True}) as app:
        knobs_path = os.path.join(app.workspace_dir(), "fake_backend.json")

        def set_knobs(**kw):
            with open(knobs_path, "w") as f:
                json.dump({"multi_agent": True, **kw}, f)

        def pick_files(sel, files):
            """Gives a file input real files, as the file chooser would."""
            paths = []
            for name, size in files:
                path = os.path.join(app.tmp, name)
                with open(path, "wb") as f:
                    f.write(b"\x89PNG\r\n\x1a\n" + bytes(size))
                paths.append(path)
            el = app.session.cmd("POST", "/element", {"using": "css selector", "value": sel})
            eid = next(iter(el.values()))
            app.session.cmd("POST", f"/element/{eid}/value", {"text": "\n".join(paths)})

        def set_value(sel, value):
            check(app.execute(SET_VALUE, sel, value), f"no input at {sel}")

        def text_has(sel, needle, timeout=ANSWER_WAIT):
            """Waits until `sel` shows `needle`: most of these texts come with a backend's answer, which a
            loaded machine may stretch well past the page's own time limits. A time-out names what it showed."""
            try:
                return wait_until(lambda: needle in (app.text(sel) or ""), timeout=timeout, what=f"{needle!r} in {sel}")
            except AssertionError as e:
                raise AssertionError(f"{e}; {sel} shows {app.text(sel)!r}") from None

        def sent(method, path):
            return [r for r in app.requests() if r["method"] == method and r["path"] == path]

        app.wait_backend()
        wait_until(lambda: app.execute("return !!document.querySelector('.sidebar [data-view=\"agent_manager\"]');"),
                   what="multi-agent entries in the sidebar")

        def token_stats_panels():
            app.navigate("#/token-stats")
            text_has("#ts-cards", "¥")
            cards = app.text("#ts-cards")
            check("809.0K" in cards and "¥1.32" in cards, f"cards: {cards!r}")
            check(app.execute("return document.querySelectorAll('#ts-timeline .ts-bar').length;") == 24, "24 hourly bars")
            check("main-gpt" in app.text("#ts-endpoints") and "memory_review" in app.text("#ts-operations"), "breakdowns")
            check(app.execute("return document.querySelectorAll('#ts-sessions tbody tr').length;") == 20, "20 sessions")
            check("该视图暂未提供" not in app.text(".content"), "placeholder gone")

        def token_stats_one_part_fails():
            set_knobs(token_stats_fail=["summary:operation_type"])
            app.click('[data-period="1w"]')
            text_has("#ts-operations", "加载失败")
            check("5.7M" in app.text("#ts-cards"), f"cards still render: {app.text('#ts-cards')!r}")
            check("main-gpt" in app.text("#ts-endpoints"), "endpoints still render")
            got = sent("GET", "/api/stats/tokens/timeline")
            check(any(r["query"] == {"period": "1w", "interval": "day"} for r in got), f"timeline query: {got[-1:]}")
            set_knobs()

        def dashboard_shows_topology():
            app.navigate("#/dashboard")
            text_has("#db-stats", "次请求")
            check(app.execute("return !!document.querySelector('#dashboard canvas');"), "a canvas")
            # The one top-level agent that is not dormant sits in the centre (once the
            # topology has loaded and the scene has placed it: click until the card opens).
            def card_opened():
                app.execute("""
                  const c = document.querySelector('#dashboard canvas'); const r = c.getBoundingClientRect();
                  c.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}));
                """)
                time.sleep(0.3)
                return "通用助手" in (app.text("#db-card") or "")
            wait_until(card_opened, timeout=30, interval=0.5, what="the agent card of the centre node")
            check("Iter #" in app.text("#db-card"), "iteration in the card")

        def agent_manager_creates_profile():
            app.navigate("#/agent-manager")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-agent=\"default\"]');"), what="system agents")
            app.click("#am-create")
            wait_until(lambda: app.execute("return !!document.querySelector('#am-name');"), what="the editor")
            set_value("#am-name", "Café Bot")
            wait_until(lambda: app.execute("return document.querySelector('#am-id').value;") == "cafe-bot",
                       what="the id made from the name")
            set_value("#am-description", "e2e agent")
            app.click("#am-save")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-agent=\"cafe-bot\"]');"), what="the new card")
            text_has("#am-msg", "Agent 已保存")
            body = json.loads(sent("POST", "/api/agents/profiles")[-1]["body"])
            check(body["id"] == "cafe-bot" and body["name"] == "Café Bot" and body["skills_mode"] == "all", f"body: {body}")

        def agent_manager_hides_and_restores():
            app.click('[data-agent="writer"] [data-action="hide"]')
            wait_until(lambda: app.execute("return !!document.querySelector('#am-hidden [data-agent=\"writer\"]');"), what="hidden section")
            app.click('#am-hidden [data-agent="writer"] [data-action="restore"]')
            wait_until(lambda: app.execute("return !document.querySelector('#am-hidden');"), what="restored")

        def identity_edit_saves_file():
            app.navigate("#/identity")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-file=\"USER.md\"]');"), what="file list")
            app.click('[data-file="USER.md"]')
            original = wait_until(lambda: app.execute("return document.querySelector('#identity-text')?.value;"), what="USER.md text")
            set_value("#identity-text", original + "\n- 偏好简洁回答\n")
            app.click("#identity-save")
            text_has("#identity-notice", "已保存并重载")
            with open(os.path.join(app.workspace_dir(), "identity", "USER.md"), encoding="utf-8") as f:
                check(f.read().endswith("- 偏好简洁回答\n"), "USER.md on disk")
            check(sent("POST", "/api/identity/reload"), "identity reloaded")

        def identity_validation_blocks_save():
            before = len(sent("PUT", "/api/identity/file"))
            set_value("#identity-text", "   ")
            app.click("#identity-save")
            text_has("#identity-notice", "must not be empty")
            check(len(sent("PUT", "/api/identity/file")) == before, "no PUT after a validation error")

        def open_feedback():
            app.click('.sidebar button.link[title="反馈"]')
            wait_until(lambda: app.execute("return !!document.querySelector('#fb-title');"), what="the feedback dialog")

        def submit_feedback():
            # The button turns on once the page has taken the typed title and description in,
            # which a loaded machine may render later than the typing: a click before that is lost.
            wait_until(lambda: app.execute("const b = document.querySelector('#feedback-submit-btn'); return !!b && !b.disabled;"),
                       what="the submit button to turn on")
            app.click("#feedback-submit-btn")

        def feedback_bug_report_sent():
            open_feedback()
            text_has("#feedback-dialog", "系统信息")
            set_value("#fb-title", "E2E 崩溃")
            set_value("#fb-description", "点击后窗口无响应")
            pick_files("#fb-files", [("a.png", 100), ("b.jpg", 200), ("c.txt", 5)])
            wait_until(lambda: app.execute("return document.querySelectorAll('.fb-thumb img').length;") == 2, what="two image previews")
            submit_feedback()
            text_has("#fb-result", "报告提交成功（ID: FB-")
            path = os.path.join(app.workspace_dir(), "data", "feedback_reports.jsonl")
            with open(path, encoding="utf-8") as f:
                last = json.loads(f.read().strip().split("\n")[-1])
            fields = last["fields"]
            check(fields["title"] == "E2E 崩溃" and fields["captcha_verify_param"] == "none", f"fields: {fields}")
            check(fields["upload_logs"] == "true" and fields["upload_debug"] == "true", f"switches: {fields}")
            check([i["name"] for i in last["images"]] == ["a.png", "b.jpg"], f"images: {last['images']}")
            check(app.execute("return document.querySelector('#fb-title').value;") == "", "form cleared")

        def feedback_upload_failed_download():
            set_knobs(feedback_upload_failed=True)
            app.click('[data-mode="feature"]')
            set_value("#fb-title", "导出 CSV")
            set_value("#fb-description", "希望统计可以导出")
            set_value("#fb-email", "me@example.com")
            submit_feedback()
            text_has("#fb-result", "上传失败（feedback service unreachable）")
            app.click("#fb-save-local")
            downloads = os.path.join(app.home, "Downloads")
            wait_until(lambda: glob.glob(os.path.join(downloads, "brivok-feedback-*.zip")), what="the saved report")
            set_knobs()

        def feedback_captcha_runs_apart_from_the_page():
            set_knobs(feedback_captcha={"scene_id": "scene-1", "prefix": "px"})
            app.click('[data-mode="bug"]')
            app.click('#feedback-dialog .dialog-close')
            open_feedback()
            set_value("#fb-title", "验证码")
            set_value("#fb-description", "经过人机验证")
            wait_until(lambda: app.execute("return !!document.querySelector('iframe.fb-captcha-frame');"), what="the captcha frame")
            check(not app.execute("return !!document.querySelector('#feedback-submit-btn');"), "no direct submit with a captcha")
            frame = app.session.cmd("POST", "/element", {"using": "css selector", "value": "iframe.fb-captcha-frame"})
            check(app.execute("return document.querySelector('iframe.fb-captcha-frame').getAttribute('sandbox');") == "allow-scripts",
                  "scripts only, no same-origin")
            nonce = app.execute("return /data-nonce=\"([0-9a-f]+)\"/.exec(document.querySelector('iframe.fb-captcha-frame').srcdoc)[1];")
            app.session.cmd("POST", "/frame", {"id": frame})
            try:
                inside = app.execute("""
                  let top = 'readable';
                  try { top = typeof window.top.__BRIVOK__; } catch (e) { top = 'blocked'; }
                  const a = document.createElement('div'); a.className = 'nc-mask'; document.body.appendChild(a);
                  const b = document.createElement('div'); b.className = 'sync-status'; document.body.appendChild(b);
                  return [typeof window.__BRIVOK__, top, !!document.getElementById('feedback-submit-btn')];
                """)
                check(inside == ["undefined", "blocked", True], f"inside the frame: {inside}")
                lifted = wait_until(lambda: app.execute(
                    "return [document.querySelector('.nc-mask').style.zIndex, document.querySelector('.sync-status').style.zIndex];")
                    if app.execute("return document.querySelector('.nc-mask').style.zIndex;") else None, what="the overlay lifted")
                check(lifted == ["2147483647", ""], f"overlay match: {lifted}")
                app.execute("parent.postMessage({type: 'brivok-captcha', nonce: arguments[0], verifyParam: 'VERIFIED-1'}, '*');", nonce)
            finally:
                app.session.cmd("POST", "/frame", {"id": None})
            text_has("#fb-result", "报告提交成功（ID: FB-")
            with open(os.path.join(app.workspace_dir(), "data", "feedback_reports.jsonl"), encoding="utf-8") as f:
                last = json.loads(f.read().strip().split("\n")[-1])
            check(last["fields"]["captcha_verify_param"] == "VERIFIED-1", f"fields: {last['fields']}")
            set_knobs()

        def views_say_service_down():
            got = app.invoke("brivok_service_stop", {"workspaceId": "default"})
            check(got["ok"], f"stop: {got}")
            wait_until(lambda: not app.backend_healthy(), what="the backend to stop")
            app.execute("[...document.querySelectorAll('.topbar button')].find((b) => b.textContent.trim() === '刷新')?.click();")
            for route, title in (("#/token-stats", "Token 统计"), ("#/dashboard", "协作动态"),
                                 ("#/agent-manager", "Agent 管理"), ("#/identity", "身份配置")):
                app.navigate(route)
                wait_until(lambda: NOT_RUNNING in (app.text(".content") or "") and title in app.text(".content"),
                           what=f"service-down state of {route}")

        runner.case("token statistics shows its five panels", token_stats_panels)
        runner.case("token statistics keeps four panels when one request fails", token_stats_one_part_fails)
        runner.case("dashboard draws the topology and opens an agent card", dashboard_shows_topology)
        runner.case("agent manager creates a profile", agent_manager_creates_profile)
        runner.case("agent manager hides and restores a system agent", agent_manager_hides_and_restores)
        runner.case("identity edit is saved and reloaded", identity_edit_saves_file)
        runner.case("identity validation error blocks the save", identity_validation_blocks_save)
        runner.case("feedback sends a bug report with images", feedback_bug_report_sent)
        runner.case("feedback keeps an undelivered report for download", feedback_upload_failed_download)
        runner.case("feedback captcha runs in a frame without the bridge", feedback_captcha_runs_apart_from_the_page)
        runner.case("views show the service-down state", views_say_service_down)
        if runner.failed:
            app.screenshot("suite_views_b-last")
    return runner.finish("suite_views_b")


if __name__ == "__main__":
    sys.exit(main())
