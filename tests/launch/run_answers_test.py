"""./run with --help or a command line the program refuses, the program
built: the answer is the program's own (same output, same exit status), and
nothing is set up, built or started for it: the Debian package check, CMake
and the display server are stand-ins on PATH that note each call.

    python3 run_answers_test.py BUILD_DIR
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = None
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

STAND_IN = """#!/bin/sh
echo {name} >>"{record}"
exec {real} "$@"
"""


class RunAnswersAtOnce(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brivok-run-answers-")
        self.record = os.path.join(self.tmp, "calls")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        for name in ("dpkg-query", "cmake", "Xvfb"):
            real = shutil.which(name) or "false"
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(STAND_IN.format(name=name, record=self.record, real=real))
            os.chmod(path, stat.S_IRWXU)
        root = os.path.join(self.tmp, "root")
        os.makedirs(root)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({"PATH": bin_dir + os.pathsep + self.env.get("PATH", "/usr/bin:/bin"), "BUILD_DIR": BUILD,
                         "BRIVOK_ROOT": root, "HOME": self.tmp, "XDG_RUNTIME_DIR": self.tmp})

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_it(self, argv):
        return subprocess.run(argv, env=self.env, cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, errors="surrogateescape", timeout=600)

    def test_help_and_argument_errors_need_no_build_and_no_display(self):
        cases = [
            ["--help"],
            ["-h"],
            ["--first-run", "--help"],
            ["--clean-env", "venv", "--help"],
            ["--bogus"],
            ["--help", "--bogus"],
            ["--clean-env"],
            ["--clean-env", "everything"],
            ["--clean-env", "venv", "VENV"],
            ["--clean-env", "--first-run", "venv"],
            ["--first-run", "stray"],
            [""],
            ["\x1b[2J"],
        ]
        for args in cases:
            with self.subTest(args=args):
                own = self.run_it([os.path.join(BUILD, "brivok-desktop"), *args])
                self.assertIn(own.returncode, (0, 2), own.stderr)
                got = self.run_it([os.path.join(SRC, "run"), *args])
                self.assertEqual((got.returncode, got.stdout, got.stderr), (own.returncode, own.stdout, own.stderr))
                calls = open(self.record).read().split() if os.path.exists(self.record) else []
                self.assertEqual(calls, [], "set up, built or started a display for it")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
