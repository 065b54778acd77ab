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
section says the service does not run. The connect attempts and the sessions' ends
run from suite_attempts.py, which takes its cases from here."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from harness import ANSWER_WAIT, FAKE_PACKAGE, ONE_ANSWER, Program, Runner, check, free_port, parse_args, wait_until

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


def read_jsonl(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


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
        with open(os.path.join(self.dir, "stand-in.log"), "ab") as log:
            self.proc = subprocess.Popen([sys.executable, "-m", "brivok.main", "serve"], cwd=self.dir, env=env,
                                         stdout=log, stderr=subprocess.STDOUT)
        # It answers, or it ended (and says why).
        wait_until(lambda: self.healthy() or self.proc.poll() is not None, timeout=ANSWER_WAIT, what="the remote stand-in")
        if self.proc.poll() is not None:
            with open(os.path.join(self.dir, "stand-in.log"), encoding="utf-8", errors="replace") as f:
                raise AssertionError(f"the remote stand-in on port {self.port} ended ({self.proc.returncode}): {f.read()[-500:]!r}")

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
            return json.loads(opener.open(self.base + "/api/health", timeout=ONE_ANSWER).read()).get("version") == self.version
        except OSError:
            return False

    def requests(self):
        return read_jsonl(os.path.join(self.dir, "data", "fake_requests.jsonl"))

    def answers(self):
        """The answers it gave, as {"method", "path"} records, once written."""
        return read_jsonl(os.path.join(self.dir, "data", "fake_answers.jsonl"))

    def set_knobs(self, **changes):
        """Changes its knobs while it runs (a held answer goes out once route_hold no longer lists it)."""
        self.knobs.update(changes)
        tmp = os.path.join(self.dir, "fake_backend.json.tmp")
        with open(tmp, "w") as f:
            json.dump(self.knobs, f)
        os.replace(tmp, os.path.join(self.dir, "fake_backend.json"))

    def token(self, session=None):
        """The token its login issues in `session` (by default in its sessions now)."""
        n = int(self.knobs.get("session") or 0) if session is None else session
        token = self.knobs.get("access_token") or f"token-{self.knobs.get('password')}"
        return f"{token}-s{n}" if n else token

    def issued(self):
        """Every token it issued: the one of each of its sessions so far (none without a password)."""
        if not self.knobs.get("password"):
            return set()
        return {self.token(n) for n in range(int(self.knobs.get("session") or 0) + 1)}

    def tokens_received(self):
        """(request, token) of every request that carried a token: its routes, its socket and its health."""
        got = [(f"{r['method']} {r['path']}", r["token"]) for r in self.requests() if r.get("token")]
        try:
            with open(os.path.join(self.dir, "data", "fake_health_checks"), encoding="utf-8") as f:
                got += [("GET /api/health", t) for t in f.read().split() if t != "-"]
        except OSError:
            pass
        return got

    def state(self):
        """Whether its process runs, for failure messages."""
        return "its process runs" if self.proc.poll() is None else f"its process ended ({self.proc.returncode})"

    def all_answered(self, path):
        """True when every GET of `path` it received has been answered."""
        asked = sum(1 for r in self.requests() if r.get("method") == "GET" and r.get("path") == path)
        return asked == sum(1 for r in self.answers() if r.get("method") == "GET" and r.get("path") == path)

    def __exit__(self, *exc):
        self.stop()
        if not self.folder:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


class Unanswered:
    """A loopback port on which no backend answers: every connection is taken and closed at once, and
    counted, so a test sees the page's requests to a stopped local backend."""

    def __init__(self, port):
        self.port = port
        self.count = 0

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return self

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()
            self.count += 1

    def __exit__(self, *exc):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(10)
        return False


def stored_remote_address(opts, runner):
    with RemoteService() as remote, Program(opts, workspace=True, backend=False) as app:
        def remote_never_used():
            wait_until(lambda: not app.backend_healthy(), timeout=30, what="no backend on 18901")
            with Unanswered(18901) as local:
                remote_never_used_while_local_down(local)

        def remote_never_used_while_local_down(local):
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
            seen = local.count
            wait_until(lambda: app.execute(CLICK_REFRESH), what="the top bar's refresh button")
            check(app.execute_async(EMIT_OPEN_STATUS) is True, "open_status emitted")
            app.click('.sidebar [data-view="status"]')
            # The three refreshes' health requests and two heartbeats after them reached the local port.
            wait_until(lambda: local.count >= seen + 5, timeout=60, what="the refreshes and two heartbeats at the local port")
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
            connect(app, remote.base)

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


CLICK_DISCONNECT = """
  const b = [...document.querySelectorAll('.topbar-right button')].find((x) => /^(断开连接|断开|Disconnect)$/.test(x.textContent.trim()));
  if (!b) return false;
  b.click();
  return true;
"""

# Confirms the connect dialog when its field holds `arguments[0]` (typed again otherwise): true once confirmed.
CONFIRM_ADDRESS = """
  const input = document.querySelector('#connect-dialog input');
  const ok = document.querySelector('#connect-dialog button.btn.primary');
  if (!input || !ok) return false;
  if (input.value !== arguments[0]) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
    input.dispatchEvent(new Event('input', {bubbles: true}));
    return false;
  }
  ok.click();
  return true;
"""

# The page is connected to the remote at `arguments[0]`: the remote pill, the disconnect button, and
# that address stored as the one in use.
CONNECTED_TO = """
  return !!document.querySelector('.topbar .pill.remote')
    && [...document.querySelectorAll('.topbar-right button')].some((x) => /^(断开|Disconnect)$/.test(x.textContent.trim()))
    && localStorage.getItem('brivok_apiBaseUrl') === arguments[0];
"""


# What a connect left on the page: its toasts, the dialog, a login screen, the stored address.
CONNECT_STATE = """
  return {toasts: [...document.querySelectorAll('.toast')].map((x) => x.innerText.trim()),
          dialog: !!document.getElementById('connect-dialog'), login: !!document.querySelector('input[type=password]'),
          stored: localStorage.getItem('brivok_apiBaseUrl')};
"""


def connect(app, base, version=None):
    """Connects the page to the remote at `base` through the top bar's dialog."""
    wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
    wait_until(lambda: app.execute(CONFIRM_ADDRESS, base), what="the address typed into the connect dialog and confirmed")
    try:
        wait_until(lambda: app.execute(CONNECTED_TO, base), timeout=30, what=f"the page connected to {base}")
    except AssertionError:
        app.screenshot("connection_connect_failed")
        raise AssertionError(f"the page did not connect to {base}: {app.execute(CONNECT_STATE)}") from None


A_SKILL = "a-only-skill-e2e"
PDF_SWITCH = '.sk-card[data-skill="pdf-reader"] input[type=checkbox]'
A_TOKEN = "token-of-server-a-e2e"
ERROR_TOASTS = "return [...document.querySelectorAll('.toast.toast-error')].map((x) => x.innerText);"


def two_servers_one_slow(opts, runner):
    """Two remote services, A holding its skill list and settings until the test lets them go, B at once."""
    a_knobs = {"route_hold": ["/api/skills", "/api/config/env"],
               "extra_skills": [{"skill_id": A_SKILL, "name": A_SKILL, "description": "only on A", "system": False,
                                 "enabled": True, "path": f"/skills/{A_SKILL}/SKILL.md", "config": []}]}
    with RemoteService(knobs=a_knobs, version="7.7.7-a") as a, RemoteService(version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:
        ws = app.workspace_dir()
        with open(os.path.join(a.dir, ".env"), "a", encoding="utf-8") as f:
            f.write(f"TELEGRAM_ENABLED=true\nTELEGRAM_BOT_TOKEN={A_TOKEN}\n")

        def a_answers(*paths):
            """Lets A's held answers go and waits until A has given every one of them."""
            a.set_knobs(route_hold=[])
            wait_until(lambda: all(a.all_answered(p) for p in paths), what=f"A's answers to {paths}")

        def skills_of_a_never_on_b():
            connect(app, a.base, a.version)
            app.navigate("#/skills")
            wait_until(lambda: any(r.get("path") == "/api/skills" for r in a.requests()), what="A asked for its skills")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            connect(app, b.base, b.version)
            wait_until(lambda: app.execute("return !!document.querySelector('.sk-card[data-skill=\"pdf-reader\"]');"),
                       timeout=30, what="B's skill list")
            # A answers now, the page on B.
            a_answers("/api/skills", "/api/config/env")
            # A save on B: switch one of B's skills off (the switch shows it) and save the list.
            check(app.click_in_own_task(PDF_SWITCH), "no switch on B's pdf-reader")
            wait_until(lambda: app.execute("const b = document.querySelector(arguments[0]); return !!b && !b.checked;", PDF_SWITCH),
                       what="B's pdf-reader switched off")
            wait_until(lambda: app.execute("const b = document.querySelector('[data-action=skills-save]'); if (!b) return false;"
                                           " b.click(); return true;"), what="the skills' save button")
            posted = lambda: any(r.get("path") == "/api/config/skills" and r.get("method") == "POST" for r in b.requests())
            wait_until(lambda: posted() or app.execute(ERROR_TOASTS), what="the save posted to B, or its error")
            if not posted():
                app.screenshot("connection_skills_save_on_b")
                check(False, f"no save reached B: {app.execute(ERROR_TOASTS)}")
            shown = app.text("body")
            if A_SKILL in shown:
                app.screenshot("connection_a_skills_on_b")
            check(A_SKILL not in shown, "A's skill list is shown on B")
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
            a.set_knobs(route_hold=["/api/config/env"])
            asked = sum(1 for r in a.requests() if r.get("path") == "/api/config/env")
            connect(app, a.base, a.version)
            app.navigate("#/config/im")
            wait_until(lambda: app.execute("return !!document.getElementById('cfg-save');"), what="the IM step")
            wait_until(lambda: sum(1 for r in a.requests() if r.get("path") == "/api/config/env") > asked,
                       what="A asked for its settings")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            wait_until(lambda: app.execute("return !document.querySelector('.topbar .pill.remote');"), what="local mode")
            # A's settings arrive now, the page in local mode.
            a_answers("/api/config/env")
            app.navigate("#/config/im")
            wait_until(lambda: app.execute("return !!document.getElementById('cfg-save');"), what="the IM step")
            app.click("#cfg-save")
            wait_until(lambda: app.execute("return !!document.querySelector('.toast.toast-success, .toast.toast-error');"),
                       what="the save's toast")
            values = app.execute("return [...document.querySelectorAll('input')].map((i) => i.value);")
            if A_TOKEN in values:
                app.screenshot("connection_a_token_in_local_draft")
            check(A_TOKEN not in values, "A's token is in the local draft")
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
SELECT_ALL_BOX = ".mem-table th input[type=checkbox]"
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
# The memory view as the test found it (marked), the select-all box and the delete-selected button.
MEMORY_VIEW_STATE = """
  const v = document.querySelector('.memory-view');
  const box = document.querySelector('.mem-table th input[type=checkbox]');
  return {same: !!v && v.__e2eSeen === true, checked: !!box && box.checked,
          deleteShown: !!document.querySelector('[data-action=batch-delete]')};
"""
# The view's own reload button (刷新).
RELOAD_MEMORIES = """
  const b = [...document.querySelectorAll('.memory-view .vf-head button')].find((x) => /刷新|Refresh/.test(x.textContent));
  if (!b) return false;
  b.click();
  return true;
"""


def memories_follow_the_connection(opts, runner):
    """Two remote services with memories of their own, B holding its memory list until the test lets it go."""
    with RemoteService(knobs={"memories": A_MEMORIES}, version="7.7.7-a") as a, \
            RemoteService(knobs={"route_hold": ["/api/memories"]}, version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:

        reloaded = {"at": 0}

        def b_list_shown():
            """B's memories as the view's final list: shown, and every list request to B answered.
            A load the page gave up on (its request time-out ran out on a loaded machine) is reloaded
            with the view's button, as a user would."""
            done = b.all_answered("/api/memories")
            if done and sorted(app.execute(MEMORY_ROWS) or []) == B_MEMORY_IDS:
                return True
            asked = sum(1 for r in b.requests() if r.get("path") == "/api/memories")
            if done and asked > reloaded["at"] and app.execute(ERROR_TOASTS) and app.execute(RELOAD_MEMORIES):
                reloaded["at"] = asked
            return False

        def memories_of_a_never_on_b():
            connect(app, a.base, a.version)
            app.navigate("#/memory")
            wait_until(lambda: sorted(app.execute(MEMORY_ROWS) or []) == [m["id"] for m in A_MEMORIES],
                       timeout=30, what="A's memories")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            connect(app, b.base, b.version)
            # The view asked B, whose list is held on its way.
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
            b.set_knobs(route_hold=[])
            wait_until(b_list_shown, timeout=60, what="B's memories")
            app.execute("document.querySelector('.memory-view').__e2eSeen = true;")
            check(app.execute("const b = document.querySelector(arguments[0]); return !!b && !b.checked;", SELECT_ALL_BOX),
                  "no unchecked select-all box on B's list")
            check(app.click_in_own_task(SELECT_ALL_BOX), "no select-all box on B's list")
            # One click: the view keeps it (the box checked, the delete button shown) and is not started afresh.
            try:
                wait_until(lambda: (lambda st: st["same"] and st["checked"] and st["deleteShown"])(app.execute(MEMORY_VIEW_STATE)),
                           what="the selection of B's memories")
            except AssertionError:
                app.screenshot("connection_memory_selection_lost")
                raise AssertionError(f"the click on select-all did not hold: {app.execute(MEMORY_VIEW_STATE)}") from None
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
DOCS_SAY_DOWN = ("const s = document.querySelector('.docs-down [data-service-down]');"
                 " return !!s && /后端服务未启动|not running/.test(s.innerText);")
DOCS_FRAME = "const f = document.querySelector('iframe.docs-frame'); return f ? f.src : null;"


def requests_landed(app, quiet=3.0, timeout=30):
    """How many requests the local backend received once none came for `quiet` seconds."""
    count, since, deadline = len(app.requests()), time.time(), time.time() + timeout
    while time.time() - since < quiet and time.time() < deadline:
        time.sleep(0.2)
        now = len(app.requests())
        if now != count:
            count, since = now, time.time()
    return count


def disconnected_from_running_local(opts, runner):
    """The program's local backend running and joined by the page, then 断开."""
    with Program(opts, workspace=True, backend=True) as app:
        app.wait_backend()

        def im_step_sends_nothing():
            # Joined to the running local backend: the top bar offers 断开; then no service is in use.
            wait_until(lambda: app.execute(CLICK_DISCONNECT), timeout=60, what="the top bar's disconnect button")
            wait_until(lambda: app.execute(OFFERS_CONNECT), what="the top bar offering 连接服务")
            # What the page sent while it joined, before 断开, may still be on its way on a loaded machine.
            seen = requests_landed(app)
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

        def docs_ask_nothing():
            # Still (or again) disconnected, the local backend running.
            if app.execute(CLICK_DISCONNECT):
                wait_until(lambda: app.execute(OFFERS_CONNECT), what="the top bar offering 连接服务")
            check(app.execute(OFFERS_CONNECT), "the page is not disconnected")
            check(app.backend_healthy(), "the local backend does not run")
            docs = lambda: [(r["method"], r["path"]) for r in app.requests() if r.get("path", "").startswith("/user-docs")]
            app.navigate("#/docs")
            # The docs view settles: it says the service does not run, or it framed a backend's docs.
            wait_until(lambda: app.execute(DOCS_SAY_DOWN) or app.execute(DOCS_FRAME) or docs(), timeout=30,
                       what="the docs view's state")
            if docs() or app.execute(DOCS_FRAME):
                app.screenshot("connection_docs_after_disconnect")
            check(app.execute(DOCS_FRAME) is None, f"the docs view frames {app.execute(DOCS_FRAME)}")
            check(app.execute(DOCS_SAY_DOWN), f"the docs view: {app.text('.main')!r}")
            check(docs() == [], f"the local backend was asked for {docs()} after the disconnect")

        runner.case("after a disconnect from the running local backend, the docs view asks it nothing", docs_ask_nothing)


# ---- a connect is one attempt, and the user's last choice wins ----

CANCEL_CONNECT = """
  const b = [...document.querySelectorAll('#connect-dialog .dialog-foot button')].find((x) => !x.classList.contains('primary'));
  if (!b) return false;
  b.click();
  return true;
"""
DIALOG_OPEN = "return !!document.getElementById('connect-dialog');"
LOGIN_SHOWN = "return !!document.querySelector('form.login');"
# Types `arguments[0]` as the login screen's password and presses 登录: true once pressed.
LOGIN_WITH = """
  const f = document.querySelector('form.login');
  const input = f && f.querySelector('input[type=password]');
  const ok = f && f.querySelector('button[type=submit]');
  if (!input || !ok) return false;
  if (input.value !== arguments[0]) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
    input.dispatchEvent(new Event('input', {bubbles: true}));
    return false;
  }
  if (ok.disabled) return false;
  ok.click();
  return true;
"""
LEAVE_LOGIN = """
  const b = [...document.querySelectorAll('form.login button.link')].find((x) => /^(切换服务器|Switch server)$/.test(x.textContent.trim()));
  if (!b) return false;
  b.click();
  return true;
"""
# No service in use: no remote pill, the top bar offers 连接服务.
ON_NONE = ("return !document.querySelector('.topbar .pill.remote') && [...document.querySelectorAll('.topbar-right button')]"
           ".some((x) => /^(连接服务|Connect)$/.test(x.textContent.trim()));")
STORED_TOKEN = ("return {token: localStorage.getItem('brivok_access_token'),"
                " issuer: localStorage.getItem('brivok_access_token_origin')};")
# One request of the page's own to `arguments[0]`, through the program as every loopback request
# goes, and a frame drawn after it: what the program handed the page before is handled by then.
ROUND_TRIP = """
  const [base, done] = arguments;
  fetch(base + '/api/health').then(() => requestAnimationFrame(() => done(true)), (e) => done(String(e)));
"""
OFFERS_DISCONNECT = ("return [...document.querySelectorAll('.topbar-right button')]"
                     ".some((x) => /^(断开|Disconnect)$/.test(x.textContent.trim()));")
ON_REMOTE = "return !!document.querySelector('.topbar .pill.remote') && " + OFFERS_DISCONNECT[len("return "):]
CONNECTED_TOASTS = "return [...document.querySelectorAll('.toast')].filter((x) => /已连接到服务|Connected to the service/.test(x.innerText)).length;"


def health_checks(service):
    """How many health requests `service` has received."""
    try:
        with open(os.path.join(service.dir, "data", "fake_health_checks")) as f:
            return len(f.read().split())
    except OSError:
        return 0


def answered(service, method, path):
    return sum(1 for r in service.answers() if r.get("method") == method and r.get("path") == path)


def handled_by_page(app, service, method, path, count):
    """Waits until `service` gave its `count`-th answer to `method` `path`, and the page had it in hand."""
    wait_until(lambda: answered(service, method, path) >= count or service.proc.poll() is not None, timeout=70,
               what=f"the answer to {method} {path}")
    check(answered(service, method, path) >= count, f"no answer to {method} {path}: {service.state()}")
    check(app.execute_async(ROUND_TRIP, service.base) is True, "the page's own request after the answer")


def connect_with_login(app, service, password):
    """Connects through the connect dialog and the service's login screen."""
    wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
    wait_until(lambda: app.execute(CONFIRM_ADDRESS, service.base), what="the address confirmed")
    try:
        wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=30, what="the login screen")
        wait_until(lambda: app.execute(LOGIN_WITH, password), what="the password typed and 登录 pressed")
        wait_until(lambda: app.execute(CONNECTED_TO, service.base), timeout=30, what=f"the page connected to {service.base}")
    except AssertionError as e:
        app.screenshot("connection_login_connect_failed")
        raise AssertionError(f"{e}; the page: {app.execute(CONNECT_STATE)}; {service.base} was asked "
                             f"{[(r['method'], r['path']) for r in service.requests()]}, {service.state()}") from None


def until_connect_offered(app):
    """The page finds its service down (the heartbeat, or the top bar's 刷新) and offers 连接服务."""
    app.execute(CLICK_REFRESH)
    wait_until(lambda: app.execute(OFFERS_CONNECT), timeout=90, what="the top bar offering 连接服务")


def attempts_end(opts, runner):
    """Three remote services: S with its answers held on their way, B answering at once."""
    with RemoteService(version="7.7.9-s") as s, RemoteService(version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:

        def cancelled_slow_connect():
            # No service in use: connected to B, then 断开.
            connect(app, b.base, b.version)
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            wait_until(lambda: app.execute(ON_NONE), what="no service in use")
            stored = app.execute("return localStorage.getItem('brivok_apiBaseUrl');")
            s.set_knobs(route_hold=["/api/health"])
            seen = health_checks(s)
            wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
            wait_until(lambda: app.execute(CONFIRM_ADDRESS, s.base), what="S's address confirmed")
            wait_until(lambda: health_checks(s) > seen, what="S asked for its health")
            # While S's health is on its way, the dialog shows the connect under way; 取消.
            busy = app.execute("const b = document.querySelector('#connect-dialog button.btn.primary'); return !!b && b.disabled;")
            wait_until(lambda: app.execute(CANCEL_CONNECT), what="the dialog's 取消")
            wait_until(lambda: not app.execute(DIALOG_OPEN), what="the dialog closed")
            # S's health answers now.
            s.set_knobs(route_hold=[])
            handled_by_page(app, s, "GET", "/api/health", 1)
            asked = [(r["method"], r["path"]) for r in s.requests()]
            if not app.execute(ON_NONE) or asked:
                app.screenshot("connection_cancelled_connect_went_on")
            check(app.execute(ON_NONE), "the page is not on none after the cancelled connect")
            check(asked == [], f"S was asked after the cancel: {asked}")
            check(app.execute("return localStorage.getItem('brivok_apiBaseUrl');") == stored, "S's address was stored")
            check(app.execute(ERROR_TOASTS) == [], f"error toasts: {app.execute(ERROR_TOASTS)}")
            check(busy, "the confirm was live while the connect ran")

        runner.case("a cancelled slow connect leaves the page on none", cancelled_slow_connect)

        def slow_check_overtaken():
            s.set_knobs(route_hold=["/api/auth/check"])
            checks = answered(s, "GET", "/api/auth/check")
            wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
            wait_until(lambda: app.execute(CONFIRM_ADDRESS, s.base), what="S's address confirmed")
            wait_until(lambda: any(r.get("path") == "/api/auth/check" for r in s.requests()), what="S asked for its login check")
            # B typed into the same dialog and confirmed while S's check is on its way.
            wait_until(lambda: app.execute(CONFIRM_ADDRESS, b.base), what="B's address confirmed")
            wait_until(lambda: app.execute(CONNECTED_TO, b.base), timeout=30, what="the page connected to B")
            toasts = app.execute(CONNECTED_TOASTS)
            # S's check answers now, the page on B.
            s.set_knobs(route_hold=[])
            handled_by_page(app, s, "GET", "/api/auth/check", checks + 1)
            asked = [(r["method"], r["path"]) for r in s.requests() if r.get("path") != "/api/auth/check"]
            if not app.execute(CONNECTED_TO, b.base) or asked:
                app.screenshot("connection_slow_check_won")
            check(app.execute(CONNECTED_TO, b.base), "the page left B for S")
            check(asked == [], f"S was asked after B's connect: {asked}")
            check(app.execute(CONNECTED_TOASTS) <= toasts, "a connected toast after B's")
            check(app.execute(ERROR_TOASTS) == [], f"error toasts: {app.execute(ERROR_TOASTS)}")

        runner.case("a slow login check overtaken by a connect to B leaves the page on B", slow_check_overtaken)


LOCAL_MEMORY = {"id": "local-mem-1", "type": "fact", "content": "本机的记忆", "importance_score": 0.5,
                "created_at": "2026-02-01T08:00:00"}
TYPED_CHAT = "还没发出去的话"
TYPED_MEMORY = "改了一半的记忆"
# Sets the field `arguments[0]` (an input, a text area or a select) to `arguments[1]` as a user's
# change does: true once the rendered field holds it.
SET_FIELD = """
  const [sel, value] = arguments;
  const el = document.querySelector(sel);
  if (!el) return false;
  if (el.value !== value) {
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
      : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
    return false;
  }
  return true;
"""
TYPED = """
  const v = (sel) => { const e = document.querySelector(sel); return e ? e.value : null; };
  return {chat: v('[data-testid=chat-input]'), memory: v('#mem-content')};
"""
EDIT_MEMORY = """
  const b = [...document.querySelectorAll('[data-memory=' + JSON.stringify(arguments[0]) + '] button')].find((x) => /编辑|Edit/.test(x.title));
  if (!b) return false;
  b.click();
  return true;
"""


def stop_local_backend(app):
    """The local backend the program started stops (its process ends)."""
    with open(os.path.join(app.root, "run", "brivok-default.pid"), encoding="utf-8") as f:
        text = f.read().strip()
    pid = int(text) if text.isdigit() else int(json.loads(text)["pid"])
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not app.backend_healthy(), timeout=30, what="the local backend stopped")


def login_screen_keeps_the_page(opts, runner):
    """The program's local backend running with a memory of its own; P a remote that wants a password."""
    with RemoteService(knobs={"password": "pw-of-p"}, version="7.7.9-p") as p, \
            Program(opts, workspace=True, backend=True, knobs={"memories": [LOCAL_MEMORY]}) as app:
        app.wait_backend()

        def typed_text_kept():
            wait_until(lambda: app.execute(OFFERS_DISCONNECT), timeout=60, what="the page on the local backend")
            app.navigate("#/chat")
            wait_until(lambda: app.execute(SET_FIELD, "[data-testid=chat-input]", TYPED_CHAT), timeout=30, what="the chat composer typed into")
            app.navigate("#/memory")
            wait_until(lambda: app.execute(EDIT_MEMORY, LOCAL_MEMORY["id"]), timeout=30, what="the memory's edit button")
            wait_until(lambda: app.execute(SET_FIELD, "#mem-content", TYPED_MEMORY), what="the edit dialog typed into")
            want = {"chat": TYPED_CHAT, "memory": TYPED_MEMORY}
            # The backend stops: what was typed stays.
            stop_local_backend(app)
            until_connect_offered(app)
            check(app.execute(TYPED) == want, f"typed text after the backend stopped: {app.execute(TYPED)}")
            # 连接服务 to P, which wants a login: its login screen over the page.
            wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
            wait_until(lambda: app.execute(CONFIRM_ADDRESS, p.base), what="P's address confirmed")
            wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=30, what="P's login screen")
            shown = app.execute(TYPED)
            if shown != want:
                app.screenshot("connection_login_screen_replaced_the_page")
            check(shown == want, f"typed text under the login screen: {shown}")
            wait_until(lambda: app.execute(LEAVE_LOGIN), what="the login screen's 切换服务器")
            wait_until(lambda: not app.execute(LOGIN_SHOWN), what="the login screen gone")
            left = app.execute(TYPED)
            if left != want:
                app.screenshot("connection_typed_text_lost")
            check(left == want, f"typed text after leaving the login screen: {left}")
            check(not app.execute("return !!document.querySelector('.topbar .pill.remote');"), "the page moved to P")

        runner.case("leaving a login screen keeps a memory edit dialog's text and the chat composer's", typed_text_kept)


def login_left_while_under_way(opts, runner):
    """A and C, both wanting a password; C holds its login answer until the test lets it go."""
    with RemoteService(knobs={"password": "pw-of-a"}, version="7.7.7-a") as a, \
            RemoteService(knobs={"password": "pw-of-c"}, version="7.7.9-c") as c, \
            Program(opts, workspace=True, backend=False) as app:

        def a_and_its_token_kept():
            connect_with_login(app, a, "pw-of-a")
            a_token = {"token": "token-pw-of-a", "issuer": a.base}
            check(app.execute(STORED_TOKEN) == a_token, f"A's token after its login: {app.execute(STORED_TOKEN)}")
            # A goes down; the page offers 连接服务.
            a.stop()
            until_connect_offered(app)
            c.set_knobs(route_hold=["POST /api/auth/login"])
            wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
            wait_until(lambda: app.execute(CONFIRM_ADDRESS, c.base), what="C's address confirmed")
            wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=30, what="C's login screen")
            wait_until(lambda: app.execute(LOGIN_WITH, "pw-of-c"), what="C's password typed and 登录 pressed")
            wait_until(lambda: any(r.get("path") == "/api/auth/login" for r in c.requests()), what="C asked to log in")
            # 切换服务器 while C's login is on its way; then C answers.
            wait_until(lambda: app.execute(LEAVE_LOGIN), what="the login screen's 切换服务器")
            wait_until(lambda: not app.execute(LOGIN_SHOWN), what="the login screen gone")
            c.set_knobs(route_hold=[])
            handled_by_page(app, c, "POST", "/api/auth/login", 1)
            token = app.execute(STORED_TOKEN)
            asked = [(r["method"], r["path"]) for r in c.requests() if r.get("path") not in ("/api/auth/check", "/api/auth/login")]
            on_c = app.execute(OFFERS_DISCONNECT)
            if token != a_token or asked or on_c:
                app.screenshot("connection_left_login_went_on")
            check(token == a_token, f"the stored token after the left login: {token}")
            check(asked == [], f"C was asked after its login screen was left: {asked}")
            check(not on_c, "the page moved to C")
            # A back: the page uses it again with A's token.
            a.start()
            wait_until(lambda: app.execute(OFFERS_DISCONNECT), timeout=90, what="the page back on A")
            check(app.execute(STORED_TOKEN) == a_token, f"the stored token on A again: {app.execute(STORED_TOKEN)}")

        runner.case("leaving a login screen while the login is under way keeps A and A's token", a_and_its_token_kept)


# ---- a session's end belongs to the server that ended it ----

# The page's own requests, watched as they settle (the watch hands each one on unchanged): whether
# an answer reached the page, or the page gave up on the request first.
WATCH_FETCHES = """
  if (!window.__e2eFetches) {
    const seen = window.__e2eFetches = [];
    const inner = window.fetch;
    window.fetch = function (input, init) {
      const rec = {url: typeof input === 'string' ? input : String((input && input.url) || input), status: null, error: null};
      seen.push(rec);
      const p = inner.call(window, input, init);
      p.then((r) => { rec.status = r.status; }, (e) => { rec.error = String((e && e.name) || e); });
      return p;
    };
  }
  return true;
"""
FETCHES = "return window.__e2eFetches || [];"
# Counts the login screens that show from now on, each once, however briefly it shows.
WATCH_LOGINS = """
  document.querySelectorAll('form.login').forEach((f) => { f.__e2eCounted = true; });
  window.__e2eLogins = 0;
  if (!window.__e2eLoginWatch) {
    window.__e2eLoginWatch = new MutationObserver(() => document.querySelectorAll('form.login').forEach((f) => {
      if (!f.__e2eCounted) { f.__e2eCounted = true; window.__e2eLogins += 1; }
    }));
    window.__e2eLoginWatch.observe(document.body, {childList: true, subtree: true});
  }
  return true;
"""
LOGINS_SINCE = "return window.__e2eLogins;"
LOGIN_FORMS = "return document.querySelectorAll('form.login').length;"
FOCUS_PASSWORD = "const i = document.querySelector('form.login input[type=password]'); if (!i) return false; i.focus(); return true;"
ESCAPE = "\ue00c"


def press(app, key):
    """A real key press in the window, where the focus is."""
    app.session.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})


def page_requests(app, service, path):
    """The page's requests of `path` on `service`, in order: the status of the answer that reached
    the page, the error it failed with, or None while it is on its way."""
    def on(url):
        parts = urllib.parse.urlsplit(url)
        return f"{parts.scheme}://{parts.netloc}" == service.base and parts.path == path
    return [r["status"] or r["error"] for r in app.execute(FETCHES) if on(r["url"])]


def settled(app, service, path, after):
    """How the page's requests of `path` on `service` after the first `after` ended, once all did."""
    got = page_requests(app, service, path)[after:]
    return got if got and None not in got else None


def refused(service, token, since):
    """The answers (after the first `since`) with which `service` refused a request that carried `token`."""
    return [a for a in service.answers()[since:] if a.get("status") == 401 and a.get("token") == token]


def tokenless(service, since):
    """The requests (after the first `since`) that reached `service` without a token, its login's own aside."""
    return [(r["method"], r["path"]) for r in service.requests()[since:]
            if not r.get("token") and not r.get("path", "").startswith("/api/auth/")]


def tokens_stay_with_their_issuers(*services):
    """No request carried a token to a service other than the one that issued it."""
    for s in services:
        foreign = [(what, token) for what, token in s.tokens_received() if token not in s.issued()]
        check(foreign == [], f"{s.base} received tokens it did not issue: {foreign}")


def stored(service):
    """What the page stores once logged in to `service`: the token it issues now, with its origin."""
    return {"token": service.token(), "issuer": service.base}


def end_sessions(service):
    """Every session of `service` ends: a token it issued so far is refused from now on."""
    service.set_knobs(session=int(service.knobs.get("session") or 0) + 1)


def sessions_end(opts, runner):
    """A wants a password and holds memories of its own; each case adds a B of its own."""
    with RemoteService(knobs={"password": "pw-of-a", "memories": A_MEMORIES}, version="7.7.7-a") as a, \
            Program(opts, workspace=True, backend=False) as app:
        check(app.execute(WATCH_FETCHES), "the page's requests watched")
        a_rows = sorted(m["id"] for m in A_MEMORIES)

        def late_401_after_login_to_b():
            with RemoteService(knobs={"password": "pw-of-b"}, version="7.7.8-b") as b:
                connect_with_login(app, a, "pw-of-a")
                # A's memory list held on its way; 断开; A's sessions end; a login to B; then A answers
                # 401. Once more when the page gave up on A's list first (its time-out ran out on a
                # loaded machine): that answer never reached it.
                for _ in range(3):
                    a.set_knobs(route_hold=["/api/memories"])
                    since, sent = len(a.answers()), len(page_requests(app, a, "/api/memories"))
                    a_token = stored(a)["token"]
                    app.navigate("#/memory")
                    wait_until(lambda: len(page_requests(app, a, "/api/memories")) > sent, what="the page asking A for its memories")
                    wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
                    wait_until(lambda: app.execute(ON_NONE), what="no service in use")
                    end_sessions(a)
                    connect_with_login(app, b, "pw-of-b")
                    check(app.execute(STORED_TOKEN) == stored(b), f"B's token after its login: {app.execute(STORED_TOKEN)}")
                    check(app.execute(WATCH_LOGINS), "the login screens watched")
                    a.set_knobs(route_hold=[])
                    wait_until(lambda: refused(a, a_token, since), timeout=30, what="A's 401 to its memory list")
                    outcome = wait_until(lambda: settled(app, a, "/api/memories", sent), timeout=30,
                                         what="the page's requests of A's memories settled")
                    if 401 in outcome:
                        break
                    print(f"the page gave up on A's memory list before A's answer ({outcome}): once more", flush=True)
                    app.navigate("#/chat")
                    wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
                    connect_with_login(app, a, "pw-of-a")
                else:
                    raise AssertionError("the page gave up on A's memory list before each of A's answers")
                check(app.execute_async(ROUND_TRIP, b.base) is True, "the page's own request after A's answer")
                logins, token, on_b = app.execute(LOGINS_SINCE), app.execute(STORED_TOKEN), app.execute(CONNECTED_TO, b.base)
                if logins or not on_b or token != stored(b):
                    app.screenshot("connection_late_401_logged_out_b")
                check(logins == 0 and not app.execute(LOGIN_SHOWN), f"{logins} login screens showed after A's late 401")
                check(on_b, "the page left B after A's late 401")
                check(token == stored(b), f"the stored token after A's late 401: {token}")
                # B's token still goes with the page's requests to B: its memories, asked again.
                since_b = len(b.answers())
                wait_until(lambda: app.execute(RELOAD_MEMORIES), what="the memory view's reload")
                wait_until(lambda: [x for x in b.answers()[since_b:] if x.get("path") == "/api/memories"], timeout=30,
                           what="B's answer to its memories asked again")
                wait_until(lambda: sorted(app.execute(MEMORY_ROWS) or []) == B_MEMORY_IDS, timeout=30, what="B's memories")
                again = [(x.get("token"), x.get("status")) for x in b.answers()[since_b:] if x.get("path") == "/api/memories"]
                check(all(x == (stored(b)["token"], 200) for x in again), f"B's memories asked again: {again}")
                tokens_stay_with_their_issuers(a, b)

        runner.case("a late 401 of A after a login to B leaves the page on B with B's token", late_401_after_login_to_b)

        def on_a_then_down():
            """The page on A, logged in, in the memory view; then A goes down and its sessions end.
            Answers the token A issued the page."""
            # What an earlier case left (a login screen that should not have shown) goes first.
            if app.execute(LOGIN_SHOWN):
                wait_until(lambda: app.execute(LEAVE_LOGIN), what="the login screen's 切换服务器")
                wait_until(lambda: not app.execute(LOGIN_SHOWN), what="the login screen gone")
            if not app.execute(CONNECTED_TO, a.base):
                if app.execute(CLICK_DISCONNECT):
                    wait_until(lambda: app.execute(ON_NONE), what="no service in use")
                connect_with_login(app, a, "pw-of-a")
            app.navigate("#/memory")
            wait_until(lambda: sorted(app.execute(MEMORY_ROWS) or []) == a_rows, timeout=30, what="A's memories")
            token = stored(a)
            check(app.execute(STORED_TOKEN) == token, f"A's token: {app.execute(STORED_TOKEN)}")
            a.stop()
            until_connect_offered(app)
            end_sessions(a)
            return token["token"]

        def a_back_refusing(old):
            """A comes back with its sessions gone: a read of the page's under `old` is answered 401, and
            that answer is in the page's hands."""
            since = len(a.answers())
            a.start()
            wait_until(lambda: refused(a, old, since), timeout=60, what="A's 401 to a read under its old token")
            paths = {x["path"] for x in refused(a, old, since)}
            wait_until(lambda: any(401 in page_requests(app, a, p) for p in paths), timeout=30, what="A's 401 in the page's hands")
            check(app.execute_async(ROUND_TRIP, a.base) is True, "the page's own request after A's answer")

        def expiry_during_connect():
            with RemoteService(version="7.7.8-b") as b:
                old = on_a_then_down()
                # 连接服务 to B, which needs no login: its login check is held on its way.
                b.set_knobs(route_hold=["/api/auth/check"])
                check(app.execute(WATCH_LOGINS), "the login screens watched")
                wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
                wait_until(lambda: app.execute(CONFIRM_ADDRESS, b.base), what="B's address confirmed")
                wait_until(lambda: any(r.get("path") == "/api/auth/check" for r in b.requests()), what="B asked for its login check")
                # A comes back with its sessions gone while the connect to B is under way.
                a_back_refusing(old)
                logins = app.execute(LOGINS_SINCE)
                b.set_knobs(route_hold=[])
                try:
                    wait_until(lambda: app.execute(CONNECTED_TO, b.base), timeout=30, what="the page connected to B")
                except AssertionError:
                    app.screenshot("connection_expiry_beat_the_connect")
                    raise AssertionError(f"the page did not move to B: {app.execute(CONNECT_STATE)}; "
                                         f"{logins} login screens when A's 401 came") from None
                check(app.execute_async(ROUND_TRIP, b.base) is True, "the page's own request on B")
                logins = app.execute(LOGINS_SINCE)
                if logins or not app.execute(CONNECTED_TO, b.base):
                    app.screenshot("connection_a_login_over_b")
                check(logins == 0 and not app.execute(LOGIN_SHOWN), f"{logins} login screens showed")
                check(app.execute(CONNECTED_TO, b.base), "the page left B")
                tokens_stay_with_their_issuers(a, b)

        runner.case("A's sessions ending while a connect to B is under way leave the page on B", expiry_during_connect)

        def expiry_under_login_screen():
            with RemoteService(knobs={"password": "pw-of-b"}, version="7.7.8-b") as b:
                old = on_a_then_down()
                # 连接服务 to B, which wants a password: its login screen over the page.
                wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
                wait_until(lambda: app.execute(CONFIRM_ADDRESS, b.base), what="B's address confirmed")
                wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=30, what="B's login screen")
                check(app.execute(WATCH_LOGINS), "the login screens watched")
                # A comes back with its sessions gone: a read of the page's is refused.
                since = len(a.requests())
                a_back_refusing(old)
                forms, logins = app.execute(LOGIN_FORMS), app.execute(LOGINS_SINCE)
                if forms != 1 or logins:
                    app.screenshot("connection_expiry_under_b_login")
                check(forms == 1 and logins == 0, f"{forms} login screens up, {logins} new, over B's")
                # Esc leaves B's login screen: A's shows.
                check(app.execute(FOCUS_PASSWORD), "no password field on B's login screen")
                press(app, ESCAPE)
                try:
                    wait_until(lambda: app.execute(LOGINS_SINCE) and app.execute(LOGIN_SHOWN), timeout=30,
                               what="a login screen after B's")
                except AssertionError:
                    app.screenshot("connection_expiry_lost")
                    raise AssertionError(f"no login screen for A after B's was left; A was asked without a token: "
                                         f"{tokenless(a, since)}") from None
                # It is A's: A's password logs the page in to A, with the token A issues now.
                wait_until(lambda: app.execute(LOGIN_WITH, "pw-of-a"), what="A's password typed and 登录 pressed")
                # (The address stored is B's: a connect that shows a login screen stores it at once.)
                wait_until(lambda: not app.execute(LOGIN_SHOWN) and app.execute(ON_REMOTE), timeout=30,
                           what="the login screen gone, the page on a remote service")
                check(app.execute(STORED_TOKEN) == stored(a), f"the stored token on A: {app.execute(STORED_TOKEN)}")
                # The page works on A again: its memories, asked with that token.
                since_login = len(a.answers())
                wait_until(lambda: app.execute(RELOAD_MEMORIES), timeout=30, what="the memory view's reload")
                wait_until(lambda: [x for x in a.answers()[since_login:] if x.get("path") == "/api/memories"], timeout=30,
                           what="A's answer to its memories asked again")
                wait_until(lambda: sorted(app.execute(MEMORY_ROWS) or []) == a_rows, timeout=30, what="A's memories")
                again = [(x.get("token"), x.get("status")) for x in a.answers()[since_login:] if x.get("path") == "/api/memories"]
                check(all(x == (stored(a)["token"], 200) for x in again), f"A's memories asked again: {again}")
                check(tokenless(a, since) == [], f"A was asked without a token: {tokenless(a, since)}")
                tokens_stay_with_their_issuers(a, b)

        runner.case("an expiry under B's login screen shows A's login screen when B's is left", expiry_under_login_screen)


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
