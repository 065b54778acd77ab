"""End to end: scripts/virtual_display.sh ends what it started, whenever it
is stopped. SIGTERM, SIGINT, SIGHUP and SIGQUIT reach the script while the
display starts, while the session bus starts (the display server and the bus are
stand-ins on PATH that note their pid and wait at a gate before they become
the real ones), with a small command running and with the program running,
and with a display server that does not end on SIGTERM (it is killed, and
its socket goes with it). The display server may also end first, while the
program runs: the program, which can no longer show its window, ends and
takes its single-instance files with it.

Afterwards no process of the run is left (display, bus, command, program),
nor a display lock or socket, nor the script's folder. A signal before the
command ends the script with 128+N; a command that runs gets the signal
(SIGQUIT as SIGTERM) once, and the script ends with the command's status; the
program takes its quit path and ends with 0, its single-instance socket and
lock gone (also where a session without XDG_RUNTIME_DIR keeps them). A
hang-up that comes again while the program quits (a closed terminal's, from
the terminal and from the shell) is no second request: still one quit, 0;
one that comes twice, 0 to 50 ms apart (the second while the first is
being carried out), while the display or the bus starts ends the script all
the same (128+N), and its clean-up runs whole. A hang-up that comes again
just as the command it ended has ended (sent the moment the command is a
zombie, before the script has taken its status), many times beside busy
loops: the script still ends, with the command's status, and takes the
display and the bus with it.

Runs in the end-to-end tier's private namespaces (tests/e2e/run.sh): it
looks at every process and at /tmp.

    python3 tests/e2e/virtual_display_stop.py BUILD_DIR [WORDS]
(WORDS: only the cases whose name holds them)
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from harness import BusyLoops, check, wait_until

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
from file_locks import process_state as state  # noqa: E402
SCRIPT = os.path.join(SRC, "scripts", "virtual_display.sh")
# What the command gets for each signal to the script.
PASSED_ON = {signal.SIGINT: signal.SIGINT, signal.SIGTERM: signal.SIGTERM, signal.SIGHUP: signal.SIGHUP,
             signal.SIGQUIT: signal.SIGTERM}
SIGNALS = list(PASSED_ON)
COMMAND_STATUS = 7
# How often a hang-up comes again just as the command ends: a script that
# loses the command's status then does so in about every other try.
AT_END_TRIES = 20
# The program's runtime folder when the session has none.
FALLBACK = f"/tmp/com.brivok.setupcenter-{os.getuid()}"

STAND_IN = """#!/bin/sh
# Stand-in for {name}: notes its pid, waits at its gate when the case made
# one, then becomes the real {name}.
echo $$ >>"$VD_RECORD/{name}.pids"
if [ -p "$VD_RECORD/{name}.gate" ]; then
  : >"$VD_RECORD/{name}.waiting"
  read -r _ <"$VD_RECORD/{name}.gate" || true
fi
exec {real} "$@"
"""

COMMAND = """import os, signal, sys
record = os.environ["VD_RECORD"]
def note(name, text):
    with open(os.path.join(record, name), "a") as f:
        f.write(text)
def on_signal(sig, _frame):
    note("command.signals", signal.Signals(sig).name + "\\n")
    os._exit(%d)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
    signal.signal(s, on_signal)
note("command.pid", str(os.getpid()))
note("command.started", os.environ["DISPLAY"] + " " + os.environ["DBUS_SESSION_BUS_ADDRESS"] + "\\n")
while True:
    signal.pause()
""" % COMMAND_STATUS


def processes_of(record):
    """The live processes whose environment names the case's record folder."""
    mark = f"VD_RECORD={record}".encode()
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if mark in env and state(p) not in (None, "Z"):
            found.append(f"{name} {p}")
    return found


def display_files():
    """What is in /tmp (display locks and sockets, bus sockets and their folders); the
    shared folder of display sockets by what it holds."""
    files = set(os.listdir("/tmp")) - {".X11-unix"}
    if os.path.isdir("/tmp/.X11-unix"):
        files |= {".X11-unix/" + n for n in os.listdir("/tmp/.X11-unix")}
    return files


def release(gate):
    """Lets a stand-in that waits at its gate go on (nothing when none waits)."""
    try:
        fd = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return
    os.close(fd)


class Case:
    def __init__(self, build, tmp, moment, sig, group=False, runtime_dir=True, stuck_display=False, again=False,
                 to_display=False, twice=None, at_end=None):
        self.build, self.moment, self.sig, self.group, self.runtime_dir = build, moment, sig, group, runtime_dir
        self.stuck_display, self.again, self.to_display, self.twice = stuck_display, again, to_display, twice
        self.at_end = at_end
        self.name = (f"{signal.Signals(sig).name}{' to the process group' if group else ''}"
                     f"{' to the display server' if to_display else ''}"
                     f"{f' twice, {twice * 1000:g} ms apart,' if twice is not None else ''}"
                     f"{', again while the program quits,' if again else ''}"
                     f"{f', again as the command ends (try {at_end}),' if at_end is not None else ''} {moment}"
                     f"{'' if runtime_dir else ' without XDG_RUNTIME_DIR'}"
                     f"{', the display server stuck' if stuck_display else ''}")
        self.dir = tempfile.mkdtemp(prefix=f"{moment}-", dir=tmp)
        self.record = os.path.join(self.dir, "record")
        self.tmpdir = os.path.join(self.dir, "tmp")
        self.root = os.path.join(self.dir, "root")
        self.xdg = os.path.join(self.dir, "xdg")
        for d in (self.record, self.tmpdir, self.root, self.xdg, os.path.join(self.dir, "home")):
            os.makedirs(d, mode=0o700)

    def env(self, stand_ins):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")}
        home = os.path.join(self.dir, "home")
        env.update({"PATH": stand_ins + os.pathsep + env.get("PATH", "/usr/bin:/bin"), "VD_RECORD": self.record,
                    "TMPDIR": self.tmpdir, "BRIVOK_ROOT": self.root, "HOME": home, "XDG_RUNTIME_DIR": self.xdg,
                    "XDG_CONFIG_HOME": os.path.join(home, ".config")})
        if not self.runtime_dir:
            del env["XDG_RUNTIME_DIR"]
        return env

    def command(self):
        if self.moment != "program":
            path = os.path.join(self.dir, "command.py")
            with open(path, "w") as f:
                f.write(COMMAND)
            return [sys.executable, path]
        # A state.json of version 0: its backup shows that the launch steps
        # ran, and with them the program's signal handlers were in place.
        with open(os.path.join(self.root, "state.json"), "w") as f:
            json.dump({"configVersion": 0, "workspaces": []}, f)
        program = [os.path.join(self.build, "brivok-desktop")]
        if self.runtime_dir:
            return program
        # As in a session without a runtime folder (su -): the session's own
        # folder hidden, in a mount namespace of the program's own.
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'if [ -d "/run/user/$(id -u)" ]; then mount -t tmpfs tmpfs /run/user; fi; exec "$@"', "sh",
                *program]

    def ready(self):
        """The moment of the case has come."""
        if self.moment in ("display", "bus"):
            gate = {"display": "Xvfb", "bus": "dbus-daemon"}[self.moment]
            return os.path.exists(os.path.join(self.record, gate + ".waiting"))
        if self.moment == "command":
            return os.path.exists(os.path.join(self.record, "command.started"))
        return os.path.exists(os.path.join(self.root, "state.json.backup-v0"))

    def run(self, stand_ins):
        for gate, moment in (("Xvfb", "display"), ("dbus-daemon", "bus")):
            if self.moment == moment:
                os.mkfifo(os.path.join(self.record, gate + ".gate"))
        before = display_files()
        log_path = os.path.join(self.dir, "script.log")
        with open(log_path, "w") as log:
            # Its own process group, as a terminal's job has, with the
            # default reactions to the signals whatever this test was given.
            script = subprocess.Popen(["env", "--default-signal=INT,TERM,HUP,QUIT", SCRIPT, *self.command()],
                                      env=self.env(stand_ins), stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        try:
            def moment_came():
                check(script.poll() is None, f"the script ended with {script.returncode} before the moment")
                return self.ready()
            wait_until(moment_came, timeout=120, what=f"the moment: {self.moment}")
            if self.moment == "program" and not self.runtime_dir:
                check(os.path.exists(os.path.join(FALLBACK, "com.brivok.setupcenter.sock")),
                      f"the program runs without its socket in {FALLBACK}")
            if self.stuck_display:
                # A display server that does not end on SIGTERM (here: stopped) is killed.
                for p in open(os.path.join(self.record, "Xvfb.pids")).read().split():
                    os.kill(int(p), signal.SIGSTOP)
            send = os.killpg if self.group else os.kill
            if self.to_display:
                for p in open(os.path.join(self.record, "Xvfb.pids")).read().split():
                    os.kill(int(p), self.sig)
            else:
                send(script.pid, self.sig)
            if self.twice is not None:
                time.sleep(self.twice)
                send(script.pid, self.sig)
            if self.at_end is not None:
                # The moment the command it ended is a zombie: before the
                # script has taken its status, or while it does.
                command = int(open(os.path.join(self.record, "command.pid")).read())
                wait_until(lambda: state(command) in (None, "Z"), timeout=60, interval=0,
                           what="the end of the command")
                send(script.pid, self.sig)
            if self.again:
                # Once the program has begun its quit.
                wait_until(lambda: "[quit] SIG" in open(log_path).read(), timeout=60, interval=0.01,
                           what="the program's quit line")
                send(script.pid, self.sig)
            for gate in ("Xvfb", "dbus-daemon"):
                release(os.path.join(self.record, gate + ".gate"))
            try:
                code = script.wait(timeout=60)
            except subprocess.TimeoutExpired:
                raise AssertionError("the script still runs 60 s after the signal")
            out = open(log_path).read()
            # What the script started ends before it does.
            helpers = []
            for name in ("Xvfb", "dbus-daemon"):
                try:
                    helpers += [f"{name} {p}" for p in open(os.path.join(self.record, name + ".pids")).read().split()
                                if state(p) not in (None, "Z")]
                except FileNotFoundError:
                    pass
            check(not helpers, f"display or bus left running: {helpers}")
            wait_until(lambda: not processes_of(self.record), timeout=30,
                       what=f"the end of every process of the run (left: {processes_of(self.record)})")
            check(os.listdir(self.tmpdir) == [], f"left in the script's temporary folder: {os.listdir(self.tmpdir)}")
            check(display_files() == before, f"display files: before {sorted(before)}, after {sorted(display_files())}")

            started = os.path.exists(os.path.join(self.record, "command.started"))
            if self.moment in ("display", "bus"):
                check(code == 128 + self.sig, f"exit status {code}, expected {128 + self.sig}")
                check(not started, "the command started after the signal")
            elif self.to_display:
                check(code != 0, "the program ended with 0 without its display")
                left = sorted(set(os.listdir(self.xdg)) & {"com.brivok.setupcenter.sock", "com.brivok.setupcenter.lock"})
                check(not left, f"the single-instance files stayed without the display: {left}")
            elif self.moment == "command":
                got = open(os.path.join(self.record, "command.signals")).read().split()
                check(got == [PASSED_ON[self.sig].name], f"the command got {got}")
                check(code == COMMAND_STATUS, f"exit status {code}, expected the command's {COMMAND_STATUS}")
            else:
                check(f"[quit] {PASSED_ON[self.sig].name}:" in out, "the program did not take its quit path")
                check("again" not in out, "the program took a signal for a second request")
                check(code == 0, f"exit status {code}, expected the program's 0")
                left = sorted(set(os.listdir(self.xdg)) & {"com.brivok.setupcenter.sock", "com.brivok.setupcenter.lock"})
                check(not left, f"the single-instance files stayed: {left}")
                if os.path.lexists(FALLBACK):
                    raise AssertionError(f"{FALLBACK} stayed: {os.listdir(FALLBACK)}")
        except AssertionError as e:
            tail = "".join(open(log_path).readlines()[-15:])
            raise AssertionError(f"{e}\n--- script output (end):\n{tail}") from None
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
            for entry in processes_of(self.record):
                try:
                    os.kill(int(entry.split()[1]), signal.SIGKILL)
                except OSError:
                    pass


def main():
    build = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="brivok-e2e-vdisplay-")
    stand_ins = os.path.join(tmp, "bin")
    os.makedirs(stand_ins)
    for name in ("Xvfb", "dbus-daemon"):
        real = shutil.which(name)
        check(real, f"{name} is not installed")
        path = os.path.join(stand_ins, name)
        with open(path, "w") as f:
            f.write(STAND_IN.format(name=name, real=real))
        os.chmod(path, stat.S_IRWXU)
    cases = [Case(build, tmp, moment, sig)
             for moment in ("display", "bus", "command", "program")
             for sig in SIGNALS]
    # A terminal's Ctrl+C: SIGINT to the script's whole process group.
    cases.append(Case(build, tmp, "command", signal.SIGINT, group=True))
    cases.append(Case(build, tmp, "program", signal.SIGTERM, runtime_dir=False))
    # A closed terminal's hang-up, which comes twice: while the program
    # quits, and while the display or the bus starts, at a spread of spacings.
    cases.append(Case(build, tmp, "program", signal.SIGHUP, group=True, again=True))
    cases += [Case(build, tmp, moment, signal.SIGHUP, group=True, twice=apart)
              for moment in ("display", "bus") for apart in (0, 0.002, 0.005, 0.01, 0.02, 0.05)]
    cases.append(Case(build, tmp, "command", signal.SIGTERM, stuck_display=True))
    # The display server ends before the program.
    cases.append(Case(build, tmp, "program", signal.SIGTERM, to_display=True))
    # A closed terminal's second hang-up as the command ends on the first,
    # beside busy loops (a script slow to take the command's status).
    busy = [Case(build, tmp, "command", signal.SIGHUP, at_end=n) for n in range(1, AT_END_TRIES + 1)]
    if len(sys.argv) > 2:
        cases = [c for c in cases if " ".join(sys.argv[2:]) in c.name]
        busy = [c for c in busy if " ".join(sys.argv[2:]) in c.name]
    failed = []

    def run(case):
        try:
            case.run(stand_ins)
            print(f"virtual_display_stop: ok: {case.name}")
        except AssertionError as e:
            failed.append(case.name)
            print(f"virtual_display_stop: FAIL: {case.name}: {e}", file=sys.stderr)
    try:
        for case in cases:
            run(case)
        if busy:
            with BusyLoops():
                for case in busy:
                    run(case)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    total = len(cases) + len(busy)
    if failed:
        print(f"virtual_display_stop: {len(failed)} of {total} cases failed", file=sys.stderr)
        return 1
    print(f"virtual_display_stop: ok ({total} cases: nothing the virtual display started outlived it)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
