"""Shared harness of the end-to-end suites: the real program under Xvfb,
driven through WebKitWebDriver, on a temporary data root.

A suite is a file tests/e2e/suite_<area>.py with a main() that does

    with Program(artifacts, workspace=True, backend=True) as app:
        runner = Runner()
        runner.case("name", lambda: ...)
    return runner.finish()

run.sh runs every suite in a private network and process namespace, so the
fake backend may listen on the page's fixed port 18901.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

from webdriver import Session, WebDriverError

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
FAKE_PACKAGE = os.path.join(SRC, "tests", "fixtures", "fake_brivok")

# How long a process the tests start (a fake backend, the program's own start
# of one, WebKitWebDriver) may take until it answers, and how long one answer
# of it may take: a loaded machine stretches an interpreter's start to tens of
# seconds. Reached only when it never answers.
ANSWER_WAIT = 120
ONE_ANSWER = 10

INVOKE = """
const [name, args, done] = arguments;
window.__BRIVOK__.invoke(name, args).then(
  (v) => done({ok: true, value: v}), (e) => done({ok: false, value: e}));
"""


# The tier's time-out ends a suite with SIGTERM: the suite's clean-up (the
# `with` blocks and `finally` clauses) still runs, so nothing it started or
# made outlives it.
def _end_on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, _end_on_sigterm)


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend_answers(port):
    """True when a backend on loopback `port` answers its health check."""
    try:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(f"http://127.0.0.1:{port}/api/health", timeout=ONE_ANSWER).read()
        return True
    except OSError:
        return False


def wait_until(fn, timeout=20, interval=0.2, what="condition"):
    """Polls fn until it returns a truthy value; returns that value."""
    deadline = time.time() + timeout
    last = None
    while True:
        try:
            last = fn()
            if last:
                return last
        except AssertionError:
            raise
        except Exception as e:  # noqa: BLE001 - the page may be between states
            last = e
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what} (last: {last!r})")
        time.sleep(interval)


class Runner:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def case(self, name, fn):
        try:
            fn()
            self.passed += 1
            print(f"PASS {name}", flush=True)
        except Exception:
            self.failed += 1
            print(f"FAIL {name}", flush=True)
            traceback.print_exc()

    def finish(self, suite):
        print(f"{suite}: {self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", required=True)
    return ap.parse_args()


def process_alive(pid):
    """Whether a process runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def display_and_bus():
    """The virtual displays and session buses running, and the display locks and sockets in /tmp."""
    procs = set()
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name in ("Xvfb", "dbus-daemon") and process_alive(p):
            procs.add(f"{name} {p}")
    files = {n for n in os.listdir("/tmp") if n.startswith(".X") and n.endswith("-lock")}
    if os.path.isdir("/tmp/.X11-unix"):
        files |= {".X11-unix/" + n for n in os.listdir("/tmp/.X11-unix")}
    return procs, files


def run_cases(part, cases, summary):
    """Runs each (name, fn) of `cases`, fn(folder) with a temporary folder of
    the part's, and says ok or FAIL of each; answers the part's exit status
    (0 when every case passed, saying `summary`)."""
    tmp = tempfile.mkdtemp(prefix=f"{part}-")
    failed = []
    try:
        for name, case in cases:
            try:
                case(tmp)
                print(f"{part}: ok: {name}", flush=True)
            except AssertionError as e:
                failed.append(name)
                print(f"{part}: FAIL: {name}: {e}", file=sys.stderr, flush=True)
    finally:
        remove_tree(tmp)
    if failed:
        return 1
    print(f"{part}: ok ({summary})")
    return 0


def end_runs(runs, before, folder):
    """Ends what a test's `./run`s (Popen objects, each the leader of a
    process group) left: those still running, the virtual displays and
    session buses started since `before` (display_and_bus(); they run in
    sessions of their own) and anything working in `folder`."""
    for run in runs:
        if run and run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    for entry in display_and_bus()[0] - before[0]:
        try:
            os.kill(int(entry.split()[1]), signal.SIGKILL)
        except OSError:
            pass
    end_processes_in(folder)


def take_picture(command, cwd, env):
    """Runs the picture command ./run names, as a person pastes it into a
    shell without a display of its own; answers the size of the PNG picture
    it wrote into `cwd`."""
    bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "XAUTHORITY")}
    shot = subprocess.run(["bash", "-c", command], cwd=cwd, env=bare, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)
    check(shot.returncode == 0, f"the picture command failed ({shot.returncode}): {shot.stdout}")
    with open(os.path.join(cwd, "screen.png"), "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"not a PNG picture: {head!r}")
    return struct.unpack(">II", head[16:24])


def processes_in(folder):
    """The processes that work in `folder`: their working folder or program
    lies there, or a variable of their environment points there (the
    program's copy, the web engine's helpers it started, a backend, the
    WebDriver)."""
    prefix = folder.rstrip(os.sep) + os.sep
    marker = b"=" + prefix.encode()
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) == os.getpid():
            continue
        try:
            cwd = os.readlink(f"/proc/{p}/cwd") + os.sep
            exe = os.readlink(f"/proc/{p}/exe")
            with open(f"/proc/{p}/environ", "rb") as f:
                environ = b"\0" + f.read()
        except OSError:
            continue  # gone, or a zombie
        if cwd.startswith(prefix) or exe.startswith(prefix) or marker in environ:
            found.append(int(p))
    return found


class BusyLoops:
    """A loaded machine while the `with` block runs: processes that spin
    without end, two for each processor (8 to 16), in sessions of their own."""

    def __init__(self):
        self.count = min(16, max(8, 2 * (os.cpu_count() or 4)))
        self.procs = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL,
                                               start_new_session=True))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def end_processes_in(folder, timeout=30):
    """Kills every process that works in `folder` and waits until they are
    gone, so that none writes there any more (a helper of the web engine
    that outlives the program would otherwise make folders again in a home
    that was just removed)."""
    deadline = time.time() + timeout
    while True:
        pids = processes_in(folder)
        if not pids:
            return
        if time.time() > deadline:
            print(f"still running in {folder}: {pids}", file=sys.stderr, flush=True)
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.05)


def remove_tree(folder):
    """Removes a temporary folder once nothing works there any more."""
    end_processes_in(folder)
    shutil.rmtree(folder, ignore_errors=True)
    if os.path.lexists(folder):
        print(f"could not remove {folder}", file=sys.stderr, flush=True)


def tools_stderr():
    """Where the window tools' notices go: the tier's log (tests/e2e/run.sh names it), else the terminal."""
    path = os.environ.get("BRIVOK_E2E_LOG")
    return open(path, "a") if path else contextlib.nullcontext()


def press_in_dialog(title, keys, timeout=15):
    """Finds a dialog window of the program by its title and types into it."""
    deadline = time.time() + timeout
    while True:
        out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], stdout=subprocess.PIPE,
                             text=True).stdout.split()
        if out:
            break
        check(time.time() < deadline, f"no dialog titled {title!r}")
        time.sleep(0.2)
    time.sleep(0.5)
    # Without a window manager, activating the window fails and says so: the
    # focus then comes from windowfocus alone.
    with tools_stderr() as log:
        subprocess.run(["xdotool", "windowactivate", "--sync", out[-1]], stderr=log, check=False)
        subprocess.run(["xdotool", "windowfocus", "--sync", out[-1]], stderr=log, check=False)
    for k in keys:
        subprocess.run(["xdotool", "key", "--window", out[-1], k], check=True)
        time.sleep(0.2)


def make_fake_venv(venv_dir):
    """A venv (no pip) whose interpreter imports the fake platform package:
    the program's start of `<venv>/bin/python -m brivok.main serve` runs the
    fake backend."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv_dir], check=True)
    site = subprocess.run([os.path.join(venv_dir, "bin", "python"), "-c",
                           "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    with open(os.path.join(site, "fake_brivok.pth"), "w") as f:
        f.write(FAKE_PACKAGE + "\n")


def root_with_backend(prefix):
    """A temporary folder holding a data root, a home and a runtime folder;
    the root's current workspace w1 has a port of its own and its backend is
    the fake server from the root's venv, started at launch. Answers the
    folder, the three places, the port and the workspace's pid file."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    root, home, xdg = (os.path.join(tmp, d) for d in ("root", "home", "xdg"))
    for d in (root, home, xdg):
        os.makedirs(d, mode=0o700)
    port = free_port()
    os.makedirs(os.path.join(root, "workspaces", "w1"))
    with open(os.path.join(root, "workspaces", "w1", ".env"), "w") as f:
        f.write(f"API_PORT={port}\n")
    with open(os.path.join(root, "state.json"), "w") as f:
        json.dump({"configVersion": 1, "currentWorkspaceId": "w1", "workspaces": [{"id": "w1", "name": "W1"}]}, f)
    make_fake_venv(os.path.join(root, "venv"))
    return tmp, root, home, xdg, port, os.path.join(root, "run", "brivok-w1.pid")


# The other user of the machine whose backend the program must leave alone.
OTHER_UID = 65534  # nobody


def can_start_as(uid):
    """Whether this process may start processes as `uid`: root, in a user
    namespace that maps that uid (a user other than root is root only in the
    namespace of the private tier, which maps no other user)."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as f:
            for line in f:
                inside, _, count = (int(x) for x in line.split())
                if inside <= uid < inside + count:
                    return True
    except (OSError, ValueError):
        pass
    return False


class OtherUsersBackend:
    """A backend of another user (nobody) on loopback `port`: the fake
    platform package run as `python3 -m brivok.main serve` from a folder of
    that user. Only root can start a process of another user: `why_not`
    then says so and nothing runs."""

    def __init__(self, port):
        self.port = port
        self.proc = None
        self.folder = None
        self.why_not = None
        if not can_start_as(OTHER_UID):
            self.why_not = "only root, with that user in its user namespace, can start a process of another user"
            return
        # The system's interpreter: the one on PATH may lie in root's home.
        python = shutil.which("python3", path="/usr/local/bin:/usr/bin:/bin")
        # In /tmp, which that user can reach, not in this user's folders.
        self.folder = tempfile.mkdtemp(prefix="brivok-other-", dir="/tmp")
        shutil.copytree(os.path.join(FAKE_PACKAGE, "brivok"), os.path.join(self.folder, "brivok"))
        with open(os.path.join(self.folder, ".env"), "w") as f:
            f.write(f"API_PORT={port}\n")
        for d, dirs, files in os.walk(self.folder):
            for n in [d] + [os.path.join(d, x) for x in dirs + files]:
                os.chown(n, OTHER_UID, OTHER_UID)
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": self.folder, "PYTHONDONTWRITEBYTECODE": "1"}
        self.proc = subprocess.Popen(
            ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups", "--",
             python, "-m", "brivok.main", "serve"],
            cwd=self.folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            wait_until(lambda: self.proc.poll() is None and backend_answers(port), timeout=ANSWER_WAIT,
                       what=f"another user's backend on port {port}")
            with open(f"/proc/{self.proc.pid}/status") as f:
                uid = next(line.split()[1] for line in f if line.startswith("Uid:"))
            check(uid == str(OTHER_UID), f"the other user's backend runs as uid {uid}")
        except BaseException:
            self.stop()
            raise

    def running(self):
        return self.proc is not None and process_alive(self.proc.pid) and backend_answers(self.port)

    def stop(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


def start_http_fixture():
    """The loopback HTTP fixture of tests/fixtures: (its process, its port)."""
    here = os.path.dirname(os.path.abspath(__file__))
    p = subprocess.Popen([sys.executable, os.path.join(here, "..", "fixtures", "http_fixture.py")],
                         stdout=subprocess.PIPE, text=True)
    return p, int(p.stdout.readline())


# The web engine takes a picture only after it draws a new frame, and an idle
# page draws none: a 1-pixel change for two seconds of frames makes one.
NUDGE = """
const d = document.createElement('div');
d.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
document.body.appendChild(d);
let n = 0;
const step = () => { d.style.opacity = n % 2 ? '0.01' : '0.02'; if (++n < 120) requestAnimationFrame(step); else d.remove(); };
requestAnimationFrame(step);
"""


# What `cmake --build` lays out beside the program and the program uses:
# its web extension and its resources (the shipped runtime).
PROGRAM_PARTS = ("webext", "resources")


def copy_program(exe, folder):
    """Copies the built program (`exe` with the parts beside it) into `folder`,
    unless a copy is there already; returns the copy's executable. The
    program then writes what it makes beside itself (the command shims in
    bin/) into the copy, not into the build."""
    build = os.path.dirname(exe)
    copy = os.path.join(folder, os.path.basename(exe))
    if os.path.exists(copy):
        return copy
    os.makedirs(folder, exist_ok=True)
    parts = [os.path.join(build, p) for p in PROGRAM_PARTS if os.path.exists(os.path.join(build, p))]
    subprocess.run(["cp", "-a", "--reflink=auto", exe, *parts, folder], check=True)
    return copy


CLICK_IN_OWN_TASK = """
const [sel, done] = arguments;
setTimeout(() => {
  const e = document.querySelector(sel);
  if (e) e.click();
  done(!!e);
}, 0);
"""


class Program:
    """A copy of the built program in a temporary folder (app/ beside the
    data root and home), on that data root with a WebDriver session.

    workspace: create the workspace "default" first (else the first run opens
               the onboarding);
    backend:   put a venv with the fake platform package at <root>/venv, so the
               program's launch start (and the page's start button) runs the
               fake backend on 127.0.0.1:18901;
    knobs:     fake_backend.json for the workspace (see the fake server);
    env:       extra environment variables for the program;
    args:      extra command-line arguments for the program;
    files:     {path relative to the workspace folder: text} written after the
               workspace is made (".env" text is appended to the scaffold's).
    """

    def __init__(self, opts, workspace=True, backend=False, knobs=None, env=None, lang=None, args=None, files=None):
        self.built_exe = os.path.abspath(opts.exe)
        self.build = os.path.dirname(self.built_exe)
        self.artifacts = opts.artifacts
        self.workspace = workspace
        self.backend = backend
        self.knobs = knobs
        self.extra_env = env or {}
        self.lang = lang
        self.args = list(args or [])
        self.files = dict(files or {})
        self.session = None
        self.driver = None

    # -- set-up -----------------------------------------------------------
    def __enter__(self):
        os.makedirs(self.artifacts, exist_ok=True)
        self.tmp = self.make_folder()
        try:
            return self.start()
        except BaseException:
            self.__exit__()
            raise

    def start(self):
        self.app_dir = os.path.join(self.tmp, "app")
        self.exe = copy_program(self.built_exe, self.app_dir)
        self.root = os.path.join(self.tmp, "root")
        self.home = os.path.join(self.tmp, "home")
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "BRIVOK_ROOT": self.root,
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
        })
        if self.lang:
            env["LANGUAGE"] = self.lang
        env.update(self.extra_env)
        for d in ("home", "root", "run"):
            os.makedirs(os.path.join(self.tmp, d), mode=0o700, exist_ok=True)
        if os.geteuid() == 0:
            env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
        self.env = env
        if self.workspace:
            tool = os.path.join(self.build, "tests", "tools", "invoke")
            made = subprocess.run(
                [tool, "create_workspace", json.dumps({"id": "default", "name": "默认工作区", "setCurrent": True})],
                env=env, timeout=30, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if made.returncode != 0 or '"ok"' not in made.stdout:
                raise RuntimeError(f"create_workspace: {made.stdout!r}")
            if self.knobs is not None:
                with open(os.path.join(self.workspace_dir(), "fake_backend.json"), "w") as f:
                    json.dump(self.knobs, f)
            for rel, text in self.files.items():
                path = os.path.join(self.workspace_dir(), rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "a" if rel == ".env" else "w", encoding="utf-8") as f:
                    f.write(text)
        if self.backend:
            make_fake_venv(os.path.join(self.root, "venv"))

        port = free_port()
        self.driver_log = open(os.path.join(self.artifacts, f"webdriver-{os.getpid()}.log"), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT)
        wait_until(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True,
                   timeout=ANSWER_WAIT, what="WebKitWebDriver")
        self.session = Session(f"http://127.0.0.1:{port}", {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.exe, "args": ["--automation", *self.args]}}})
        self.session.set_timeouts(20000)
        wait_until(lambda: self.session.execute(
            "return document.getElementById('boot') === null && !!window.__BRIVOK__;"),
            timeout=30, what="the page to mount")
        return self

    def __exit__(self, *exc):
        try:
            if self.session:
                self.session.close()
            if self.driver:
                self.driver.terminate()
                try:
                    self.driver.wait(10)
                except subprocess.TimeoutExpired:
                    self.driver.kill()
                    self.driver.wait()
        finally:
            self.kill_leftovers()
            if not os.environ.get("KEEP"):
                self.remove_folder()
        return False

    def make_folder(self):
        """The folder that holds the data root, home and runtime folder: a new one."""
        return tempfile.mkdtemp(prefix="brivok-e2e-")

    def remove_folder(self):
        remove_tree(self.tmp)

    def kill_leftovers(self):
        """Ends everything still working in the temporary folder (the
        program's copy, its web engine helpers, a backend) and waits for it."""
        end_processes_in(self.tmp)

    # -- helpers ----------------------------------------------------------
    def workspace_dir(self, ws="default"):
        return os.path.join(self.root, "workspaces", ws)

    def execute(self, script, *args):
        return self.session.execute(script, *args)

    def execute_async(self, script, *args):
        return self.session.execute_async(script, *args)

    def invoke(self, name, args=None):
        return self.session.execute_async(INVOKE, name, args or {})

    def navigate(self, route):
        """Moves the page to a route such as "#/mcp"."""
        self.session.execute("location.hash = arguments[0];", route)

    def text(self, selector="body"):
        return self.session.execute(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", selector)

    def click(self, selector):
        ok = self.session.execute(
            "const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;", selector)
        check(ok, f"nothing to click at {selector}")

    def click_in_own_task(self, selector):
        """Clicks what `selector` selects as a user's click arrives, in a task of its own; true when
        it was there. A click made inside a WebDriver script lets the page's pending work (a render
        it had queued) run between the click's listeners: a switch drawn again meanwhile shows its
        old state to the page's handler, and the click does not take."""
        return self.session.execute_async(CLICK_IN_OWN_TASK, selector)

    def screenshot(self, name):
        """A picture for the artifacts; best effort (a busy page may not answer in time)."""
        saved = self.session.timeout
        self.session.timeout = 10
        try:
            self.session.execute(NUDGE)
            self.session.screenshot(os.path.join(self.artifacts, name + ".png"))
        except (WebDriverError, OSError) as e:
            print(f"screenshot {name} not taken: {e}", flush=True)
        finally:
            self.session.timeout = saved

    def backend_healthy(self, port=18901):
        return backend_answers(port)

    def wait_backend(self, timeout=ANSWER_WAIT):
        wait_until(self.backend_healthy, timeout=timeout, what="the fake backend on 18901")

    def requests(self, ws="default"):
        """What the page sent to the fake backend's routed paths."""
        return self._records(ws, "fake_requests.jsonl")

    def answers(self, ws="default"):
        """The fake backend's answers to those requests ({"method", "path"}), once written."""
        return self._records(ws, "fake_answers.jsonl")

    def _records(self, ws, name):
        path = os.path.join(self.workspace_dir(ws), "data", name)
        try:
            with open(path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []


# The top bar's language menu: picks the item with the given text.
CHOOSE_LANGUAGE = r"""
  const want = arguments[0];
  const find = () => [...document.querySelectorAll('.topbar-right .menu-item')].find((b) => b.innerText.includes(want));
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
