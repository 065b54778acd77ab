"""The page's connection in the real window: a remote service's address left in
storage from an earlier session is never used while the page is in local mode
(with the local backend stopped, the status panel never shows the remote's
version and the remote is never asked for its .env); connected to a remote whose
configuration reads fail, nothing of the local workspace is shown for it or sent
to it, and stopping the service stops the remote, not the local backend; and
the host page's web fonts come from a host the security policy admits. With two
remote services, A answering slowly: A's skills opened and left for B never show
on B nor reach a save posted to B, and a disconnect before A's settings arrive
keeps the local token in the draft and in the local .env. With two remotes holding
memories of their own, B answering slowly: A's memories never show on B, and a batch
delete on B posts only B's memories. With A holding a conversation and B none, the
chat on B lists none of A's, sends under an id of B's, and A's return on A. After a
disconnect from the running local backend, the IM step sends it nothing: its bots
section says the service does not run."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from harness import FAKE_PACKAGE, Program, Runner, check, free_port, parse_args, wait_until

REMOTE_VERSION = "7.7.7-remote"

CLICK_REFRESH = """
  const b = [...document.querySelectorAll('.topbar button')].find((x) => /^(刷新|Refresh)$/.test(x.textContent.trim()));
  if (!b) return false;
  b.click();
  return true;
"""

EMIT_OPEN_STATUS = """
  const done = arguments[0];
  window.__BRIVOK__.invoke('event:emit', {event: 'open_status', payload: {}}).then(() => done(true), (e) => done(String(e)));
"""

# Whether loading a stylesheet from `url` is refused by the security policy.
STYLE_VIOLATIONS = """
  const [url, done] = arguments;
  const seen = [];
  const on = (e) => { if (e.blockedURI && url.startsWith(e.blockedURI.split('?')[0])) seen.push(e.effectiveDirective); };
  document.addEventListener('securitypolicyviolation', on);
  const l = document.createElement('link');
  l.rel = 'stylesheet';
  l.media = 'print';
  l.href = url;
  document.head.appendChild(l);
  setTimeout(() => { document.removeEventListener('securitypolicyviolation', on); l.remove(); done(seen); }, 800);
"""


class RemoteService:
    """The fake backend of tests/fixtures on another loopback port, standing for a remote service
    (`port` 18901 and `folder` a workspace folder make it a local backend started outside the program)."""

    def __init__(self, knobs=None, port=None, folder=None, version=REMOTE_VERSION):
        self.knobs = dict(knobs or {}, version=version)
        self.port = port
        self.folder = folder
        self.version = version

    def __enter__(self):
        self.dir = self.folder or tempfile.mkdtemp(prefix="brivok-remote-")
        self.port = self.port or free_port()
        if not self.folder:
            with open(os.path.join(self.dir, ".env"), "w") as f:
                f.write(f"API_PORT={self.port}\nREMOTE_SECRET=remote-secret\n")
        with open(os.path.join(self.dir, "fake_backend.json"), "w") as f:
            json.dump(self.knobs, f)
        self.base = f"http://127.0.0.1:{self.port}"
        self.start()
        return self

    def start(self):
        """Starts the service (again, after `stop`: same port, same folder)."""
        env = dict(os.environ, PYTHONPATH=FAKE_PACKAGE)
        self.proc = subprocess.Popen([sys.executable, "-m", "brivok.main", "serve"], cwd=self.dir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.healthy, timeout=20, what="the remote stand-in")

    def stop(self):
        """Stops the service; its folder and what it recorded stay."""
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)

    def healthy(self):
        import urllib.request
        try:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            return json.loads(opener.open(self.base + "/api/health", timeout=2).read()).get("version") == self.version
        except OSError:
            return False

    def requests(self):
        try:
            with open(os.path.join(self.dir, "data", "fake_requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def __exit__(self, *exc):
        self.stop()
        if not self.folder:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


def stored_remote_address(opts, runner):
    with RemoteService() as remote, Program(opts, workspace=True, backend=False) as app:
        def remote_never_used():
            wait_until(lambda: not app.backend_healthy(), timeout=30, what="no backend on 18901")
            # An earlier session connected to the remote service: its address is in storage.
            app.execute("window.__e2eBefore = true; localStorage.setItem('brivok_apiBaseUrl', arguments[0]);"
                        "location.reload();", remote.base)
            wait_until(lambda: app.execute("return !window.__e2eBefore && document.getElementById('boot') === null"
                                           " && !!document.querySelector('.topbar');"),
                       timeout=30, what="the page after the reload")
            check(app.execute("return localStorage.getItem('brivok_apiBaseUrl');") == remote.base, "the stored address")
            app.navigate("#/status")
            wait_until(lambda: app.execute("return !!document.getElementById('service-badge');"), what="the status panel")
            # The refreshes that used the stored address: the top bar's, "open_status" and choosing the panel.
            wait_until(lambda: app.execute(CLICK_REFRESH), what="the top bar's refresh button")
            check(app.execute_async(EMIT_OPEN_STATUS) is True, "open_status emitted")
            app.click('.sidebar [data-view="status"]')
            time.sleep(7)  # a heartbeat or two, and the refreshes' answers
            badge = app.execute("const b = document.getElementById('service-badge'); return b && b.dataset.running;")
            page = app.text("body")
            if REMOTE_VERSION in page or badge != "false":
                app.screenshot("connection_remote_used")
            check(REMOTE_VERSION not in page, "the page shows the remote's version")
            check(badge == "false", f"the local service shows as running: {badge!r}")
            asked = [r.get("path") for r in remote.requests()]
            check("/api/config/env" not in asked, f"the remote was asked for its .env: {asked}")
            check(asked == [], f"the remote received requests: {asked}")

        runner.case("a stored remote address with the local backend stopped is never used", remote_never_used)

        def no_outside_request():
            # Everything the window has fetched since start, and every link of the page.
            got = app.execute("return {here: location.protocol + '//' + location.host,"
                              " urls: performance.getEntriesByType('resource').map((e) => e.name)"
                              ".concat([...document.querySelectorAll('link[href]')].map((l) => l.href))};")
            local = (got["here"], "http://127.0.0.1:", "http://localhost:", "data:", "blob:")
            outside = [u for u in got["urls"] if not u.startswith(local)]
            check(outside == [], f"outside requests at start: {outside}")
            # The policy itself refuses an outside stylesheet.
            refused = app.execute_async(STYLE_VIOLATIONS, "https://fonts.example.org/css2?family=X")
            check(refused and refused[0].startswith("style-src"), f"violations for a foreign host: {refused}")

        runner.case("the window requests nothing from outside at start", no_outside_request)


LOCAL_SECRET = "local-telegram-token-e2e"
LOCAL_ENDPOINT = "local-only-endpoint"
LOCAL_VERSION = "1.0.0-local"

CLICK_CONNECT = """
  const b = [...document.querySelectorAll('.topbar-right button')].find((x) => /^(连接服务|Connect)$/.test(x.textContent.trim()));
  if (!b) return false;
  b.click();
  return true;
"""

CONFIRM_CONNECT = """
  const b = document.querySelector('#connect-dialog button.btn.primary');
  if (!b) return false;
  b.click();
  return true;
"""


def connected_to_failing_remote(opts, runner):
    """The desktop connected to a remote whose .env and endpoint reads fail, the local workspace
    holding a secret and an endpoint of its own."""
    with RemoteService(knobs={"config_read_status": 503}) as remote, Program(opts, workspace=True, backend=False) as app:
        ws = app.workspace_dir()

        def nothing_local_reaches_the_remote():
            with open(os.path.join(ws, ".env"), "a", encoding="utf-8") as f:
                f.write(f"\nTELEGRAM_ENABLED=true\nTELEGRAM_BOT_TOKEN={LOCAL_SECRET}\nLOCAL_KEY=sk-local\n")
            with open(os.path.join(ws, "data", "llm_endpoints.json"), "w", encoding="utf-8") as f:
                json.dump({"endpoints": [{"name": LOCAL_ENDPOINT, "provider": "openai", "base_url": "https://api.example.com/v1",
                                          "model": "m", "api_key_env": "LOCAL_KEY"}], "settings": {}}, f)
            # The page loads the local .env into its draft, then connects to the remote.
            app.execute("window.__e2eBefore = true; localStorage.setItem('brivok_apiBaseUrl', arguments[0]);"
                        "location.reload();", remote.base)
            wait_until(lambda: app.execute("return !window.__e2eBefore && document.getElementById('boot') === null"
                                           " && !!document.querySelector('.topbar');"),
                       timeout=30, what="the page after the reload")
            wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
            wait_until(lambda: app.execute(CONFIRM_CONNECT), what="the connect dialog's button")
            wait_until(lambda: app.execute("return !!document.querySelector('.topbar .pill.remote');"),
                       timeout=30, what="the page connected to the remote")

            app.navigate("#/config/llm")
            wait_until(lambda: app.execute("return !!document.querySelector('.llm-load-error') ||"
                                           " !!document.querySelector('.llm-row');"), what="the endpoint list or its error")
            page = app.text("body")
            if LOCAL_ENDPOINT in page:
                app.screenshot("connection_local_endpoints_shown")
            check(LOCAL_ENDPOINT not in page, "the local endpoint list is shown for the remote")
            check(app.execute("return !!document.querySelector('.llm-load-error');"), "no read error on the LLM step")

            app.navigate("#/config/im")
            wait_until(lambda: app.execute("return !!document.getElementById('cfg-save');"), what="the IM step")
            check(app.execute("return !!document.querySelector('.cfg-read-error');"), "no read error on the IM step")
            app.click("#cfg-save")
            wait_until(lambda: app.execute("return [...document.querySelectorAll('.toast.toast-error')]"
                                           ".some((x) => /未保存任何内容|nothing was saved/.test(x.innerText));"),
                       what="the blocked save's message")
            # The endpoint health probe that follows a connection is a POST that carries no data.
            sent = [r for r in remote.requests() if r.get("method") != "GET" and r.get("path") != "/api/health/check"]
            leaked = [r for r in remote.requests() if LOCAL_SECRET in r.get("body", "") or LOCAL_ENDPOINT in r.get("body", "")]
            check(sent == [], f"the remote received writes: {[(r['method'], r['path']) for r in sent]}")
            check(leaked == [], f"local values reached the remote: {leaked}")

        runner.case("a remote whose configuration reads fail gets nothing of the local workspace",
                    nothing_local_reaches_the_remote)

        def stop_acts_on_the_remote():
            # A local backend started outside the program, on the local port.
            with RemoteService(port=18901, folder=ws, version=LOCAL_VERSION) as local:
                app.navigate("#/status")
                wait_until(lambda: app.execute("return !!document.getElementById('service-stop');"),
                           what="the stop button of the connected service")
                app.click("#service-stop")
                wait_until(lambda: not remote.healthy(), timeout=30, what="the remote stopped")
                wait_until(lambda: app.execute("const b = document.getElementById('service-badge');"
                                               " return b && b.dataset.running === 'false';"), what="the panel showing it stopped")
                check(local.healthy(), "the local backend was stopped")

        runner.case("stopping the service while connected to a remote stops the remote, not the local backend",
                    stop_acts_on_the_remote)


# Types `arguments[0]` into the connect dialog's address field (as React sees a user's typing).
# True once the field holds it (typed again while the dialog is still settling).
TYPE_ADDRESS = """
  const input = document.querySelector('#connect-dialog input');
  if (!input) return false;
  if (input.value === arguments[0]) return true;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
  input.dispatchEvent(new Event('input', {bubbles: true}));
  return false;
"""

CLICK_DISCONNECT = """
  const b = [...document.querySelectorAll('.topbar-right button')].find((x) => /^(断开连接|断开|Disconnect)$/.test(x.textContent.trim()));
  if (!b) return false;
  b.click();
  return true;
"""

A_SKILL = "a-only-skill-e2e"
A_TOKEN = "token-of-server-a-e2e"
SLOW_S = 8


def connect(app, base, version):
    """Connects the page to the remote at `base` through the top bar's dialog."""
    wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
    wait_until(lambda: app.execute(TYPE_ADDRESS, base), what="the address typed into the connect dialog")
    time.sleep(0.5)
    check(app.execute(TYPE_ADDRESS, base), "the typed address stays")
    wait_until(lambda: app.execute(CONFIRM_CONNECT), what="the connect dialog's button")
    wait_until(lambda: app.execute("return !!document.querySelector('.topbar .pill.remote');"),
               timeout=30, what=f"the page connected to {base}")


def two_servers_one_slow(opts, runner):
    """Two remote services, A answering its skill list and settings slowly, B at once."""
    a_knobs = {"route_delay": {"/api/skills": SLOW_S, "/api/config/env": SLOW_S},
               "extra_skills": [{"skill_id": A_SKILL, "name": A_SKILL, "description": "only on A", "system": False,
                                 "enabled": True, "path": f"/skills/{A_SKILL}/SKILL.md", "config": []}]}
    with RemoteService(knobs=a_knobs, version="7.7.7-a") as a, RemoteService(version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:
        ws = app.workspace_dir()
        with open(os.path.join(a.dir, ".env"), "a", encoding="utf-8") as f:
            f.write(f"TELEGRAM_ENABLED=true\nTELEGRAM_BOT_TOKEN={A_TOKEN}\n")

        def skills_of_a_never_on_b():
            connect(app, a.base, a.version)
            app.navigate("#/skills")
            wait_until(lambda: any(r.get("path") == "/api/skills" for r in a.requests()), what="A asked for its skills")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            connect(app, b.base, b.version)
            wait_until(lambda: app.execute("return !!document.querySelector('.sk-card[data-skill=\"pdf-reader\"]');"),
                       timeout=30, what="B's skill list")
            time.sleep(SLOW_S + 3)  # A answers meanwhile
            shown = app.text("body")
            if A_SKILL in shown:
                app.screenshot("connection_a_skills_on_b")
            check(A_SKILL not in shown, "A's skill list is shown on B")
            # A save on B: switch one of B's skills off and save the list.
            app.execute("document.querySelector('.sk-card[data-skill=\"pdf-reader\"] input[type=checkbox]').click();")
            wait_until(lambda: app.execute("const b = document.querySelector('[data-action=skills-save]'); if (!b) return false;"
                                           " b.click(); return true;"), what="the skills' save button")
            posted = lambda: any(r.get("path") == "/api/config/skills" and r.get("method") == "POST" for r in b.requests())
            toasts = "return [...document.querySelectorAll('.toast.toast-error')].map((x) => x.innerText);"
            wait_until(lambda: posted() or app.execute(toasts), what="the save posted to B, or its error")
            if not posted():
                app.screenshot("connection_skills_save_on_b")
                check(False, f"no save reached B: {app.execute(toasts)}")
            posts = [r for r in b.requests() if r.get("method") != "GET"]
            check(all(A_SKILL not in r.get("body", "") for r in posts), f"A's skills were posted to B: {posts}")
            # The endpoint health probe that follows a connection is a POST that carries no data.
            writes = [(r["method"], r["path"]) for r in a.requests() if r.get("method") != "GET" and r.get("path") != "/api/health/check"]
            check(writes == [], f"A received writes: {writes}")

        runner.case("skills opened on a slow server A never show on B, and a save on B posts none of them",
                    skills_of_a_never_on_b)

        def disconnect_before_a_answers():
            # Back to local mode, the local workspace with a token of its own.
            if app.execute(CLICK_DISCONNECT):
                wait_until(lambda: app.execute("return !document.querySelector('.topbar .pill.remote');"), what="local mode")
            with open(os.path.join(ws, ".env"), "a", encoding="utf-8") as f:
                f.write(f"\nTELEGRAM_ENABLED=true\nTELEGRAM_BOT_TOKEN={LOCAL_SECRET}\n")
            connect(app, a.base, a.version)
            app.navigate("#/config/im")
            wait_until(lambda: app.execute("return !!document.getElementById('cfg-save');"), what="the IM step")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            wait_until(lambda: app.execute("return !document.querySelector('.topbar .pill.remote');"), what="local mode")
            time.sleep(SLOW_S + 3)  # A's settings arrive meanwhile
            values = app.execute("return [...document.querySelectorAll('input')].map((i) => i.value);")
            if A_TOKEN in values:
                app.screenshot("connection_a_token_in_local_draft")
            check(A_TOKEN not in values, "A's token is in the local draft")
            app.navigate("#/config/im")
            wait_until(lambda: app.execute("return !!document.getElementById('cfg-save');"), what="the IM step")
            app.click("#cfg-save")
            wait_until(lambda: app.execute("return !!document.querySelector('.toast.toast-success, .toast.toast-error');"),
                       what="the save's toast")
            with open(os.path.join(ws, ".env"), encoding="utf-8") as f:
                local_env = f.read()
            check(A_TOKEN not in local_env, "A's token was written to the local .env")
            check(f"TELEGRAM_BOT_TOKEN={LOCAL_SECRET}" in local_env, f"the local token is gone: {local_env!r}")

        runner.case("a disconnect before A answers keeps the local token in the draft and the local .env",
                    disconnect_before_a_answers)


A_MEMORIES = [
    {"id": f"a-mem-{i}", "type": "fact", "content": f"A 服务器的记忆 {i}", "importance_score": 0.5,
     "created_at": "2026-02-01T08:00:00"} for i in (1, 2, 3)]
B_MEMORY_IDS = ["m1", "m2", "m3"]

MEMORY_ROWS = "return [...document.querySelectorAll('[data-memory]')].map((e) => e.dataset.memory);"

# 全选 → 删除选中 → 确认, as a user does it on the list the view shows: each step true once done.
SELECT_ALL = """
  const box = document.querySelector('.mem-table th input[type=checkbox]');
  if (!box) return false;
  if (!box.checked) box.click();
  return true;
"""
DELETE_SELECTED = """
  const b = document.querySelector('[data-action=batch-delete]');
  if (!b) return false;
  b.click();
  return true;
"""
CONFIRM = """
  const b = document.querySelector('#confirm-dialog .modal-buttons .btn.danger');
  if (!b) return false;
  b.click();
  return true;
"""


def memories_follow_the_connection(opts, runner):
    """Two remote services with memories of their own, B answering its memory list slowly."""
    with RemoteService(knobs={"memories": A_MEMORIES}, version="7.7.7-a") as a, \
            RemoteService(knobs={"route_delay": {"/api/memories": SLOW_S}}, version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:

        def memories_of_a_never_on_b():
            connect(app, a.base, a.version)
            app.navigate("#/memory")
            wait_until(lambda: sorted(app.execute(MEMORY_ROWS) or []) == [m["id"] for m in A_MEMORIES],
                       timeout=30, what="A's memories")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            connect(app, b.base, b.version)
            # The view asked B, whose list is still on its way.
            wait_until(lambda: any(r.get("path") == "/api/memories" for r in b.requests()), what="B asked for its memories")
            rows = app.execute(MEMORY_ROWS) or []
            shown = app.text("body")
            if rows or any(m["content"] in shown for m in A_MEMORIES):
                app.screenshot("connection_a_memories_on_b")
            check(rows == [], f"memories shown while B's list is on its way: {rows}")
            check(not any(m["content"] in shown for m in A_MEMORIES), "A's memories are shown on B")
            # Nothing to select yet: a select-all finds no list.
            check(not app.execute(SELECT_ALL), "a list to select while B's list is on its way")
            # B's list arrives; 全选 → 删除选中 → 确认 deletes what B holds.
            wait_until(lambda: sorted(app.execute(MEMORY_ROWS) or []) == B_MEMORY_IDS, timeout=SLOW_S + 30,
                       what="B's memories")
            wait_until(lambda: app.execute(SELECT_ALL), what="the select-all box")
            wait_until(lambda: app.execute(DELETE_SELECTED), what="the delete-selected button")
            wait_until(lambda: app.execute(CONFIRM), what="the confirmation's button")
            deletes = lambda: [r for r in b.requests() if r.get("path") == "/api/memories/batch-delete"]
            wait_until(lambda: deletes(), what="the batch delete posted to B")
            posted = [sorted(json.loads(r.get("body") or "{}").get("ids") or []) for r in deletes()]
            check(posted == [B_MEMORY_IDS], f"the batch delete posted {posted}, not B's memories")
            writes = [(r["method"], r["path"]) for r in a.requests() if r.get("method") != "GET" and r.get("path") != "/api/health/check"]
            check(writes == [], f"A received writes: {writes}")

        runner.case("memories shown on A never show on a slow B, and a batch delete on B posts only B's memories",
                    memories_of_a_never_on_b)


A_CONV = "a-conv-e2e"
A_CHAT = {
    "chat_sessions": [{"id": A_CONV, "title": "A 服务器的对话", "lastMessage": "A 服务器的回答", "timestamp": 1767225600,
                       "messageCount": 2}],
    "chat_history": {A_CONV: [
        {"id": "a-u", "role": "user", "content": "A 服务器的问题", "timestamp": 1767225600},
        {"id": "a-a", "role": "assistant", "content": "A 服务器的回答", "timestamp": 1767225601}]},
}
CONV_IDS = "return [...document.querySelectorAll('.chat-conv[data-conv-id]')].map((e) => e.dataset.convId);"
OPEN_CONV = "const e = document.querySelector('.chat-conv.active'); return e ? e.dataset.convId : null;"
CHAT_TEXT = "const m = document.querySelector('.chat-main'); return m ? m.innerText : '';"
# Types `arguments[0]` into the chat's input and presses Enter; true once the input took it.
CHAT_SEND = """
  const ta = document.querySelector('[data-testid=chat-input]');
  if (!ta || ta.disabled) return false;
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(ta, arguments[0]);
  ta.dispatchEvent(new Event('input', {bubbles: true}));
  ta.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
  return true;
"""
LAST_ANSWER_DONE = """
  const rows = document.querySelectorAll('[data-role=assistant]');
  const m = rows[rows.length - 1];
  return !!m && m.dataset.streaming !== '1' && m.innerText.includes(arguments[0]);
"""


def chat_follows_the_server(opts, runner):
    """Two remote services: A with a conversation of its own, B with none."""
    with RemoteService(knobs=A_CHAT, version="7.7.7-a") as a, \
            RemoteService(knobs={"chat_piece_delay": 0}, version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:

        def chats_to(server):
            return [json.loads(r.get("body") or "{}").get("conversation_id")
                    for r in server.requests() if r.get("method") == "POST" and r.get("path") == "/api/chat"]

        def chat_of_a_never_on_b():
            connect(app, a.base, a.version)
            app.navigate("#/chat")
            wait_until(lambda: app.execute(OPEN_CONV) == A_CONV and "A 服务器的回答" in app.execute(CHAT_TEXT),
                       timeout=30, what="A's conversation open with its messages")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            connect(app, b.base, b.version)
            wait_until(lambda: any(r.get("path") == "/api/sessions" for r in b.requests()), what="B asked for its conversations")
            listed, shown = app.execute(CONV_IDS), app.execute(CHAT_TEXT)
            if A_CONV in listed or "A 服务器" in shown:
                app.screenshot("connection_a_chat_on_b")
            check(A_CONV not in listed, f"A's conversation is listed on B: {listed}")
            check(app.execute(OPEN_CONV) is None, "a conversation is open on B")
            check("A 服务器" not in shown, "A's messages are shown on B")
            # A message sent on B goes to B under an id of B's.
            wait_until(lambda: app.execute(CHAT_SEND, "B 上的问题"), what="the chat's input")
            wait_until(lambda: chats_to(b), what="the message posted to B")
            wait_until(lambda: app.execute(LAST_ANSWER_DONE, "我收到了：B 上的问题"), timeout=30, what="B's answer")
            on_b = chats_to(b)
            check(len(on_b) == 1 and on_b[0] and on_b[0] != A_CONV, f"the message went to B under {on_b}")
            check(chats_to(a) == [], f"A received messages: {chats_to(a)}")
            check(app.execute(CONV_IDS) == on_b, f"B's list: {app.execute(CONV_IDS)}")
            # Back on A: A's conversation returns, B's does not show.
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            connect(app, a.base, a.version)
            wait_until(lambda: A_CONV in app.execute(CONV_IDS), timeout=30, what="A's conversation back in the list")
            check(app.execute(CONV_IDS) == [A_CONV], f"A's list: {app.execute(CONV_IDS)}")
            check(chats_to(a) == [], f"A received messages: {chats_to(a)}")

        runner.case("the chat on B lists none of A's conversations and sends under B's own id; back on A, A's return",
                    chat_of_a_never_on_b)


OFFERS_CONNECT = ("return [...document.querySelectorAll('.topbar-right button')]"
                  ".some((x) => /^(连接服务|Connect)$/.test(x.textContent.trim()));")
BOTS_SAY_DOWN = ("const s = document.querySelector('#im-bots [data-service-down]');"
                 " return !!s && /后端服务未启动|not running/.test(s.innerText);")


def disconnected_from_running_local(opts, runner):
    """The program's local backend running and joined by the page, then 断开."""
    with Program(opts, workspace=True, backend=True) as app:
        app.wait_backend()

        def im_step_sends_nothing():
            # Joined to the running local backend: the top bar offers 断开; then no service is in use.
            wait_until(lambda: app.execute(CLICK_DISCONNECT), timeout=60, what="the top bar's disconnect button")
            wait_until(lambda: app.execute(OFFERS_CONNECT), what="the top bar offering 连接服务")
            seen = len(app.requests())
            app.navigate("#/config/im")
            wait_until(lambda: app.execute("return !!document.getElementById('cfg-save');"), what="the IM step")
            asked = lambda: [(r["method"], r["path"]) for r in app.requests()[seen:]]
            # The bots section settles: it says the service does not run, or it asked the backend.
            wait_until(lambda: app.execute(BOTS_SAY_DOWN) or asked(), timeout=30, what="the bots section's state")
            if asked() or not app.execute(BOTS_SAY_DOWN):
                app.screenshot("connection_im_after_disconnect")
            check(asked() == [], f"the local backend received {asked()} after the disconnect")
            check(app.execute(BOTS_SAY_DOWN), f"the bots section: {app.text('#im-bots')!r}")
            check(app.execute("return !document.getElementById('im-bot-create');"), "the bots section offers to create a bot")
            check(app.execute(OFFERS_CONNECT), "the page took the local backend up again")
            check(asked() == [], f"the local backend received {asked()} after the disconnect")

        runner.case("after a disconnect from the running local backend, the IM step sends it nothing", im_step_sends_nothing)


def main():
    opts = parse_args()
    runner = Runner()
    disconnected_from_running_local(opts, runner)
    stored_remote_address(opts, runner)
    connected_to_failing_remote(opts, runner)
    two_servers_one_slow(opts, runner)
    memories_follow_the_connection(opts, runner)
    chat_follows_the_server(opts, runner)
    return runner.finish("suite_connection")


if __name__ == "__main__":
    sys.exit(main())
