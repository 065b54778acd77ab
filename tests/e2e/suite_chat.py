"""Chat in the real window against the fake backend: a streamed answer grows
in pieces with its thinking group, tool row and plan bar; stop ends with the
aborted text; a reload shows the conversation from the cache; a dropped file
becomes an attachment; model output with raw HTML and a javascript: link runs
and opens nothing; slash commands typed or picked during an answer never reach
/api/chat; a stopped answer shows no running tool row and polls no sub-tasks."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import Program, Runner, check, parse_args, wait_until

# The desktop's opener is a recorder here: what the program opens is listed in a file.
FAKE_OPENER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "fake_opener")

TYPE = """
const [text] = arguments;
const ta = document.querySelector('[data-testid=chat-input]');
if (!ta) return false;
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(ta, text);
ta.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""

# Records every state of the last answer as the page draws it (a busy machine
# may answer the driver's polls less often than pieces arrive).
RECORD = """
const read = () => {
  const rows = document.querySelectorAll('[data-role=assistant]');
  const m = rows[rows.length - 1];
  if (!m) return;
  const a = m.querySelector('[data-testid=chat-answer]');
  const s = {text: a ? a.innerText.trim() : '', streaming: m.dataset.streaming === '1',
             groups: m.querySelectorAll('.chain-group').length,
             tools: Array.from(m.querySelectorAll('.chain-tool')).map((e) => e.innerText.trim()),
             plan: (document.querySelector('[data-testid=chat-plan]') || {}).innerText || null};
  const last = window.__answerStates[window.__answerStates.length - 1];
  if (!last || JSON.stringify(last) !== JSON.stringify(s)) window.__answerStates.push(s);
};
window.__answerStates = [];
if (window.__answerObserver) window.__answerObserver.disconnect();
window.__answerObserver = new MutationObserver(read);
window.__answerObserver.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
"""

ENTER = """
const ta = document.querySelector('[data-testid=chat-input]');
ta.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
"""

LAST_ANSWER = """
const rows = document.querySelectorAll('[data-role=assistant]');
const m = rows[rows.length - 1];
if (!m) return null;
const a = m.querySelector('[data-testid=chat-answer]');
return {text: a ? a.innerText.trim() : '', streaming: m.dataset.streaming === '1',
        groups: m.querySelectorAll('.chain-group').length,
        tools: Array.from(m.querySelectorAll('.chain-tool')).map((e) => e.innerText.trim()),
        plan: (document.querySelector('[data-testid=chat-plan]') || {}).innerText || null};
"""



def main():
    opts = parse_args()
    runner = Runner()
    opener_dir = tempfile.mkdtemp(prefix="brivok-e2e-opener-")
    opener_log = os.path.join(opener_dir, "opened.txt")
    env = {"PATH": os.path.abspath(FAKE_OPENER) + os.pathsep + os.environ.get("PATH", ""), "FAKE_OPENER_LOG": opener_log}
    with Program(opts, workspace=True, backend=True, knobs={}, env=env) as app:
        knobs_path = os.path.join(app.workspace_dir(), "fake_backend.json")

        def set_knobs(k):
            with open(knobs_path, "w") as f:
                json.dump(k, f)

        def open_chat():
            app.wait_backend()
            app.navigate("#/chat")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-testid=chat-view]');"),
                       timeout=40, what="the chat view with the service running")

        def screenshot(name):
            app.screenshot(name)

        def send(text):
            # An answer shows as finished at its "done" event; the send button
            # returns once its body has ended.
            # The composer stays while the service state flickers, with sending off.
            wait_until(lambda: app.execute(
                "return !!document.querySelector('[data-testid=chat-view] [data-testid=chat-send]:not([disabled])');"),
                what="the send button", timeout=40)
            check(app.execute(TYPE, text), "no composer input")
            app.click("[data-testid=chat-send]")

        def chat_posts():
            return [r for r in app.requests() if r["method"] == "POST" and r["path"] == "/api/chat"]

        def streams_in_pieces():
            open_chat()
            set_knobs({"chat_piece_delay": 0.5})
            app.execute(RECORD)
            # Sent right as the view appears, while its first load settles.
            send("hello")
            wait_until(lambda: chat_posts(), timeout=5, what="the chat request")
            states = wait_until(lambda: (lambda st: st if st and not st[-1]["streaming"] and st[-1]["text"] else None)(
                app.execute("return window.__answerStates;")), timeout=30, what="the end of the answer")
            app.execute("window.__answerObserver.disconnect();")
            seen, plan_seen, chain_seen = [], None, None
            for a in states:
                if a["text"] and (not seen or seen[-1] != a["text"]):
                    seen.append(a["text"])
                if a["plan"] and a["streaming"]:
                    plan_seen = a["plan"]
                if a["groups"] and a["tools"]:
                    chain_seen = a
            screenshot("chat-streamed")
            final = seen[-1]
            check(final.endswith("的回答。") and "我收到了：hello" in final, f"final answer: {final!r}")
            growing = [s for s in seen if s != final]
            check(len(growing) >= 2 and all(final.startswith(s) for s in growing),
                  f"the text did not grow in pieces: {seen}")
            check(chain_seen and chain_seen["groups"] >= 1, f"no thinking group: {chain_seen}")
            check(any("Read readme.md" in t for t in chain_seen["tools"]), f"tool rows: {chain_seen['tools']}")
            check(plan_seen and "回答问候" in plan_seen, f"plan bar: {plan_seen}")
            body = json.loads(chat_posts()[-1]["body"])
            check(body["message"] == "hello" and body["plan_mode"] is False and body["endpoint"] is None
                  and body["client_id"], f"request: {body}")

        def stop_ends_aborted():
            set_knobs({"chat_script": [{"type": "iteration_start", "iteration": 1}, {"type": "thinking_start"},
                                       {"pause": 6}, {"type": "text_delta", "content": "太迟了"}, {"type": "done"}]})
            send("second question")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-testid=chat-stop]');"),
                       what="the stop button")
            time.sleep(0.5)
            app.click("[data-testid=chat-stop]")
            got = wait_until(lambda: (lambda a: a if a and not a["streaming"] and a["text"] else None)(
                app.execute(LAST_ANSWER)), timeout=15, what="the stopped answer")
            screenshot("chat-stopped")
            check(got["text"] == "（已中止）", f"stopped answer: {got}")
            cancels = [json.loads(r["body"]) for r in app.requests() if r["path"] == "/api/chat/cancel"]
            check(cancels and cancels[-1]["reason"] == "用户从界面取消任务", f"cancel requests: {cancels}")

        def reload_shows_cache():
            time.sleep(6)  # the stopped answer's stream has ended on the backend
            conv = app.execute("return localStorage.getItem('chat_activeConvId');")
            cached = json.loads(app.execute("return localStorage.getItem('chat_msgs_' + arguments[0]);", conv))
            check([m["role"] for m in cached] == ["user", "assistant", "user", "assistant"], f"cache: {cached}")
            check(all("streaming" not in m for m in cached), "streaming flags were cached")
            # The backend no longer knows the history: what shows comes from the cache.
            set_knobs({"chat_history": {conv: []}})
            app.execute("location.reload();")
            time.sleep(1)
            wait_until(lambda: app.execute("return document.getElementById('boot') === null && !!window.__BRIVOK__;"),
                       timeout=30, what="the page after reload")
            open_chat()
            text = wait_until(lambda: (lambda t: t if t and "（已中止）" in t else None)(
                app.text("[data-testid=chat-messages]")), what="the cached conversation")
            check("hello" in text and "的回答。" in text and "second question" in text, f"shown after reload: {text!r}")

        def dropped_file_is_attachment():
            set_knobs({"chat_piece_delay": 0.01})
            tool = os.path.join(os.path.dirname(os.path.abspath(opts.exe)), "tests", "e2e", "e2e_drag_source")
            check(os.path.exists(tool), f"{tool} was not built")
            path = os.path.join(app.home, "dropped note.txt")
            with open(path, "w") as f:
                f.write("笔记内容")
            src = subprocess.Popen([tool, "1200", "100", path], env=app.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            try:
                time.sleep(1.5)
                steps = [["mousemove", "1300", "200"], ["mousedown", "1"], ["mousemove", "1280", "210"],
                         ["mousemove", "1200", "230"], ["mousemove", "1000", "400"], ["mousemove", "700", "600"],
                         ["mousemove", "600", "650"], ["mousemove", "610", "655"]]
                for step in steps:
                    subprocess.run(["xdotool"] + step, env=app.env, check=True)
                    time.sleep(0.25)
                subprocess.run(["xdotool", "mouseup", "1"], env=app.env, check=True)
                chips = wait_until(lambda: app.text("[data-testid=chat-attachments]"), timeout=10,
                                   what="the dropped file as a pending attachment")
            finally:
                src.terminate()
                src.wait(10)
            check("dropped note.txt" in chips, f"attachments: {chips!r}")
            screenshot("chat-dropped")
            before = len(chat_posts())
            send("看看这个文件")
            wait_until(lambda: len(chat_posts()) > before, what="the message with the attachment")
            body = json.loads(chat_posts()[-1]["body"])
            att = body.get("attachments") or []
            check(len(att) == 1 and att[0]["name"] == "dropped note.txt" and att[0]["type"] == "file"
                  and att[0]["mime_type"] == "text/plain" and att[0]["url"].startswith("data:text/plain;base64,"),
                  f"attachments sent: {att}")
            wait_until(lambda: (lambda a: a and not a["streaming"])(app.execute(LAST_ANSWER)), what="the answer")

        def opened_by_program():
            """Every target the program handed to the desktop's opener (open_external_url and the like)."""
            try:
                with open(opener_log, encoding="utf-8") as f:
                    return [line.rstrip("\n") for line in f if line.strip()]
            except OSError:
                return []

        def untrusted_output_runs_nothing():
            payload = "看图 <img src=x onerror=alert(1)> 和 [x](javascript:alert(1)) 以及 [好链接](https://example.org/)"
            set_knobs({"chat_script": [{"type": "text_delta", "content": payload}, {"type": "done"}]})
            app.execute("""
              window.__alerts = 0; window.alert = () => { window.__alerts++; };
              window.__opened = []; window.open = (u) => { window.__opened.push(String(u)); return null; };
            """)
            before = opened_by_program()
            send("show me")
            wait_until(lambda: (lambda a: a and not a["streaming"] and "看图" in a["text"])(app.execute(LAST_ANSWER)),
                       what="the answer with markup")
            wait_until(lambda: app.execute(
                "const m = [...document.querySelectorAll('[data-role=assistant]')].pop(); return !!m.querySelector('.md');"),
                what="the Markdown renderer")
            state = app.execute("""
              const m = [...document.querySelectorAll('[data-role=assistant]')].pop();
              const off = m.querySelector('.md-link-off');
              if (off) off.click();
              return {imgs: m.querySelectorAll('img').length, text: m.innerText,
                      links: [...m.querySelectorAll('a')].map((a) => a.getAttribute('href')), off: !!off};
            """)
            time.sleep(1)
            screenshot("chat-untrusted")
            check(state["imgs"] == 0, f"an image element was made: {state}")
            check("<img src=x onerror=alert(1)>" in state["text"], f"raw HTML not shown as text: {state['text']!r}")
            check(state["off"] and state["links"] == ["https://example.org/"], f"links: {state}")
            got = app.execute("return {alerts: window.__alerts, opened: window.__opened};")
            check(got == {"alerts": 0, "opened": []}, f"something ran or opened: {got}")
            check(opened_by_program() == before, f"the program opened: {opened_by_program()[len(before):]}")
            # The same record sees what the page does open: the safe link goes out through the program.
            app.execute("[...document.querySelectorAll('[data-role=assistant]')].pop()"
                        ".querySelector('a[href=\"https://example.org/\"]').click();")
            wait_until(lambda: opened_by_program()[len(before):] == ["https://example.org/"],
                       what="the safe link opened through the program")

        def is_streaming():
            return app.execute("return !!document.querySelector('[data-testid=chat-stop]');")

        def stopped_answer():
            return wait_until(lambda: (lambda a: a if a and not a["streaming"] else None)(app.execute(LAST_ANSWER)),
                              timeout=20, what="the stopped answer")

        def slash_during_answer():
            set_knobs({"chat_script": [{"type": "text_delta", "content": "慢慢回答"}, {"pause": 20},
                                       {"type": "done"}]})
            before = len(chat_posts())
            send("slash test")
            wait_until(is_streaming, what="the answer in flight")
            # Typed with its argument and Enter, then picked from the menu.
            check(app.execute(TYPE, "/thinking off"), "no composer input")
            app.execute(ENTER)
            check(app.execute(TYPE, "/pla"), "no composer input")
            wait_until(lambda: app.execute("return !!document.querySelector('[data-testid=chat-slash-menu]');"),
                       what="the command menu")
            app.click("[data-testid=chat-slash-menu] [role=option]")
            shown = wait_until(lambda: (lambda t: t if t and "已开启 Plan 模式" in t else None)(
                app.text("[data-testid=chat-messages]")), what="the commands' notes")
            check("思考模式已设置为: 关闭" in shown, f"notes: {shown!r}")
            check(is_streaming(), "the answer ended before the commands ran; the case proves nothing")
            check(not app.execute("return !!document.querySelector('[data-testid=chat-queue]');"),
                  "a command went into the queue")
            screenshot("chat-slash-during-answer")
            app.click("[data-testid=chat-stop]")
            stopped_answer()
            time.sleep(1.5)  # room for a queued message to go out
            sent = [json.loads(r["body"])["message"] for r in chat_posts()[before:]]
            check(sent == ["slash test"], f"messages sent to /api/chat: {sent}")

        def stopped_answer_has_no_running_tool():
            set_knobs({"chat_script": [
                {"type": "iteration_start", "iteration": 1},
                {"type": "tool_call_start", "tool": "web_search", "args": {"query": "明天的天气"}, "id": "t1"},
                {"type": "tool_call_start", "tool": "delegate_to_agent", "args": {"agent_id": "coder", "reason": "写代码"},
                 "id": "t2"},
                {"type": "text_delta", "content": "正在查询"}, {"pause": 20}, {"type": "done"}]})
            send("stop with tools")
            wait_until(lambda: app.execute(
                "const m = [...document.querySelectorAll('[data-role=assistant]')].pop();"
                "return m.querySelectorAll('.chain-tool.running').length === 2;"), what="the running tool rows")
            wait_until(lambda: [r for r in app.requests() if r["path"].startswith("/api/agents/sub-tasks")],
                       what="the sub-task poll")
            app.click("[data-testid=chat-stop]")
            got = stopped_answer()
            check(got["text"] == "正在查询", f"stopped answer: {got}")
            state = app.execute("""
              const m = [...document.querySelectorAll('[data-role=assistant]')].pop();
              const sum = m.querySelector('.chain-summary'); if (sum) sum.click();
              return {stopped: !!m.querySelector('[data-testid=chat-stopped]')};""")
            check(state["stopped"], "the partial answer has no stopped mark")
            rows = wait_until(lambda: (lambda r: r if r and r["rows"] else None)(app.execute("""
              const m = [...document.querySelectorAll('[data-role=assistant]')].pop();
              const sum = m.querySelector('.chain-summary'); if (sum) sum.click();
              return {rows: [...m.querySelectorAll('.chain-tool')].map((e) => e.className),
                      skips: m.querySelectorAll('.chain-skip').length,
                      spinners: m.querySelectorAll('.spin').length};""")), what="the tool rows")
            screenshot("chat-stopped-tools")
            check(len(rows["rows"]) == 2 and all("stopped" in c for c in rows["rows"]), f"tool rows: {rows}")
            check(rows["skips"] == 0 and rows["spinners"] == 0, f"a row still runs: {rows}")
            polls = len([r for r in app.requests() if r["path"].startswith("/api/agents/sub-tasks")])
            time.sleep(7)  # three and a half poll periods
            after = len([r for r in app.requests() if r["path"].startswith("/api/agents/sub-tasks")])
            # A poll already on its way when the stop came may still land; none follows it.
            check(after <= polls + 1, f"sub-tasks still polled after the stop: {polls} -> {after}")

        runner.case("a sent message streams its answer in pieces with chain, tool and plan", streams_in_pieces)
        runner.case("stop ends the answer with the aborted text", stop_ends_aborted)
        runner.case("a reload shows the conversation from the cache", reload_shows_cache)
        runner.case("a dropped file becomes an attachment and is sent", dropped_file_is_attachment)
        runner.case("model output with raw HTML and a javascript: link runs and opens nothing",
                    untrusted_output_runs_nothing)
        runner.case("a slash command typed or picked while an answer streams never reaches /api/chat",
                    slash_during_answer)
        runner.case("a stopped answer shows no running tool row and polls no sub-tasks",
                    stopped_answer_has_no_running_tool)
    shutil.rmtree(opener_dir, ignore_errors=True)
    return runner.finish("suite_chat")


if __name__ == "__main__":
    sys.exit(main())
