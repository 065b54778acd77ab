"""End to end: a hang-up in the program's first second is one clean quit.

A quit that came before the window: the program, started with the quit
signal already waiting for it (blocked, as a signal that comes in its first
moments waits until it can take it) and a display that notes every client
that connects, ends with 0 after its quit without ever connecting to the
display, with no crash record and no single-instance file left. The
terminal's hang-up may take the display with it (a desktop session that
ends): a program that opened it anyway fails to, or crashes while the
toolkit sets up on it.

The terminal of `./run` closed in the program's first second, as a user
other than root (who runs the web view with compositing; root does not),
beside as many busy loops as there are processors. The tier runs as root:
the cases run as a user of this test's own, made inside the tier's
namespaces (an entry bound over the system's user and group files for this
mount namespace only), who may write the build that `./run` brings up to
date. `./run` is typed into a terminal without a display; the terminal is
closed at moments from the program's process appearing to a second later,
most within its first quarter second, each of three ways of closing it in
turn. Whatever the moment: `./run` ends, no process of the user is left, the
data root holds no crash record, the single-instance files and their folder
in the temporary folder are gone, and nothing is left in the temporary
folder or in /tmp.

    python3 tests/e2e/hangup_as_user.py BUILD_DIR
"""
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import BusyLoops, can_start_as, check, processes_in, remove_tree, wait_until

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "tools"))
from pty_shell import Terminal  # noqa: E402

APP_ID = "com.brivok.setupcenter"
USER_NAME = "brivok-hangup"
QUIT_LINE = "[quit] SIG{}: stopping the backends this program started"

# How the terminal goes.
SHELL_THEN_TERMINAL = "the shell hung up, then the terminal closed"
TERMINAL_THEN_SHELL = "the terminal closed, then the shell hung up"
AT_ONCE = "the shell hung up and the terminal closed at once"
ORDERS = (AT_ONCE, SHELL_THEN_TERMINAL, TERMINAL_THEN_SHELL)

# Seconds after the program's process appears: most in its first quarter
# second, then on to a second.
MOMENTS = [i * 0.02 for i in range(13)] + [0.3, 0.45, 0.6, 0.8, 1.0]


def tmp_entries():
    """What is in /tmp, the display sockets by name."""
    found = set(os.listdir("/tmp")) - {".X11-unix"}
    if os.path.isdir("/tmp/.X11-unix"):
        found |= {".X11-unix/" + n for n in os.listdir("/tmp/.X11-unix")}
    return found


def processes_of(uid):
    """The processes (zombies aside) whose real user is `uid`: pid and name."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if fields.get("State", "").strip().startswith("Z"):
            continue
        if int(fields.get("Uid", "-1").split()[0]) == uid:
            found.append((int(p), fields.get("Name", "").strip()))
    return found


def program_of(uid, exe):
    """The pid of the program `exe` run by `uid`, when one runs."""
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and os.readlink(f"/proc/{p}/exe") == exe and os.stat(f"/proc/{p}").st_uid == uid:
                return int(p)
        except OSError:
            pass
    return None


def crash_record(root):
    """What the data root's crash.log holds ("" when there is none)."""
    try:
        with open(os.path.join(root, "logs", "crash.log")) as f:
            return f.read().strip() or "(empty)"
    except FileNotFoundError:
        return ""


def free_id():
    """An id that no entry of /etc/passwd or /etc/group has."""
    taken = set()
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            taken |= {int(line.split(":")[2]) for line in f if line.count(":") >= 3 and line.split(":")[2].isdigit()}
    return next(i for i in range(61000, 65000) if i not in taken)


class User:
    """Who types `./run`: a user of this test's own where the tier runs as
    root in its namespaces, else whoever runs the test. `prefix` starts a
    command as that user, who may write the build (files that are root's)."""

    def __init__(self, folder):
        self.mounted = []
        self.uid, self.gid, self.prefix = os.getuid(), os.getgid(), ()
        self.name = f"uid {self.uid} (the test's own)"
        self.own = True
        ident = free_id()
        if not (os.environ.get("BRIVOK_E2E_NS") and can_start_as(ident)):
            print("hangup_as_user: not root in the tier's namespaces: ./run runs as the user that runs the test",
                  flush=True)
            return
        # The session bus wants the user in the user database: an entry in
        # copies of the files, bound over them in this mount namespace only.
        for path, line in (("/etc/passwd", f"{USER_NAME}:x:{ident}:{ident}::/nonexistent:/bin/bash\n"),
                           ("/etc/group", f"{USER_NAME}:x:{ident}:\n")):
            copy = os.path.join(folder, os.path.basename(path))
            shutil.copyfile(path, copy)
            with open(copy, "a") as f:
                f.write(line)
            os.chmod(copy, 0o644)
            subprocess.run(["mount", "--bind", copy, path], check=True)
            self.mounted.append(path)
        self.uid = self.gid = ident
        self.name = USER_NAME
        self.own = False
        self.prefix = ("/usr/bin/setpriv", f"--reuid={ident}", f"--regid={ident}", "--clear-groups",
                       "--inh-caps=+dac_override", "--ambient-caps=+dac_override", "--")

    def folder(self, path):
        """Makes `path`, a folder of the user's own."""
        os.makedirs(path, mode=0o700)
        os.chown(path, self.uid, self.gid)
        return path

    def processes(self, folder):
        """The user's processes, or where the test runs as that user, those of the run in `folder`."""
        return processes_in(folder) if self.own else [pid for pid, _ in processes_of(self.uid)]

    def close(self):
        for path in reversed(self.mounted):
            subprocess.run(["umount", path], check=False)


class RecordingDisplay:
    """A display on a free display number that no server runs: it notes each
    client that connects and closes the connection at once."""

    def __init__(self):
        if not os.path.isdir("/tmp/.X11-unix"):
            os.mkdir("/tmp/.X11-unix")
            os.chmod("/tmp/.X11-unix", 0o1777)
        self.clients = 0
        self.sockets = []
        for number in range(150, 400):
            path = f"/tmp/.X11-unix/X{number}"
            if os.path.lexists(path) or os.path.lexists(f"/tmp/.X{number}-lock"):
                continue
            socks = []
            try:
                # A client tries the abstract name first, then the file.
                for address in ("\0" + path, path):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    socks.append(s)
                    s.bind(address)
                    s.listen(8)
            except OSError:
                for s in socks:
                    s.close()
                continue
            self.sockets, self.path, self.name = socks, path, f":{number}"
            break
        check(self.sockets, "no free display number")
        for s in self.sockets:
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            self.clients += 1
            conn.close()

    def close(self):
        for s in self.sockets:
            s.close()
        os.unlink(self.path)


def start_with_pending(sig):
    """For the child: `sig` blocked and already sent, as it stays for the program it runs."""
    def pending():
        signal.pthread_sigmask(signal.SIG_BLOCK, {sig})
        os.kill(os.getpid(), sig)
    return pending


def quit_before_the_window(build, tmp):
    """The quit signal waits for the program as it starts: it quits before it opens the display."""
    exe = os.path.join(build, "brivok-desktop")
    failed = []
    display = RecordingDisplay()
    try:
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            case = tempfile.mkdtemp(prefix="before-window-", dir=tmp)
            root, home, xdg = (os.path.join(case, d) for d in ("root", "home", "xdg"))
            for d in (root, home, xdg):
                os.makedirs(d, mode=0o700)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")}
            env.update({"DISPLAY": display.name, "BRIVOK_ROOT": root, "HOME": home, "XDG_RUNTIME_DIR": xdg})
            before = display.clients
            name = sig.name
            err = ""
            try:
                proc = subprocess.run([exe], env=env, cwd=case, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=300, preexec_fn=start_with_pending(sig))
                err = proc.stderr
                check(proc.returncode == 0, f"ended with {proc.returncode}")
                check(display.clients == before, "it connected to the display")
                check(QUIT_LINE.format(name[3:]) in err, "it did not say that it quits")
                record = crash_record(root)
                check(not record, f"crash record: {record}")
                left = sorted(n for n in os.listdir(xdg) if n.startswith(APP_ID + "."))
                check(not left, f"single-instance files left: {left}")
                print(f"hangup_as_user: ok: {name} before the window", flush=True)
            except (AssertionError, subprocess.TimeoutExpired) as e:
                failed.append(name)
                print(f"hangup_as_user: FAIL: {name} before the window: {e}\n--- its standard error (end):\n"
                      f"{err[-2000:]}", file=sys.stderr, flush=True)
            finally:
                remove_tree(case)
    finally:
        display.close()
    return failed


class Case:
    """`./run` typed by the user; the terminal closed `after` seconds past the
    program's process appearing, in `order`."""

    def __init__(self, build, user, tmp, after, order):
        self.build, self.user, self.after, self.order = build, user, after, order
        self.exe = os.path.realpath(os.path.join(build, "brivok-desktop"))
        outer = tempfile.mkdtemp(prefix="run-", dir=tmp)
        os.chmod(outer, 0o755)
        self.case = user.folder(os.path.join(outer, "case"))
        self.home = user.folder(os.path.join(self.case, "home"))
        self.tmpdir = user.folder(os.path.join(self.case, "tmp"))
        self.status_file = os.path.join(self.case, "run-status")
        self.instance_dir = f"/tmp/{APP_ID}-{user.uid}"

    def env(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TERM": "xterm",
                "LANG": os.environ.get("LANG", "C.UTF-8"), "BUILD_DIR": self.build, "TMPDIR": self.tmpdir}

    def ended(self):
        return os.path.exists(self.status_file) and open(self.status_file).read().endswith("\n")

    def close(self, term):
        if self.order == TERMINAL_THEN_SHELL:
            term.close()
        try:
            os.kill(term.pid, signal.SIGHUP)
        except ProcessLookupError:
            pass
        if self.order == SHELL_THEN_TERMINAL:
            wait_until(term.shell_ended, timeout=60, interval=0.01, what="the end of the hung-up shell")
        term.close()

    def run(self):
        tmp_before = tmp_entries()
        term = Terminal(SRC, self.env(), prefix=self.user.prefix)
        try:
            term.type("bash -c " + shlex.quote('trap : HUP; ./run; echo $? >"$0"') + " " +
                      shlex.quote(self.status_file))
            # ./run first brings the build up to date (nothing to do after ./test's build).
            wait_until(lambda: program_of(self.user.uid, self.exe) or self.ended(), timeout=900, interval=0.002,
                       what="the program's process")
            if self.ended():
                raise AssertionError(f"./run ended with {open(self.status_file).read().strip()} before the program ran")
            time.sleep(self.after)
            self.close(term)
            wait_until(self.ended, timeout=300, what="the end of ./run after the hang-up")
            wait_until(term.shell_ended, timeout=60, what="the end of the terminal's shell")
            deadline = time.monotonic() + 120
            while self.user.processes(self.case) and time.monotonic() < deadline:
                time.sleep(0.1)
            left = [name for pid, name in processes_of(self.user.uid) if pid in self.user.processes(self.case)]
            check(not left, f"processes of the run left: {left}")
            record = crash_record(os.path.join(self.home, ".brivok"))
            check(not record, f"crash record: {record}")
            left = sorted(os.listdir(self.instance_dir)) if os.path.isdir(self.instance_dir) else []
            check(not os.path.isdir(self.instance_dir), f"single-instance folder left in /tmp, holding {left}")
            left = sorted(os.listdir(self.tmpdir))
            check(not left, f"left in the temporary folder: {left}")
            left = sorted(tmp_entries() - tmp_before)
            check(not left, f"left in /tmp: {left}")
        except AssertionError as e:
            tail = "\n".join(term.text().splitlines()[-25:])
            raise AssertionError(f"{e}\n--- the terminal (end):\n{tail}") from None
        finally:
            term.end()
            for pid in self.user.processes(self.case):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            shutil.rmtree(self.instance_dir, ignore_errors=True)
            remove_tree(os.path.dirname(self.case))


def main():
    build = os.path.abspath(sys.argv[1])
    # In /tmp: the user's processes reach their folders without privileges
    # (the display server, for one, reads its access file so); the tier's
    # temporary folder lies in one that only root may enter.
    tmp = tempfile.mkdtemp(prefix="brivok-e2e-hangup-user-", dir="/tmp")
    os.chmod(tmp, 0o755)
    failed = quit_before_the_window(build, tmp)
    user = User(tmp)
    cases = [(after, ORDERS[i % len(ORDERS)]) for i, after in enumerate(MOMENTS)]
    try:
        with BusyLoops():
            for after, order in cases:
                name = f"./run as {user.name}, the terminal closed {after:.2f} s after the program appeared ({order})"
                try:
                    Case(build, user, tmp, after, order).run()
                    print(f"hangup_as_user: ok: {name}", flush=True)
                except AssertionError as e:
                    failed.append(name)
                    print(f"hangup_as_user: FAIL: {name}: {e}", file=sys.stderr, flush=True)
    finally:
        user.close()
        remove_tree(tmp)
    total = len(cases) + 3
    if failed:
        print(f"hangup_as_user: {len(failed)} of {total} cases failed", file=sys.stderr)
        return 1
    print(f"hangup_as_user: ok ({total} cases: a hang-up in the program's first second is one clean quit)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
