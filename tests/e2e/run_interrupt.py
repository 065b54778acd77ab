"""End to end: Ctrl+C on `./run` in a terminal without a display. The
terminal sends SIGINT to its whole foreground process group, `./run` and
whatever else runs in that group; the virtual display passes it on to the
program, once. The program takes its quit path (the backend its launch
started is stopped, its pid file removed), `./run` ends with 0, and the
virtual display and session bus it started for the program are gone. Another
user's backend that runs meanwhile is not the program's to stop: it neither
holds the quit nor is stopped (where the test runs as root, which can start
one).

Before the Ctrl+C, what `./run` says is put to use: it names its virtual
display and a command that takes a picture of that display's screen, which
gives a picture of the window's size; it says that Ctrl+C quits. A second
`./run` meanwhile says that the program is already running, with the first
one's display, and ends with 0, without a virtual display of its own (it
names none). The picture, taken in the checkout, is one that git ignores.

    python3 tests/e2e/run_interrupt.py BUILD_DIR
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

from harness import (OtherUsersBackend, backend_answers, check, display_and_bus, end_runs, free_port,
                     process_alive, remove_tree, root_with_backend, take_picture, wait_until)

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def main():
    build = os.path.abspath(sys.argv[1])
    tmp, root, home, xdg, port, pidfile = root_with_backend("brivok-e2e-interrupt-")

    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")}
    env.update({"BUILD_DIR": build, "BRIVOK_ROOT": root, "HOME": home, "XDG_RUNTIME_DIR": xdg,
                "XDG_CONFIG_HOME": os.path.join(home, ".config")})
    before = display_and_bus()
    log_path = os.path.join(tmp, "run.log")
    log = open(log_path, "w")
    run = other = None
    failed = None
    try:
        other = OtherUsersBackend(free_port())
        if other.why_not:
            print(f"run_interrupt: without another user's backend: {other.why_not}")
        # Its own process group, as a terminal's foreground job has; SIGINT as
        # a terminal's job has it, whatever this test was started with.
        run = subprocess.Popen(["env", "--default-signal=INT,TERM", os.path.join(SRC, "run")], cwd=SRC, env=env,
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
        def backend_up():
            check(run.poll() is None, f"./run ended with {run.returncode} before the backend started")
            return os.path.exists(pidfile) and backend_answers(port)
        # ./run first brings the build up to date (nothing to do after ./test's build).
        wait_until(backend_up, timeout=900, what="the backend started at launch")
        with open(pidfile) as f:
            backend = json.load(f)["pid"]
        check(process_alive(backend), f"backend {backend} not running")

        out = open(log_path).read()
        check("run: no display found, starting the program under Xvfb (virtual display)\n" in out,
              "./run did not say that it starts a virtual display")
        check("run: Ctrl+C here quits the program" in out, "./run did not say that Ctrl+C quits")
        told = re.search(r"^virtual display: :(\d+); a picture of its screen: (.+)$", out, re.M)
        check(told, "./run did not name its display")
        display, picture = told.group(1), told.group(2)
        size = take_picture(picture, tmp, env)
        check(size == (1440, 960), f"a picture of {size}, not of the virtual display's screen")
        # Taken where ./run was typed, the picture does not show as a change of the checkout.
        in_git = shutil.which("git") and subprocess.run(
            ["git", "-C", SRC, "rev-parse", "--is-inside-work-tree"], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True).stdout.strip() == "true"
        if in_git:
            name = shlex.split(picture)[-1]
            check(subprocess.run(["git", "-C", SRC, "check-ignore", "-q", "--", name]).returncode == 0,
                  f"the picture {name} taken in the checkout is not ignored by git")

        second = subprocess.run([os.path.join(SRC, "run")], cwd=SRC, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
        said = second.stdout.strip().splitlines()[-3:]
        check(second.returncode == 0, f"a second ./run ended with {second.returncode}: {said}")
        check(re.search(rf"^Brivok Desktop is already running .*on display :{display}\b", second.stdout, re.M),
              f"a second ./run did not say that the program runs on :{display}: {said}")
        check("virtual display" not in second.stdout and "under Xvfb" not in second.stdout,
              f"a second ./run started a virtual display of its own: {second.stdout.strip().splitlines()}")

        os.killpg(run.pid, signal.SIGINT)
        code = run.wait(timeout=120)
        out = open(log_path).read()
        check(code == 0, f"./run ended with {code} after Ctrl+C")
        check("[quit] SIGINT" in out, "the program did not take its quit path")
        check(not process_alive(backend), f"backend {backend} still running")
        check(not os.path.exists(pidfile), "pid file left behind")
        check(not backend_answers(port), f"port {port} still answers")
        check(other.why_not or other.running(), "the other user's backend was stopped")
        check(display_and_bus() == before,
              f"display or bus left behind: before {before}, after {display_and_bus()}")
    except (AssertionError, subprocess.TimeoutExpired, OSError) as e:
        failed = e
    finally:
        end_runs([run], before, tmp)
        if other:
            other.stop()
        log.close()
        if failed:
            print(f"run_interrupt: FAIL: {failed}", file=sys.stderr)
            print("".join(open(log_path).readlines()[-25:]), file=sys.stderr)
        remove_tree(tmp)
    if failed:
        return 1
    print("run_interrupt: ok (Ctrl+C on ./run without a display: the backend stopped, no pid file, exit 0, "
          "no display or bus left" + ("" if other.why_not else "; another user's backend left running") + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
