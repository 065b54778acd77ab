"""End to end: the terminal of `./run` is closed. The terminal is a
pseudo-terminal whose controlling process is an interactive shell with job
control, in which `./run` was typed; closing its master hangs the session
up, and the hang-up reaches `./run` (and the program in it) from the
terminal and again from the shell.

At the window, with the backend its launch started running: one quit, as
clean as Ctrl+C. `./run` ends with 0, the backend is stopped and its pid
file removed, the single-instance files are gone, and no process of the run
is left (the virtual display and its bus neither). Once without a display
(`./run` starts the program on a virtual display of its own) and once on the
display this test is given (`./run` becomes the program).

Without a display, the terminal is also closed at other moments, from the
line that says the virtual display starts to the window: at once and within
the first second after that line, while the display server and while the
session bus start (stand-ins that wait at a gate before they become the real
ones), once the program holds its single-instance files and once its launch
steps ran. Each moment takes one of three ways of closing: the shell hung up
and then the master closed, the master closed and then the shell hung up,
or both at once. Whatever the moment, `./run` ends (with 0, or with 129 where
the hang-up came before the program could take it), no process of the run is
left, and nothing it made is left in the temporary folder, in /tmp (display
locks and sockets, the bus's folder) or in the runtime folder, and the
program wrote no crash record.

Beside busy loops (a loaded machine), the terminal is also closed many times:
at once after the line (the shell hung up and the master closed at once),
and across the program's first quarter second from the moment its process
appears (each of the three ways in turn). The same holds every time.

    python3 tests/e2e/run_hangup.py BUILD_DIR [MOMENT...|busy]
"""
import json
import os
import shlex
import signal
import stat
import sys
import time

from harness import BusyLoops, backend_answers, check, processes_in, remove_tree, root_with_backend, wait_until
from virtual_display_stop import STAND_IN, release

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "tools"))
from pty_shell import Terminal  # noqa: E402

DISPLAY_VARS = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")
INSTANCE_FILES = {"com.brivok.setupcenter.sock", "com.brivok.setupcenter.lock"}
# The tray icon's image stays in the runtime folder by design (emptied at log-out).
RUNTIME_KEPT = {"com.brivok.setupcenter-tray"}
LINE = rb"run: no display found, starting the program under Xvfb"

# How the terminal goes.
SHELL_THEN_TERMINAL = "the shell hung up, then the terminal closed"
TERMINAL_THEN_SHELL = "the terminal closed, then the shell hung up"
AT_ONCE = "the shell hung up and the terminal closed at once"


def tmp_entries():
    """What is in /tmp: the virtual display's bus folders, display locks, and
    the display sockets by name."""
    found = set(os.listdir("/tmp")) - {".X11-unix"}
    if os.path.isdir("/tmp/.X11-unix"):
        found |= {".X11-unix/" + n for n in os.listdir("/tmp/.X11-unix")}
    return found


class Moment:
    """When the terminal goes: `after` seconds past the virtual display's
    line, or `delay` seconds after `state` (a function of the case) holds;
    `gate` names the stand-in (Xvfb, dbus-daemon) that waits at a gate until
    then."""

    def __init__(self, name, after=None, state=None, gate=None, order=AT_ONCE, delay=0.0):
        self.name, self.after, self.state, self.gate, self.order = name, after, state, gate, order
        self.delay = delay


def gate_waiting(gate):
    return lambda case: os.path.exists(os.path.join(case.record, gate + ".waiting"))


def program_started(case):
    """The program's process is there (the virtual display has started it)."""
    for pid in processes_in(case.tmp):
        try:
            if os.readlink(f"/proc/{pid}/exe") == case.program:
                return True
        except OSError:
            pass
    return False


MOMENTS = [
    Moment("line", after=0.0, order=AT_ONCE),
    Moment("line+0.1s", after=0.1, order=SHELL_THEN_TERMINAL),
    Moment("line+0.25s", after=0.25, order=TERMINAL_THEN_SHELL),
    Moment("line+0.5s", after=0.5, order=AT_ONCE),
    Moment("line+1s", after=1.0, order=SHELL_THEN_TERMINAL),
    Moment("display", state=gate_waiting("Xvfb"), gate="Xvfb", order=TERMINAL_THEN_SHELL),
    Moment("bus", state=gate_waiting("dbus-daemon"), gate="dbus-daemon", order=AT_ONCE),
    Moment("program", state=lambda case: os.path.exists(os.path.join(case.xdg, "com.brivok.setupcenter.sock")),
           order=SHELL_THEN_TERMINAL),
    Moment("launch steps", state=lambda case: os.path.exists(os.path.join(case.root, "state.json.backup-v0")),
           order=TERMINAL_THEN_SHELL),
    Moment("window", state=lambda case: case.backend_up(), order=AT_ONCE),
]
ORDERS = (AT_ONCE, SHELL_THEN_TERMINAL, TERMINAL_THEN_SHELL)
# Beside busy loops: at once after the line (the terminal closed as a window
# closes it, while ./run still writes to it), and across the program's first
# quarter second, each way of closing in turn.
LINE_TRIES = 6
PROGRAM_TRIES = 18
BUSY_MOMENTS = ([Moment("line", after=0.0, order=AT_ONCE) for _ in range(LINE_TRIES)] +
                [Moment(f"program+{round(250 * i / PROGRAM_TRIES)}ms", state=program_started,
                        delay=0.25 * i / PROGRAM_TRIES, order=ORDERS[i % 3]) for i in range(PROGRAM_TRIES)])


class Case:
    def __init__(self, build, moment, on_display=False):
        self.build, self.moment, self.on_display = build, moment, on_display
        self.tmp, self.root, self.home, self.xdg, self.port, self.pidfile = root_with_backend("brivok-e2e-hangup-")
        self.status_file = os.path.join(self.tmp, "run-status")
        self.record = os.path.join(self.tmp, "record")
        self.program = os.path.realpath(os.path.join(build, "brivok-desktop"))
        self.tmpdir = os.path.join(self.tmp, "tmp")
        for d in (self.record, self.tmpdir):
            os.makedirs(d, mode=0o700)
        if moment.name == "launch steps":
            # A state.json of version 0: its backup shows that the launch
            # steps ran, and with them the program's quit handlers were in place.
            with open(os.path.join(self.root, "state.json")) as f:
                state = json.load(f)
            state["configVersion"] = 0
            with open(os.path.join(self.root, "state.json"), "w") as f:
                json.dump(state, f)

    def env(self):
        env = {k: v for k, v in os.environ.items() if self.on_display or k not in DISPLAY_VARS}
        env.update({"BUILD_DIR": self.build, "BRIVOK_ROOT": self.root, "HOME": self.home, "XDG_RUNTIME_DIR": self.xdg,
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "TERM": "xterm", "TMPDIR": self.tmpdir,
                    "VD_RECORD": self.record})
        if self.moment.gate:
            bin_dir = os.path.join(self.tmp, "bin")
            os.makedirs(bin_dir)
            path = os.path.join(bin_dir, self.moment.gate)
            real = next(os.path.join(d, self.moment.gate) for d in env["PATH"].split(os.pathsep)
                        if os.access(os.path.join(d, self.moment.gate), os.X_OK))
            with open(path, "w") as f:
                f.write(STAND_IN.format(name=self.moment.gate, real=real))
            os.chmod(path, stat.S_IRWXU)
            os.mkfifo(os.path.join(self.record, self.moment.gate + ".gate"))
            env["PATH"] = bin_dir + os.pathsep + env["PATH"]
        return env

    def ended(self):
        return os.path.exists(self.status_file) and open(self.status_file).read().endswith("\n")

    def backend_up(self):
        return os.path.exists(self.pidfile) and backend_answers(self.port)

    def close(self, term):
        order = self.moment.order
        if order == TERMINAL_THEN_SHELL:
            term.close()
        try:
            os.kill(term.pid, signal.SIGHUP)
        except ProcessLookupError:
            pass
        if order == SHELL_THEN_TERMINAL:
            # Its own hang-up has ended the shell before the terminal goes.
            wait_until(term.shell_ended, timeout=60, interval=0.01, what="the end of the hung-up shell")
        term.close()

    def run(self):
        tmp_before = tmp_entries()
        term = Terminal(SRC, self.env())
        try:
            # ./run as the terminal's foreground job; a shell around it that
            # outlives the hang-up notes its exit status.
            term.type("bash -c " + shlex.quote('trap : HUP; ./run; echo $? >"$0"') + " " +
                      shlex.quote(self.status_file))
            if not self.on_display:
                # ./run first brings the build up to date (nothing to do after ./test's build).
                check(term.wait_for(LINE, 900), "./run did not say that it starts a virtual display")
            if self.moment.after is not None:
                time.sleep(self.moment.after)
            else:
                def moment_came():
                    if os.path.exists(self.status_file):
                        raise AssertionError(f"./run ended with {open(self.status_file).read().strip()} "
                                             "before the moment")
                    return self.moment.state(self)
                wait_until(moment_came, timeout=900, interval=0.002 if self.moment.delay else 0.02,
                           what=f"the moment: {self.moment.name}")
                time.sleep(self.moment.delay)
            backend = None
            if self.moment.name == "window":
                with open(self.pidfile) as f:
                    backend = json.load(f)["pid"]

            self.close(term)
            if self.moment.gate:
                release(os.path.join(self.record, self.moment.gate + ".gate"))
            wait_until(self.ended, timeout=300, what="the end of ./run after the hang-up")
            code = open(self.status_file).read().strip()
            if self.moment.name == "window":
                check(code == "0", f"./run ended with {code} after the terminal was closed")
            else:
                check(code in ("0", "129"), f"./run ended with {code} after the terminal was closed")
            wait_until(term.shell_ended, timeout=60, what="the end of the terminal's shell")
            # The program, its backend, the display and the bus.
            wait_until(lambda: not processes_in(self.tmp), timeout=60,
                       what=f"the end of every process of the run (backend {backend}; left: {processes_in(self.tmp)})")
            if backend is not None:
                check(not os.path.exists(self.pidfile), "pid file left behind")
                check(not backend_answers(self.port), f"port {self.port} still answers")
            left = sorted(set(os.listdir(self.xdg)) - RUNTIME_KEPT)
            check(not left, f"left in the runtime folder: {left}")
            left = sorted(os.listdir(self.tmpdir))
            check(not left, f"left in the temporary folder: {left}")
            crash_log = os.path.join(self.root, "logs", "crash.log")
            if os.path.exists(crash_log):
                with open(crash_log, errors="replace") as f:
                    raise AssertionError(f"the program wrote a crash record:\n{f.read()[-2000:]}")
            if not self.on_display:
                left = sorted(tmp_entries() - tmp_before)
                check(not left, f"left in /tmp: {left}")
        except AssertionError as e:
            tail = "\n".join(term.text().splitlines()[-25:])
            raise AssertionError(f"{e}\n--- the terminal (end):\n{tail}") from None
        finally:
            term.end()
            if self.moment.gate:
                release(os.path.join(self.record, self.moment.gate + ".gate"))
            for pid in processes_in(self.tmp):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            remove_tree(self.tmp)


def main():
    build = os.path.abspath(sys.argv[1])
    chosen = sys.argv[2:]
    window = next(m for m in MOMENTS if m.name == "window")
    cases = [(f"{m.name}, without a display ({m.order})", m, False)
             for m in MOMENTS if not chosen or m.name in chosen]
    if not chosen:
        if os.environ.get("DISPLAY"):
            cases.append((f"window, on a display ({window.order})", window, True))
        else:
            print("run_hangup: no display given: every case runs without one")
    busy = [(f"{m.name}, without a display ({m.order}), beside busy loops", m, False)
            for m in BUSY_MOMENTS if not chosen or "busy" in chosen]
    failed = []

    def run(name, moment, on_display):
        try:
            Case(build, moment, on_display).run()
            print(f"run_hangup: ok: {name}", flush=True)
        except AssertionError as e:
            failed.append(name)
            print(f"run_hangup: FAIL: {name}: {e}", file=sys.stderr, flush=True)
    for case in cases:
        run(*case)
    if busy:
        with BusyLoops():
            for case in busy:
                run(*case)
    total = len(cases) + len(busy)
    if failed:
        print(f"run_hangup: {len(failed)} of {total} cases failed", file=sys.stderr)
        return 1
    print(f"run_hangup: ok ({total} cases: the terminal of ./run closed: one quit, nothing left)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
