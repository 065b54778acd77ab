"""End-to-end tests: the real program under Xvfb, driven through WebKitWebDriver."""
import argparse
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from harness import ANSWER_WAIT, Runner, check, copy_program, press_in_dialog, process_alive, remove_tree
from webdriver import Session, WebDriverError

INVOKE = """
const [name, args, done] = arguments;
window.__BRIVOK__.invoke(name, args).then(
  (v) => done({ok: true, value: v}), (e) => done({ok: false, value: e}));
"""


PNG_1X1 = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201e2a4a96d0000000049454e44ae426082")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CuttingDisplay:
    """A display in front of the real one (`display`): each client's
    connection is passed on until the server has answered `replies` of its
    requests, then cut, as when the display server goes away."""

    def __init__(self, display, replies):
        self.real = "/tmp/.X11-unix/X" + display.lstrip(":").split(".")[0]
        self.replies = replies
        for number in range(150, 400):
            path = f"/tmp/.X11-unix/X{number}"
            if os.path.lexists(path) or os.path.lexists(f"/tmp/.X{number}-lock"):
                continue
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                listener.bind(path)
            except OSError:
                listener.close()
                continue
            listener.listen(8)
            self.listener, self.path, self.name = listener, path, f":{number}"
            break
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._pass_on, args=(client,), daemon=True).start()

    def _pass_on(self, client):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)

        def requests():
            try:
                while data := client.recv(65536):
                    server.sendall(data)
            except OSError:
                pass

        got = b""

        def take(n):
            nonlocal got
            while len(got) < n:
                data = server.recv(65536)
                if not data:
                    raise OSError("the display server closed the connection")
                got += data
            part, got = got[:n], got[n:]
            client.sendall(part)
            return part

        try:
            server.connect(self.real)
            threading.Thread(target=requests, daemon=True).start()
            # The connection set-up (little-endian, as the client asks on
            # this machine), then events, errors and replies of 32 bytes,
            # replies with more after them.
            head = take(8)
            take(4 * int.from_bytes(head[6:8], "little"))
            answered = 0
            while answered < self.replies:
                message = take(32)
                if message[0] & 0x7F in (1, 35):
                    take(4 * int.from_bytes(message[4:8], "little"))
                answered += message[0] & 0x7F == 1
        except OSError:
            pass
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.listener.close()
        os.unlink(self.path)


def instance_files(runtime_dir):
    """The single-instance lock and socket in a runtime folder."""
    return sorted(n for n in os.listdir(runtime_dir) if n.startswith("com.brivok.setupcenter."))


PROBES = []

PROBE_PAGE = b"""<!doctype html><html><body><script>
var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brivok;
var head = "bridge=" + (typeof window.__BRIVOK__);
function report(r) { fetch("/result?" + head + "&call=" + r); }
if (!mh) report("nohandler");
else mh.postMessage(JSON.stringify(["0123456789abcdef0123456789abcdef", "get_platform_info", {}]))
  .then(function () { report("answered"); }, function () { report("refused"); });
</script></body></html>"""


class StreamHandler(http.server.BaseHTTPRequestHandler):
    """Answers /stream with three chunks written one by one, /probe with a
    page that reports whether it sees the program's bridge."""

    protocol_version = "HTTP/1.1"

    def _bytes(self, data, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/probe":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PROBE_PAGE)))
            self.end_headers()
            self.wfile.write(PROBE_PAGE)
            return
        if self.path.startswith("/result?"):
            PROBES.append(self.path[len("/result?"):])
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path != "/stream":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for part in ["alpha-", "beta-", "gamma"]:
            data = part.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
            time.sleep(0.05)
        self.wfile.write(b"0\r\n\r\n")

    def log_message(self, *a):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)

    tmp = tempfile.mkdtemp(prefix="brivok-e2e-")
    env = dict(os.environ)
    env.update({
        "HOME": os.path.join(tmp, "home"),
        "BRIVOK_ROOT": os.path.join(tmp, "root"),
        "XDG_RUNTIME_DIR": os.path.join(tmp, "run"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "home", ".config"),
        "XDG_DATA_HOME": os.path.join(tmp, "home", ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(tmp, "home", ".cache"),
    })
    for d in ("home", "root", "run"):
        os.makedirs(os.path.join(tmp, d), mode=0o700, exist_ok=True)
    if os.geteuid() == 0:
        env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    # A data root with a current workspace: the page opens on the status panel
    # (a root without any workspace opens the onboarding).
    build = os.path.dirname(os.path.abspath(opts.exe))
    tool = os.path.join(build, "tests", "tools", "invoke")
    # A copy of the built program: what it writes beside itself stays in tmp.
    opts.exe = copy_program(os.path.abspath(opts.exe), os.path.join(tmp, "app"))
    made = subprocess.run([tool, "create_workspace", json.dumps({"id": "default", "name": "默认工作区", "setCurrent": True})],
                          env=env, timeout=30, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if made.returncode != 0 or '"ok"' not in made.stdout:
        raise RuntimeError(f"create_workspace: {made.stdout!r}")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StreamHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = f"http://127.0.0.1:{server.server_address[1]}"
    stream_url = base_url + "/stream"

    port = free_port()
    driver_log = open(os.path.join(opts.artifacts, "webdriver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=driver_log,
                              stderr=subprocess.STDOUT)
    runner = Runner()
    session = None
    restarted = []
    try:
        deadline = time.time() + ANSWER_WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)
        session = Session(f"http://127.0.0.1:{port}", {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": os.path.abspath(opts.exe), "args": ["--automation"]}}})
        session.set_timeouts(20000)

        # The root view mounted and answered the version.
        deadline = time.time() + 30
        while True:
            v = session.execute("const e = document.getElementById('app-version'); return e && e.textContent;")
            if v == "1.26.8":
                break
            if time.time() > deadline:
                raise RuntimeError(f"the root view did not show the version (got {v!r})")
            time.sleep(0.2)

        def invoke(name, args=None):
            return session.execute_async(INVOKE, name, args or {})

        def boot_card_removed():
            check(session.execute("return document.getElementById('boot') === null;"), "the boot card is still there")
            check(session.execute("return document.documentElement.getAttribute('data-theme');") in ("light", "dark"),
                  "the theme script did not set data-theme")

        def bridge_round_trip():
            r = invoke("app:version")
            check(r == {"ok": True, "value": "1.26.8"}, f"app:version answered {r}")
            r = invoke("get_platform_info")
            check(r["ok"] and r["value"]["os"] == "linux", f"get_platform_info answered {r}")
            shown = session.execute("return document.getElementById('platform-info').dataset.ok;")
            check(shown == "true", "the root view did not show the command's answer")

        def rejection_unchanged():
            r = invoke("autostart_set_enabled", {"enabled": False})
            check(r == {"ok": False, "value": "autostart disable failed: No such file or directory (os error 2)"},
                  f"answer {r}")
            r = invoke("window:hide")
            check(r == {"ok": False, "value": "Command window:hide not allowed by ACL"}, f"answer {r}")
            r = invoke("no_such_command")
            check(r == {"ok": False, "value": "Command no_such_command not found"}, f"answer {r}")
            r = invoke("read_file_base64", {"path": "/nonexistent/файл.png"})
            check(r == {"ok": False, "value": "File not found: /nonexistent/файл.png"}, f"answer {r}")

        def event_delivery():
            got = session.execute_async("""
              const done = arguments[0];
              const B = window.__BRIVOK__, seen = [];
              B.events.set('e2e-ping', new Set([(p) => { seen.push(p); }]));
              B.events.set('e2e-other', new Set([(p) => { seen.push('other'); }]));
              B.invoke('event:listen', {event: 'e2e-ping'})
                .then(() => B.invoke('event:emit', {event: 'e2e-other', payload: 1}))
                .then(() => B.invoke('event:emit', {event: 'e2e-ping', payload: {n: 1, text: '中文 "q"'}}))
                .then(() => setTimeout(() => done(seen), 300));
            """)
            check(got == [{"n": 1, "text": '中文 "q"'}], f"events seen: {got}")

        def channel_stream():
            got = session.execute_async("""
              const [url, done] = arguments;
              const B = window.__BRIVOK__, msgs = [];
              let head = null;
              const finish = () => done({head, msgs});
              const id = B.registerChannel((m) => { msgs.push(m); if (m.event !== 'chunk') setTimeout(finish, 50); });
              B.invoke('backend_fetch', {onEvent: {__brivokChannel: id}, url, method: 'GET', headers: {}, body: null})
                .then((h) => { head = h; }, (e) => done({error: e}));
            """, stream_url)
            check("error" not in got, f"backend_fetch failed: {got}")
            check(got["head"] is not None and got["head"]["status"] == 200, f"head: {got.get('head')}")
            kinds = [m["event"] for m in got["msgs"]]
            check(kinds[-1] == "done" and set(kinds[:-1]) == {"chunk"}, f"messages: {got['msgs']}")
            text = "".join(m["data"]["text"] for m in got["msgs"] if m["event"] == "chunk")
            check(text == "alpha-beta-gamma", f"streamed text {text!r}")

        def page_fetch_streams():
            # The page's own fetch of a loopback URL goes through the override
            # and backend_fetch; the body is read piece by piece as it arrives.
            got = session.execute_async("""
              const [url, done] = arguments;
              const native = /\\[native code\\]/.test(String(window.fetch));
              const t0 = performance.now(), reads = [];
              fetch(url).then(async (r) => {
                const reader = r.body.getReader(), dec = new TextDecoder();
                for (;;) {
                  const {done: end, value} = await reader.read();
                  if (end) break;
                  reads.push({text: dec.decode(value), at: performance.now() - t0});
                }
                done({native, status: r.status, type: r.headers.get('content-type'), reads});
              }, (e) => done({native, error: String(e)}));
            """, stream_url)
            check(not got.get("native"), "the page's fetch is not overridden")
            check("error" not in got, f"page fetch failed: {got}")
            check(got["status"] == 200 and got["type"].startswith("text/plain"), f"head: {got}")
            texts = [r["text"] for r in got["reads"]]
            check("".join(texts) == "alpha-beta-gamma", f"body {texts}")
            check(len(texts) >= 3, f"the body arrived in {len(texts)} piece(s): {got['reads']}")
            check(got["reads"][-1]["at"] - got["reads"][0]["at"] >= 60, f"pieces not spread in time: {got['reads']}")

        def inline_script_refused():
            got = session.execute_async("""
              const done = arguments[0];
              const violations = [];
              document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
              window.__e2eInline = false;
              const s = document.createElement('script');
              s.textContent = 'window.__e2eInline = true;';
              document.head.appendChild(s);
              setTimeout(() => done({ran: window.__e2eInline, violations}), 300);
            """)
            check(got["ran"] is False, "an inline script without a hash ran")
            check(any(v.startswith("script-src") for v in got["violations"]), f"violations: {got['violations']}")

        def policy_header():
            got = session.execute_async("""
              const done = arguments[0];
              fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done('ERR ' + e));
            """)
            check(got and "script-src" in got, f"policy header: {got!r}")
            script_src = [d for d in got.split("; ") if d.startswith("script-src ")][0]
            hashes = [s for s in script_src.split(" ") if s.startswith("'sha256-")]
            scripts = session.execute("return performance.getEntriesByType('resource')"
                                      ".filter(e => e.name.endsWith('.js')).length;")
            check(len(hashes) >= scripts + 1, f"{len(hashes)} hashes for {scripts} scripts: {script_src}")

        def second_launch():
            r = invoke("window:close")
            check(r["ok"], f"window:close answered {r}")
            check(invoke("window:is_visible") == {"ok": True, "value": False}, "main did not hide on close")
            proc = subprocess.run([opts.exe, "--background"], env=env, timeout=30,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            check(proc.returncode == 0, f"second launch exited {proc.returncode}: {proc.stdout[-2000:]!r}")
            deadline = time.time() + 10
            while invoke("window:is_visible") != {"ok": True, "value": True}:
                check(time.time() < deadline, "main was not shown after the second launch")
                time.sleep(0.1)

        def start_view_status():
            # A data root with a current workspace starts on the status panel.
            deadline = time.time() + 20
            while True:
                r = session.execute("const e = document.querySelector('.sidebar .nav-item.active');"
                                    "return [e && e.dataset.view, !!document.getElementById('service-badge')];")
                if r == ["status", True]:
                    break
                if time.time() > deadline:
                    raise AssertionError(f"the start view was not the status panel (got {r!r})")
                time.sleep(0.2)

        def status_panel_stopped():
            # A new workspace: nothing answers and no backend runs. The
            # sidebar's status entry opens the panel.
            session.execute("document.querySelector('.sidebar [data-view=\"status\"]').click();")
            check(session.execute("return window.location.hash;") == "#/status", "the status route was not written")
            deadline = time.time() + 20
            while True:
                r = session.execute("const b = document.getElementById('service-badge');"
                                    "return b && [b.dataset.running || null, b.textContent];")
                if r and r[0] == "false":
                    break
                if time.time() > deadline:
                    raise AssertionError(f"the status panel did not show a stopped service (got {r!r})")
                time.sleep(0.2)
            check(r[1] == "已停止", f"badge {r[1]!r}")
            banner = session.execute("const e = document.getElementById('service-down-banner'); return e && e.textContent;")
            check(banner and "后端服务未启动" in banner, f"banner {banner!r}")
            check(session.execute("return !!document.getElementById('service-start');"), "no start button")
            check(not session.execute("return !!document.getElementById('service-stop');"), "a stop button while stopped")
            check(not session.execute("return !!document.getElementById('log-card');"), "a log card while stopped")
            # Known to be stopped: the cards say so, they do not wait for a connection.
            skills = session.execute("return document.getElementById('skills-card').textContent;")
            check("服务未运行；技能数量未知" in skills and "正在连接后端服务" not in skills, f"skills card {skills!r}")
            endpoints = session.execute("return document.getElementById('endpoints-card').textContent;")
            check("正在连接后端服务" not in endpoints, f"endpoints card {endpoints!r}")
            im = session.execute("return document.getElementById('im-card').textContent;")
            check("飞书" in im and "未启用" in im, f"IM card {im!r}")
            autostart = session.execute("const e = document.getElementById('switch-autostart'); return e && [e.checked, e.disabled];")
            check(autostart == [False, False], f"log-on switch {autostart!r}")

        def maintenance_cards():
            # The advanced step shows the program's data root; the tools step's
            # CLI card ticks its boxes from the program's CLI status.
            root = invoke("get_root_dir_info")
            check(root["ok"] and root["value"]["currentRoot"] == env["BRIVOK_ROOT"], f"root info {root!r}")
            session.execute("window.location.hash = '#/config/advanced';")
            deadline = time.time() + 20
            while True:
                shown = session.execute("const e = document.getElementById('maint-current-root'); return e && e.textContent;")
                if shown == env["BRIVOK_ROOT"]:
                    break
                if time.time() > deadline:
                    raise AssertionError(f"the advanced step did not show the data root (got {shown!r})")
                time.sleep(0.2)
            cli = invoke("get_cli_status")
            check(cli["ok"] and cli["value"]["registeredCommands"] == [], f"CLI status {cli!r}")
            session.execute("window.location.hash = '#/config/tools';")
            want = [False, False, cli["value"]["inPath"]]
            deadline = time.time() + 20
            while True:
                boxes = session.execute("const c = document.getElementById('cli-card');"
                                        "return c && [...c.querySelectorAll('input[type=checkbox]')].map((b) => b.checked);")
                if boxes == want:
                    break
                if time.time() > deadline:
                    raise AssertionError(f"the CLI card did not follow the status (got {boxes!r}, want {want!r})")
                time.sleep(0.2)

        def config_im_save():
            # With the service stopped, the IM step's "保存配置" writes its keys into
            # the workspace's .env through the program.
            session.execute("window.location.hash = '#/config/im';")
            deadline = time.time() + 20
            while True:
                state = session.execute("const e = document.querySelector('input[data-key=IM_CHAIN_PUSH]'); return e && e.checked;")
                if state is False:
                    break
                if time.time() > deadline:
                    raise AssertionError(f"the IM step did not show its switch (got {state!r})")
                time.sleep(0.2)
            session.execute("document.querySelector('input[data-key=IM_CHAIN_PUSH]').click();")
            session.execute("document.getElementById('cfg-save').click();")
            deadline = time.time() + 20
            while True:
                r = invoke("workspace_read_file", {"workspaceId": "default", "relativePath": ".env"})
                if r["ok"] and "IM_CHAIN_PUSH=true" in r["value"].splitlines():
                    break
                if time.time() > deadline:
                    raise AssertionError(f"the .env did not get the IM key (got {r!r})")
                time.sleep(0.2)

        def screenshot():
            # The X screen with the window. (WebDriver's own snapshot needs
            # accelerated compositing, which is off under Xvfb.)
            screen = os.path.join(opts.artifacts, "main-window.png")
            if os.path.exists(screen):
                os.unlink(screen)
            subprocess.run(["import", "-window", "root", screen], timeout=30, check=False)
            check(os.path.exists(screen) and os.path.getsize(screen) > 1000, "no screenshot")

        def popup_windows():
            r = invoke("webview:create_webview_window", {"label": "org-editor-popup", "url": "index.html#/org-editor",
                                                         "title": "组织编排", "width": 1400, "height": 900})
            check(r == {"ok": True, "value": None}, f"create answered {r}")
            r = invoke("window:get_all_windows")
            check(r["ok"] and sorted(r["value"]) == ["main", "org-editor-popup"], f"windows: {r}")
            r = invoke("webview:create_webview_window", {"label": "org-editor-popup", "url": "index.html"})
            check(not r["ok"], "a second window with the same label was created")
            check(invoke("window:close", {"label": "org-editor-popup"})["ok"], "closing the pop-up failed")
            check(invoke("window:is_visible", {"label": "org-editor-popup"}) == {"ok": True, "value": False},
                  "the pop-up did not hide on close")

        def foreign_origin_gets_no_bridge():
            r = invoke("webview:create_webview_window", {"label": "probe", "url": base_url + "/probe"})
            check(r["ok"], f"create answered {r}")
            deadline = time.time() + 15
            while not PROBES:
                check(time.time() < deadline, "the probe page did not report")
                time.sleep(0.1)
            check(PROBES[0] in ("bridge=undefined&call=nohandler", "bridge=undefined&call=refused"),
                  f"probe saw {PROBES[0]}")
            invoke("window:close", {"label": "probe"})

        def asset_protocol():
            pic = os.path.join(env["HOME"], "pictures", "a b.png")
            os.makedirs(os.path.dirname(pic), exist_ok=True)
            with open(pic, "wb") as f:
                f.write(PNG_1X1)
            got = session.execute_async("""
              const [path, done] = arguments;
              const load = (src) => new Promise((res) => {
                const img = new Image();
                img.onload = () => res('loaded ' + img.naturalWidth);
                img.onerror = () => res('error');
                img.src = src;
              });
              const plain = 'asset://localhost' + encodeURI(path);
              // Slashes encoded: the URL parser cannot fold a "../" away.
              const whole = 'asset://localhost/' + encodeURIComponent(path);
              const parent = 'asset://localhost/' + encodeURIComponent(path.replace('/pictures/', '/pictures/../pictures/'));
              Promise.all([load(plain), load(whole), load(parent)]).then(done);
            """, pic)
            check(got == ["loaded 1", "loaded 1", "error"], f"asset loads: {got}")

        def no_display_exits_1():
            bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            bare["XDG_RUNTIME_DIR"] = os.path.join(tmp, "run2")
            os.makedirs(bare["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
            proc = subprocess.run([opts.exe], env=bare, timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(proc.returncode == 1, f"exit code {proc.returncode}")
            check(b"cannot open the display" in proc.stderr, f"stderr: {proc.stderr[-500:]!r}")
            with open(os.path.join(env["BRIVOK_ROOT"], "logs", "crash.log"), encoding="utf-8") as f:
                log = f.read()
            check("cannot open the display\n---\n" in log, f"crash.log: {log!r}")

        def display_lost_while_opening():
            # The real display's access cookie, for the display in front of it.
            cookie = subprocess.run(["xauth", "list", env["DISPLAY"]], env=env, stdout=subprocess.PIPE,
                                    text=True).stdout.split()
            for replies in (10, 20, 40):
                cut = CuttingDisplay(env["DISPLAY"], replies)
                try:
                    own = dict(env, DISPLAY=cut.name, XAUTHORITY=os.path.join(tmp, f"Xauthority{replies}"),
                               XDG_RUNTIME_DIR=os.path.join(tmp, f"run4-{replies}"),
                               BRIVOK_ROOT=os.path.join(tmp, f"root4-{replies}"))
                    os.makedirs(own["XDG_RUNTIME_DIR"], mode=0o700)
                    # Made empty first: xauth says so of a file it has to make.
                    open(own["XAUTHORITY"], "w").close()
                    if cookie:
                        subprocess.run(["xauth", "-q", "-f", own["XAUTHORITY"], "add", cut.name, cookie[-2],
                                        cookie[-1]], check=True)
                    proc = subprocess.run([opts.exe], env=own, timeout=60, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE)
                    # The toolkit ends the program at once; the files go first.
                    check(proc.returncode == 1, f"cut after {replies} answers: exit code {proc.returncode}")
                    left = instance_files(own["XDG_RUNTIME_DIR"])
                    check(not left, f"cut after {replies} answers: single-instance files left: {left}")
                finally:
                    cut.close()

        def fatal_signal_recorded():
            own = dict(env)
            own["XDG_RUNTIME_DIR"] = os.path.join(tmp, "run3")
            own["BRIVOK_ROOT"] = os.path.join(tmp, "root3")
            os.makedirs(own["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
            proc = subprocess.Popen([opts.exe], env=own, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                time.sleep(2)
                proc.send_signal(signal.SIGSEGV)
                # The crash box runs in a helper process until it is dismissed.
                box = None
                deadline = time.time() + 20
                while box is None and time.time() < deadline:
                    out = subprocess.run(["pgrep", "-P", str(proc.pid), "-f", "crash-box"], stdout=subprocess.PIPE,
                                         text=True).stdout.split()
                    box = int(out[0]) if out else None
                    time.sleep(0.1)
                check(box is not None, "no crash box was shown")
                with open(f"/proc/{box}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                check(argv[2] == "Brivok \u2013 Crash".encode(), f"box title {argv[2]!r}")
                check(argv[3].startswith("Brivok Desktop 启动失败 (startup failed)\n\nPANIC: fatal signal 11".encode()),
                      f"box text {argv[3][:120]!r}")
                os.kill(box, signal.SIGTERM)
                proc.wait(20)
                check(proc.returncode == -signal.SIGSEGV, f"exit status {proc.returncode}")
                left = instance_files(own["XDG_RUNTIME_DIR"])
                check(not left, f"single-instance files left: {left}")
                check(b"PANIC: fatal signal 11" in proc.stderr.read(), "no PANIC line on stderr")
                with open(os.path.join(own["BRIVOK_ROOT"], "logs", "crash.log"), encoding="utf-8") as f:
                    log = f.read()
                # The message, the thread that took the signal and its frames.
                check("\nPANIC: fatal signal 11 (Segmentation fault)\nthread " in log and "\n#0 0x" in log
                      and log.endswith("\n---\n"), f"crash.log: {log!r}")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

        def save_dialog_admits_file_writes():
            target = os.path.join(env["HOME"], "export-e2e.txt")
            r = invoke("fs:write_text_file", {"path": target, "contents": "x"})
            check(r == {"ok": False, "value": "forbidden path: " + target}, f"write before the pick: {r}")
            session.execute("""
              window.__e2eSave = null;
              window.__BRIVOK__.invoke('dialog:save', {title: 'E2E Save', defaultPath: arguments[0]})
                .then((v) => { window.__e2eSave = {ok: true, v}; }, (e) => { window.__e2eSave = {ok: false, v: e}; });
            """, target)
            press_in_dialog("E2E Save", ["Return"])
            deadline = time.time() + 10
            while (got := session.execute("return window.__e2eSave;")) is None:
                check(time.time() < deadline, "the save dialog did not answer")
                time.sleep(0.1)
            check(got == {"ok": True, "v": target}, f"save dialog answered {got}")
            r = invoke("fs:write_text_file", {"path": target, "contents": "导出 ok"})
            check(r == {"ok": True, "value": None}, f"write after the pick: {r}")
            with open(target, encoding="utf-8") as f:
                check(f.read() == "导出 ok", "file content")
            other = os.path.join(env["HOME"], "other.txt")
            r = invoke("fs:write_text_file", {"path": other, "contents": "x"})
            check(r == {"ok": False, "value": "forbidden path: " + other}, f"write beside the pick: {r}")

        def clipboard_and_theme():
            check(invoke("clipboard-manager:write_text", {"text": "剪贴板 e2e"})["ok"], "clipboard write failed")
            r = invoke("clipboard-manager:read_text")
            check(r == {"ok": True, "value": "剪贴板 e2e"}, f"clipboard read {r}")
            check(invoke("window:set_theme", {"theme": "dark"})["ok"], "set_theme failed")
            check(invoke("window:theme") == {"ok": True, "value": "dark"}, "theme not dark")
            check(invoke("window:set_theme", {"theme": None})["ok"], "set_theme null failed")
            check(invoke("window:theme") == {"ok": True, "value": "light"}, "theme not back to the system's")

        def window_geometry():
            r = invoke("window:inner_size")
            check(r == {"ok": True, "value": {"width": 1100, "height": 760}}, f"initial size {r}")
            check(invoke("window:title") == {"ok": True, "value": "Brivok"}, "title")
            invoke("window:set_size", {"width": 300, "height": 200})
            time.sleep(0.5)
            r = invoke("window:inner_size")["value"]
            check(r["width"] >= 800 and r["height"] >= 600, f"resized below the minimum: {r}")
            invoke("window:set_size", {"width": 1100, "height": 760})
            time.sleep(0.3)

        def file_drop():
            tool = os.path.join(build, "tests", "e2e", "e2e_drag_source")
            check(os.path.exists(tool), f"{tool} was not built")
            files = []
            for name in ("dropped one.txt", "两.png"):
                files.append(os.path.join(env["HOME"], name))
                with open(files[-1], "w") as f:
                    f.write("x")
            session.execute_async("""
              const done = arguments[0];
              window.__drops = [];
              const B = window.__BRIVOK__;
              const names = ['brivok://drag-enter', 'brivok://drag-over', 'brivok://drag-leave', 'brivok://drag-drop'];
              for (const ev of names) B.events.set(ev, new Set([(p) => window.__drops.push([ev, p])]));
              Promise.all(names.map((ev) => B.invoke('event:listen', {event: ev}))).then(() => done(true));
            """)
            src = subprocess.Popen([tool, "1200", "100"] + files, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            try:
                time.sleep(1.5)
                steps = [["mousemove", "1300", "200"], ["mousedown", "1"], ["mousemove", "1280", "210"],
                         ["mousemove", "1200", "230"], ["mousemove", "1000", "260"], ["mousemove", "700", "300"],
                         ["mousemove", "500", "300"], ["mousemove", "510", "305"]]
                for step in steps:
                    subprocess.run(["xdotool"] + step, env=env, check=True)
                    time.sleep(0.25)
                subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)
                deadline = time.time() + 10
                while True:
                    drops = session.execute("return window.__drops;")
                    if any(ev == "brivok://drag-drop" for ev, _ in drops):
                        break
                    check(time.time() < deadline, f"no drop event; events: {drops}")
                    time.sleep(0.2)
            finally:
                src.terminate()
                src.wait(10)
            kinds = [ev for ev, _ in drops]
            check(kinds[0] == "brivok://drag-enter", f"events: {kinds}")
            check(drops[0][1]["paths"] == files, f"enter paths: {drops[0][1]}")
            drop = [p for ev, p in drops if ev == "brivok://drag-drop"][0]
            check(drop["paths"] == files, f"dropped paths: {drop}")
            check("brivok://drag-leave" not in kinds, f"a leave was reported for a drop: {kinds}")

        def restart():
            with open(f"/proc/{driver.pid}/task/{driver.pid}/children") as f:
                pids = [int(x) for x in f.read().split()]
            check(len(pids) == 1, f"program processes: {pids}")
            old = pids[0]
            exe = os.path.realpath(opts.exe).encode()
            session.execute("setTimeout(() => window.__BRIVOK__.invoke('process:restart'), 200); return true;")
            # The program ends and starts again as a new process with its arguments.
            deadline = time.time() + ANSWER_WAIT
            new = None
            while new is None:
                check(time.time() < deadline, "the program did not start again")
                time.sleep(0.2)
                for d in os.listdir("/proc"):
                    if not d.isdigit() or int(d) == old:
                        continue
                    try:
                        with open(f"/proc/{d}/cmdline", "rb") as f:
                            argv = f.read().split(b"\0")[:-1]
                    except OSError:
                        continue
                    if argv == [exe, b"--automation"] and os.path.realpath(f"/proc/{d}/cwd") and \
                            open(f"/proc/{d}/environ", "rb").read().find(env["BRIVOK_ROOT"].encode()) >= 0:
                        new = int(d)
            restarted.append(new)
            deadline = time.time() + ANSWER_WAIT
            while process_alive(old):
                check(time.time() < deadline, "the old process did not end")
                time.sleep(0.1)
            # Once the new instance holds the lock and listens (on a loaded machine
            # well after its process appears), a later launch hands over to it; a
            # launch before that would become the running instance itself.
            run_dir = env["XDG_RUNTIME_DIR"]
            lock = os.path.realpath(os.path.join(run_dir, "com.brivok.setupcenter.lock"))

            def holds_lock():
                for fd in os.listdir(f"/proc/{new}/fd"):
                    try:
                        if os.readlink(f"/proc/{new}/fd/{fd}") == lock:
                            return True
                    except OSError:
                        pass
                return False

            deadline = time.time() + ANSWER_WAIT
            while not (holds_lock() and os.path.exists(os.path.join(run_dir, "com.brivok.setupcenter.sock"))):
                check(process_alive(new), "the new process ended before it became the running instance")
                check(time.time() < deadline, "the new process did not become the running instance")
                time.sleep(0.1)
            proc = subprocess.run([opts.exe], env=env, timeout=ANSWER_WAIT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            check(proc.returncode == 0, f"launch after the restart exited {proc.returncode}")

        runner.case("boot card removed", boot_card_removed)
        runner.case("start view is the status panel for a data root with a workspace", start_view_status)
        runner.case("bridge round trip", bridge_round_trip)
        runner.case("rejected command text reaches the page unchanged", rejection_unchanged)
        runner.case("program event delivered", event_delivery)
        runner.case("channel stream", channel_stream)
        runner.case("page fetch of a loopback stream arrives chunk by chunk", page_fetch_streams)
        runner.case("inline script without hash refused", inline_script_refused)
        runner.case("policy header carries the script hashes", policy_header)
        runner.case("asset protocol serves local files and refuses ../", asset_protocol)
        runner.case("pop-up window labels", popup_windows)
        runner.case("a page of another origin gets no bridge", foreign_origin_gets_no_bridge)
        runner.case("window size, title and minimum size", window_geometry)
        runner.case("file drop delivers the paths to the page", file_drop)
        runner.case("status panel shows a stopped service for a new workspace", status_panel_stopped)
        runner.case("maintenance cards show the program's data root and CLI status", maintenance_cards)
        runner.case("IM step saves its keys into the workspace .env with the service stopped", config_im_save)
        runner.case("screenshot kept", screenshot)
        runner.case("clipboard text and window theme", clipboard_and_theme)
        runner.case("file writes only to a path picked in the save dialog", save_dialog_admits_file_writes)
        runner.case("second launch exits 0 and shows main", second_launch)
        runner.case("no display: exit 1 with a crash record", no_display_exits_1)
        runner.case("display lost while the toolkit opens it: the single-instance files go", display_lost_while_opening)
        runner.case("fatal signal: PANIC line, crash record, message box, no single-instance file",
                    fatal_signal_recorded)
        runner.case("restart: the program starts again with its arguments", restart)
    except (WebDriverError, RuntimeError, OSError) as e:
        runner.failed += 1
        print(f"FAIL setup: {e}", flush=True)
        traceback.print_exc()
    finally:
        if session:
            session.close()
        for pid in restarted:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        # SIGTERM takes the quit: wait for it before the folder goes.
        deadline = time.time() + 15
        for pid in restarted:
            while time.time() < deadline and process_alive(pid):
                time.sleep(0.1)
        driver.terminate()
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
            driver.wait()
        server.shutdown()
        remove_tree(tmp)

    print(f"e2e: {runner.passed} passed, {runner.failed} failed")
    return 0 if runner.failed == 0 and runner.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
