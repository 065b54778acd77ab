"""End to end: the terminal of `./run` is closed while the program runs with
the backend its launch started. The terminal is a pseudo-terminal whose
controlling process is an interactive shell with job control, in which
`./run` was typed; closing its master hangs the session up, and the hang-up
reaches `./run` (and the program in it) from the terminal and again from the
shell. That is one quit, as clean as Ctrl+C: `./run` ends with 0, the
backend is stopped and its pid file removed, the single-instance files are
gone, and no process of the run is left (the virtual display and its bus
neither).

Once without a display (`./run` starts the program on a virtual display of
its own) and once on the display this test is given (`./run` becomes the
program).

    python3 tests/e2e/run_hangup.py BUILD_DIR
"""
import json
import os
import shlex
import signal
import sys

from harness import backend_answers, check, processes_in, remove_tree, root_with_backend, wait_until

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "tools"))
from pty_shell import Terminal  # noqa: E402

DISPLAY_VARS = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")
INSTANCE_FILES = {"com.brivok.setupcenter.sock", "com.brivok.setupcenter.lock"}


def run_case(build, on_display):
    tmp, root, home, xdg, port, pidfile = root_with_backend("brivok-e2e-hangup-")
    status_file = os.path.join(tmp, "run-status")

    env = {k: v for k, v in os.environ.items() if on_display or k not in DISPLAY_VARS}
    env.update({"BUILD_DIR": build, "BRIVOK_ROOT": root, "HOME": home, "XDG_RUNTIME_DIR": xdg,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"), "TERM": "xterm"})
    term = Terminal(SRC, env)
    try:
        # ./run as the terminal's foreground job; a shell around it that
        # outlives the hang-up notes its exit status.
        term.type("bash -c " + shlex.quote('trap : HUP; ./run; echo $? >"$0"') + " " + shlex.quote(status_file))

        def backend_up():
            if os.path.exists(status_file):
                raise AssertionError(f"./run ended with {open(status_file).read().strip()} before the backend started")
            return os.path.exists(pidfile) and backend_answers(port)
        # ./run first brings the build up to date (nothing to do after ./test's build).
        wait_until(backend_up, timeout=900, what="the backend started at launch")
        with open(pidfile) as f:
            backend = json.load(f)["pid"]

        term.close()
        wait_until(lambda: os.path.exists(status_file) and open(status_file).read().endswith("\n"), timeout=120,
                   what="the end of ./run after the hang-up")
        code = open(status_file).read().strip()
        check(code == "0", f"./run ended with {code} after the terminal was closed")
        wait_until(term.shell_ended, timeout=30, what="the end of the terminal's shell")
        check(not os.path.exists(pidfile), "pid file left behind")
        check(not backend_answers(port), f"port {port} still answers")
        left = sorted(set(os.listdir(xdg)) & INSTANCE_FILES)
        check(not left, f"the single-instance files stayed: {left}")
        # The program, its backend (pid {backend}), the display and the bus.
        wait_until(lambda: not processes_in(tmp), timeout=30,
                   what=f"the end of every process of the run (backend {backend}; left: {processes_in(tmp)})")
    except AssertionError as e:
        tail = "\n".join(term.text().splitlines()[-25:])
        raise AssertionError(f"{e}\n--- the terminal (end):\n{tail}") from None
    finally:
        term.end()
        for pid in processes_in(tmp):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        remove_tree(tmp)


def main():
    build = os.path.abspath(sys.argv[1])
    cases = [("without a display", False)]
    if os.environ.get("DISPLAY"):
        cases.append(("on a display", True))
    else:
        print("run_hangup: no display given: only the case without one runs")
    failed = []
    for name, on_display in cases:
        try:
            run_case(build, on_display)
            print(f"run_hangup: ok: {name}")
        except AssertionError as e:
            failed.append(name)
            print(f"run_hangup: FAIL: {name}: {e}", file=sys.stderr)
    if failed:
        return 1
    print("run_hangup: ok (the terminal of ./run closed: one quit, exit 0, the backend stopped, nothing left)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
