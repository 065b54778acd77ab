"""End to end: two `./run` typed at once in one checkout, in a terminal
without a display, on a new account: a home without `~/.cache` and without
the XDG folder variables.

Both do their job: one builds, starts a virtual display and the program on
it; the other waits for the first's build and start, says that the program
is already running, names the first one's display and ends with 0. One
program and one virtual display run, and the display named works (a picture
of its screen can be taken).

The first start on the new account prints nothing but what the README says
of `./run`: the build's progress lines, ./run's own lines, the virtual
display's line, and at Ctrl+C the program's quit line. The program made its
cache folder in the new home, private. Ctrl+C ends it with 0, and the
display and bus with it. Each of this in a session with its runtime folder,
and without one (as after `su`: the program's folder in /tmp, which goes
with it).

    python3 tests/e2e/run_together.py BUILD_DIR
"""
import os
import re
import signal
import subprocess
import sys

from harness import check, display_and_bus, end_runs, run_cases, take_picture, wait_until

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP_ID = "com.brivok.setupcenter"

DISPLAY_LINE = re.compile(r"^virtual display: :(\d+); a picture of its screen: (.+)$", re.M)
# What the README says ./run prints, line by line, whichever of the two
# launches sets up and builds first.
BUILD_LINES = [
    r"setup: another set-up of this checkout is running; waiting for it to end",
    r"\[\d+/\d+\] .*",
    r"build: another build of .+ is running; waiting for it to end",
]
STARTED_LINES = BUILD_LINES + [
    r"run: no display found, starting the program under Xvfb \(virtual display\)",
    r"run: Ctrl\+C here quits the program \(so does closing this terminal\)",
    DISPLAY_LINE.pattern[1:-1],
    r"\[quit\] SIGINT: stopping the backends this program started",
]


def others(out, allowed):
    """The lines of `out` that none of the patterns `allowed` matches whole."""
    return [line for line in out.splitlines() if not any(re.fullmatch(p, line) for p in allowed)]


def programs(exe):
    """The processes that run the built program."""
    found = []
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and os.readlink(f"/proc/{p}/exe") == exe:
                found.append(int(p))
        except OSError:
            pass
    return found


def together(build, tmp, runtime):
    """Two ./run at once in a new account's home, with `runtime` as the
    session's runtime folder (None: no session, as after `su`)."""
    exe = os.path.realpath(os.path.join(build, "brivok-desktop"))
    home, root = os.path.join(tmp, "home"), os.path.join(tmp, "root")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "XDG_RUNTIME_DIR",
                        "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME")}
    env.update({"BUILD_DIR": build, "BRIVOK_ROOT": root, "HOME": home})
    if runtime:
        os.makedirs(runtime, mode=0o700)
        env["XDG_RUNTIME_DIR"] = runtime
    before = display_and_bus()
    logs = [os.path.join(tmp, f"run{i}.log") for i in (1, 2)]
    runs = []

    def output(i):
        with open(logs[i]) as f:
            return f.read()

    try:
        # Each in a process group of its own, as a terminal's job, with
        # SIGINT as a terminal's job has it.
        for log in logs:
            with open(log, "w") as f:
                runs.append(subprocess.Popen(["env", "--default-signal=INT,TERM", os.path.join(SRC, "run")], cwd=SRC,
                                             env=env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                             start_new_session=True))
        page_log = os.path.join(root, "logs", "frontend.log")

        def one_ended_and_the_page_ran():
            ended = [r for r in runs if r.poll() is not None]
            check(len(ended) < 2, f"both ./run ended: {[r.returncode for r in runs]}")
            return ended and os.path.exists(page_log) and os.path.getsize(page_log) > 0
        # ./run first brings the build up to date (nothing to do after ./test's build).
        wait_until(one_ended_and_the_page_ran, timeout=900,
                   what="one ./run to end and the other's program to run its page")
        second = 0 if runs[0].poll() is not None else 1
        first = 1 - second
        said, out = output(second), output(first)
        check(runs[second].returncode == 0, f"the ./run that ended ended with {runs[second].returncode}")
        check(not DISPLAY_LINE.search(said) and "under Xvfb" not in said,
              f"the ./run that ended named a virtual display of its own:\n{said}")
        told = DISPLAY_LINE.search(out)
        check(told, f"the ./run that runs did not name its display:\n{out}")
        display, picture = told.group(1), told.group(2)
        running = programs(exe)
        check(len(running) == 1, f"{len(running)} programs run: {running}")
        check(re.search(rf"^Brivok Desktop is already running \(pid {running[0]}\); its window is on display "
                        rf":{display} .*This launch ends\.$", said, re.M),
              f"the ./run that ended did not name the running program's display :{display}:\n{said}")
        check(not others(said, BUILD_LINES + [r"run: another \./run is starting the program; waiting for it",
                                              r"Brivok Desktop is already running .*"]),
              f"the ./run that ended said more:\n{said}")
        started = {e for e in display_and_bus()[0] - before[0] if e.startswith("Xvfb ")}
        check(len(started) == 1, f"virtual displays started: {started}")
        size = take_picture(picture, tmp, env)
        check(size == (1440, 960), f"a picture of {size}, not of the virtual display's screen")

        os.killpg(runs[first].pid, signal.SIGINT)
        code = runs[first].wait(timeout=120)
        out = output(first)
        check(code == 0, f"./run ended with {code} after Ctrl+C")
        check(not others(out, STARTED_LINES), "the first start on a new account said more than the README:\n"
              + "\n".join(others(out, STARTED_LINES)))
        cache = os.path.join(home, ".cache")
        for folder in (cache, os.path.join(cache, "brivok-desktop")):
            mode = oct(os.stat(folder).st_mode & 0o777)
            check(mode == "0o700", f"{folder} was made with mode {mode}")
        check(display_and_bus() == before,
              f"display or bus left behind: before {before}, after {display_and_bus()}")
        instance_dir = f"/tmp/{APP_ID}-{os.getuid()}"
        check(runtime or not os.path.exists(instance_dir), f"{instance_dir} left behind")
    except (AssertionError, subprocess.TimeoutExpired, OSError) as e:
        tails = [f"--- ./run {i + 1}:\n" + "".join(open(log).readlines()[-25:])
                 for i, log in enumerate(logs) if os.path.exists(log)]
        raise AssertionError("\n".join([str(e)] + tails)) from None
    finally:
        end_runs(runs, before, tmp)


def main():
    build = os.path.abspath(sys.argv[1])

    # The paths stay short: a socket's path has at most 107 bytes.
    def case(folder, session):
        def run(tmp):
            os.makedirs(os.path.join(tmp, folder))
            together(build, os.path.join(tmp, folder), session and os.path.join(tmp, folder, "run"))
        return run
    cases = [
        # name, the case's folder, whether the session has a runtime folder (in the case's folder)
        ("with the session's runtime folder", case("s", True)),
        ("without a session's runtime folder", case("n", False)),
    ]
    return run_cases("run_together", cases, "two ./run at once: both built, one program on one display, named by "
                     "both; the new account's first start said only what the README says")


if __name__ == "__main__":
    sys.exit(main())
