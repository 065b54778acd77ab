"""scripts/build.sh twice at once on one build folder, as two commands typed
together in one checkout (./run beside ./run or ./test) start it: the second
waits for the first, says so, and both end well; a build with nothing to do
shows no command line of the build tool.

    python3 two_builds_test.py

Each case builds the shipped runtime into a build folder of its own. The
first build is held (stopped) where it starts the build tool, through a
stand-in `cmake` first on PATH that stops itself there and then runs the real
one.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "fixtures"))
from file_locks import lock_waited_for, process_state, wait_for  # noqa: E402

# Stops itself before the step named by HOLD_AT ("configure" or "build"),
# after writing its pid to HOLD_PID.
STAND_IN = """#!/bin/sh
case "$1" in --build) step=build ;; *) step=configure ;; esac
if [ "${{HOLD_AT:-}}" = "$step" ]; then
  echo $$ >"$HOLD_PID.tmp" && mv "$HOLD_PID.tmp" "$HOLD_PID"
  kill -STOP $$
fi
exec {real} "$@"
"""


def read_pid(path):
    with open(path) as f:
        return int(f.read())


class TwoBuilds(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brivok-two-builds-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        path = os.path.join(bin_dir, "cmake")
        with open(path, "w") as f:
            f.write(STAND_IN.format(real=shutil.which("cmake")))
        os.chmod(path, stat.S_IRWXU)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def build(self, build_dir, **env):
        return subprocess.Popen(["bash", os.path.join(SRC, "scripts", "build.sh"), "shipped_runtime"], cwd=SRC,
                                env=dict(self.env, BUILD_DIR=build_dir, **env), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)

    def test_the_second_build_waits_for_the_first(self):
        cases = [
            # where the first build is held: configuring a new folder, or building
            "configure",
            "build",
        ]
        for hold_at in cases:
            with self.subTest(held_at=hold_at):
                build_dir = os.path.join(self.tmp, "build-" + hold_at)
                if hold_at == "build":
                    os.makedirs(build_dir)
                    done = self.build(build_dir)
                    out = done.communicate(timeout=900)[0]
                    self.assertEqual(done.returncode, 0, out)
                held_pid = os.path.join(self.tmp, "held-" + hold_at)
                first = self.build(build_dir, HOLD_AT=hold_at, HOLD_PID=held_pid)
                self.addCleanup(first.wait)
                self.addCleanup(lambda p=first: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                wait_for("the first build held at its " + hold_at + " step",
                         lambda: first.poll() is not None or os.path.exists(held_pid)
                         and process_state(read_pid(held_pid)) == "T")
                self.assertIsNone(first.poll(), first.communicate()[0] if first.poll() is not None else "")
                held = read_pid(held_pid)
                second = self.build(build_dir)
                self.addCleanup(second.wait)
                self.addCleanup(lambda p=second: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
                wait_for("the second build to end or to wait for the first",
                         lambda: second.poll() is not None or lock_waited_for(build_dir))
                ran_alongside = second.poll() is not None
                os.kill(held, signal.SIGCONT)
                out1 = first.communicate(timeout=900)[0]
                out2 = second.communicate(timeout=900)[0]
                self.assertFalse(ran_alongside, "the second build ran while the first was held:\n" + out2)
                self.assertEqual(first.returncode, 0, out1)
                self.assertEqual(second.returncode, 0, out2)
                self.assertIn(f"build: another build of {build_dir} is running; waiting for it to end\n", out2)

    def test_nothing_to_build_shows_no_command_line(self):
        build_dir = os.path.join(self.tmp, "build")
        for attempt in ("first", "again"):
            b = self.build(build_dir)
            out = b.communicate(timeout=900)[0]
            self.assertEqual(b.returncode, 0, out)
        # Only the build tool's progress lines, none of them a command.
        for line in out.splitlines():
            self.assertRegex(line, r"^\[\d+/\d+\] ", out)
            self.assertNotRegex(line, r"&&|/usr/bin/|shipped_runtime\.py", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
