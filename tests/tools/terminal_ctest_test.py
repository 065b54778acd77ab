"""The command-line tests as a person runs them: typed into an interactive
shell with job control on a terminal (a pseudo-terminal here), several at a
time. Those tests start interactive shells of their own; the run ends with
its status, nothing of it is stopped, and its temporary folders are gone.

    python3 terminal_ctest_test.py BUILD_DIR
"""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_shell import Terminal  # noqa: E402

PATTERN = "CliPath|CliShim"
# Bound of the whole run (its tests have time limits of their own).
LIMIT = 600


def main():
    build = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="brivok-terminal-")
    tests_tmp = os.path.join(tmp, "tmp")
    home = os.path.join(tmp, "home")
    os.makedirs(tests_tmp)
    os.makedirs(home)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "xterm", "TMPDIR": tests_tmp,
           "LANG": "C.UTF-8"}
    failed = []
    shown = ""
    term = Terminal(build, env)
    try:
        term.type(f'ctest -R "{PATTERN}" -j 4; echo "ctest-status:$?"')
        found = term.wait_for(rb"ctest-status:(\d+)", LIMIT)
        shown = term.text()
        if not found:
            failed.append(f"no end of the run within {LIMIT} s")
        elif found.group(1) != b"0":
            failed.append(f"the run ended with status {found.group(1).decode()}")
        if re.search(r"\bStopped\b", shown):
            failed.append("the shell stopped the run")
        if not re.search(r"100% tests passed, 0 tests failed out of [1-9]", shown):
            failed.append("not every test ran and passed")
    finally:
        term.end()
        left = sorted(os.listdir(tests_tmp))
        shutil.rmtree(tmp, ignore_errors=True)
    if left:
        failed.append(f"left in the temporary folder: {left}")
    if failed:
        tail = "\n".join(shown.splitlines()[-30:])
        print(f"--- the terminal (end):\n{tail}\n---", file=sys.stderr)
        for f in failed:
            print(f"terminal_ctest: FAIL: {f}", file=sys.stderr)
        return 1
    print(f'terminal_ctest: ok (ctest -R "{PATTERN}" in an interactive shell on a terminal ran to its end)')
    return 0


if __name__ == "__main__":
    sys.exit(main())
