"""Quit from the terminal while a backend of this user will not end (one
that comes back as soon as it is stopped): Ctrl+C, which a terminal sends to
its whole foreground process group (the program and the web engine's helpers
it started), and SIGTERM are refused, and the window keeps its page and shows
why; once nothing holds the quit any more, SIGTERM ends the program."""
import os
import signal
import subprocess
import sys

from harness import Program, Runner, check, parse_args, process_alive, wait_until

# Records every refusal the page shows, whenever it comes: the text of each
# message naming a process not named before (each refused quit names the
# backend that came back, with a new pid).
WATCH = r"""
window.__e2eQuit = {named: [], shown: []};
const look = () => {
  const t = document.body.innerText;
  if (!t.includes('退出失败')) return;
  for (const m of t.matchAll(/orphan PID=\d+/g)) {
    if (window.__e2eQuit.named.includes(m[0])) continue;
    window.__e2eQuit.named.push(m[0]);
    window.__e2eQuit.shown.push(t);
  }
};
new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true});
return true;
"""


def program_and_helpers(exe):
    """The program's process and every process it started: what a terminal's
    Ctrl+C reaches of it."""
    exe = os.path.realpath(exe)
    parent = {}
    runs_exe = set()
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/stat") as f:
                parent[int(p)] = int(f.read().rsplit(")", 1)[1].split()[1])
            if os.readlink(f"/proc/{p}/exe") == exe:
                runs_exe.add(int(p))
        except (OSError, IndexError):
            continue
    # A child the program is starting runs its file too until it becomes
    # what it starts: the program is the one whose parent does not.
    programs = [p for p in runs_exe if parent.get(p) not in runs_exe]
    check(len(programs) == 1, f"the program is not running once: {sorted(runs_exe)}")
    program = programs[0]
    found = [program]
    for pid in found:
        found += [c for c, pp in parent.items() if pp == pid and c not in found]
    return found


def backend_lookalikes(pythonpath):
    """This test's `python3 -m brivok.main serve` processes."""
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            with open(f"/proc/{p}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if argv[1:] == [b"-m", b"brivok.main", b"serve"] and b"PYTHONPATH=" + pythonpath.encode() in env:
            found.append(int(p))
    return [p for p in found if process_alive(p)]


def main():
    opts = parse_args()
    runner = Runner()

    with Program(opts, workspace=True) as app:
        # A backend of this user that comes back at once whenever it is
        # stopped: quit finds it again after its stop and is refused.
        pkg = os.path.join(app.tmp, "lookalike")
        os.makedirs(os.path.join(pkg, "brivok"))
        open(os.path.join(pkg, "brivok", "__init__.py"), "w").close()
        with open(os.path.join(pkg, "brivok", "main.py"), "w") as f:
            f.write("import time\nwhile True:\n    time.sleep(60)\n")
        env = dict(os.environ, PYTHONPATH=pkg, PYTHONDONTWRITEBYTECODE="1")
        keeper = subprocess.Popen(["bash", "-c", 'while :; do "$0" -m brivok.main serve; done', sys.executable],
                                  env=env, cwd=pkg, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        try:
            wait_until(lambda: backend_lookalikes(pkg), what="the backend that comes back")

            def refused_quit_shows_why():
                app.execute("window.__e2eSamePage = true; return true;")
                check(app.execute(WATCH), "no watch on the page")
                for n, (how, sig, targets) in enumerate([
                        ("Ctrl+C", signal.SIGINT, program_and_helpers(app.exe)),
                        ("SIGTERM", signal.SIGTERM, program_and_helpers(app.exe)[:1])]):
                    names = {}
                    for p in targets:
                        try:
                            with open(f"/proc/{p}/comm") as f:
                                names[p] = f.read().strip()
                        except OSError:
                            names[p] = "(ended)"
                    for pid in targets:
                        os.kill(pid, sig)
                    got = wait_until(lambda: app.execute(
                        "return window.__e2eQuit.shown.length > arguments[0] && window.__e2eQuit;", n),
                        timeout=60, what=f"the refusal shown after {how}")
                    shown = got["shown"][n]
                    check("退出失败：后台服务仍在运行。" in shown, f"{how}: the page shows {shown!r}")
                    # The same page, alive.
                    check(app.execute("return window.__e2eSamePage === true;"), f"{how}: the page was lost")
                    # The program and the web engine's helpers run on (a child
                    # such as a Python run of the program's may end).
                    ended = [f"{p} {names[p]}" for p in targets
                             if (p == targets[0] or names[p].startswith("WebKit")) and not process_alive(p)]
                    check(not ended, f"{how}: ended: {ended}")

            runner.case("Ctrl+C and SIGTERM refused by a backend that comes back: the window shows why",
                        refused_quit_shows_why)
        finally:
            os.killpg(keeper.pid, signal.SIGKILL)
            keeper.wait()
            for pid in backend_lookalikes(pkg):
                os.kill(pid, signal.SIGKILL)

        def quit_once_free():
            wait_until(lambda: not backend_lookalikes(pkg), what="the backend to end")
            program = program_and_helpers(app.exe)[0]
            os.kill(program, signal.SIGTERM)
            wait_until(lambda: not process_alive(program), timeout=60, what="the program to end after SIGTERM")

        runner.case("once nothing holds it, SIGTERM ends the program", quit_once_free)

    return runner.finish("suite_quit")


if __name__ == "__main__":
    sys.exit(main())
