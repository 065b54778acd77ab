"""Options that open no window, run from a terminal without a display: the
built program on a temporary data root and home, with DISPLAY and
WAYLAND_DISPLAY unset.

    python3 no_display_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = None
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def raw_controls(text):
    """The control characters (line breaks aside), direction controls and undecodable bytes in the text."""
    return [c for c in text if c < " " and c != "\n" or "\x7f" <= c <= "\x9f" or "\udc80" <= c <= "\udcff"
            or c in "\u061c\u200e\u200f" or "\u202a" <= c <= "\u202e" or "\u2066" <= c <= "\u2069"]


class WithoutADisplay(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brivok-nodisplay-")
        self.root = os.path.join(self.tmp, "root")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({
            "BRIVOK_ROOT": self.root,
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "home", ".config"),
        })
        for d in ("root", "home", "run"):
            os.makedirs(os.path.join(self.tmp, d), mode=0o700)
        self.env = env

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_program(self, *args):
        return subprocess.run([os.path.join(BUILD, "brivok-desktop"), *args], env=self.env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, errors="surrogateescape", timeout=60)

    def test_clean_env_removes_the_chosen_folders_and_exits_0(self):
        cases = [
            # arguments, folders made in the data root, folders that must be gone after
            (["--clean-env", "venv"], ["venv", "runtime"], ["venv"]),
            (["--clean-env", "runtime", "venv"], ["venv", "runtime"], ["venv", "runtime"]),
        ]
        for args, made, gone in cases:
            with self.subTest(args=args):
                for name in made:
                    os.makedirs(os.path.join(self.root, name, "bin"), exist_ok=True)
                    with open(os.path.join(self.root, name, "bin", "python"), "w") as f:
                        f.write("#!/bin/sh\n")
                out = self.run_program(*args)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("Clean env: ", out.stderr)
                self.assertNotIn("display", out.stderr)
                for name in made:
                    self.assertEqual(os.path.exists(os.path.join(self.root, name)), name not in gone, name)
                self.assertFalse(os.path.exists(os.path.join(self.root, "logs", "crash.log")),
                                 "a crash record was written")

    def test_a_clean_env_that_fails_exits_0_too(self):
        # A data root whose state.json is not the program's: nothing in it is removed.
        os.makedirs(os.path.join(self.root, "venv", "bin"))
        with open(os.path.join(self.root, "state.json"), "w") as f:
            f.write("someone else's")
        out = self.run_program("--clean-env", "venv")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Clean env failed: ", out.stderr)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "venv", "bin")))

    def test_a_start_without_a_display_leaves_no_single_instance_files(self):
        out = self.run_program()
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("cannot open the display", out.stderr)
        self.assertEqual(os.listdir(os.path.join(self.tmp, "run")), [], "left in the runtime folder")

    def test_a_start_without_a_display_or_runtime_folder_leaves_no_folder_in_tmp(self):
        # As in a session without a runtime folder (su -), with a /tmp of its
        # own: the program's instance files go into a folder it makes there.
        env = dict(self.env)
        del env["XDG_RUNTIME_DIR"]
        # The data root and the build stay reachable where they lie in /tmp.
        script = ('if [ -d "/run/user/$(id -u)" ]; then mount -t tmpfs tmpfs /run/user || exit 90; fi; '
                  '"$@"; status=$?; ls -A /tmp; exit $status')
        out = subprocess.run([os.path.join(SRC, "scripts", "private_ns.sh"), "--private-tmp", "--keep", BUILD,
                              "sh", "-c", script, "sh", os.path.join(BUILD, "brivok-desktop")],
                             env=env, cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, errors="surrogateescape", timeout=60)
        if out.returncode in (77, 90):
            self.skipTest(f"no private namespaces here: {out.stderr.strip()}")
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("cannot open the display", out.stderr)
        left = [n for n in out.stdout.split() if n.startswith("com.brivok.setupcenter")]
        self.assertEqual(left, [], "left in /tmp")

    def test_argument_errors_name_the_argument_and_exit_2(self):
        cases = [
            # arguments, what the error names
            (["--bogus"], "'--bogus'"),
            (["--clean-env"], "--clean-env needs a value"),
            (["--clean-env", "everything"], "'everything'"),
            (["--first-run", "stray"], "'stray'"),
            # Control characters are shown escaped: the terminal is not cleared.
            (["\x1b[2J\x1b[3J\x1bc"], "'\\x1b[2J\\x1b[3J\\x1bc'"),
            (["--clean-env", "venv\x9b2J"], "'venv\\u009b2J'"),
            ([b"a\x9b2J\x7f"], "'a\\x9b2J\\x7f'"),
            # So are direction controls: the error reads as it is.
            (["--clean-env", "venv\u202egpj.exe"], "'venv\\u202egpj.exe'"),
            (["\u2067x\u2069"], "'\\u2067x\\u2069'"),
            (["a\u200fb\u061c"], "'a\\u200fb\\u061c'"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                out = self.run_program(*args)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(named, out.stderr)
                self.assertEqual(raw_controls(out.stderr), [], repr(out.stderr))
                self.assertIn("Usage: brivok-desktop", out.stderr)
                self.assertNotIn("display", out.stderr)
                self.assertEqual(out.stdout, "")
                self.assertEqual(os.listdir(self.root), [], "the data root was written")

    def test_help_opens_no_window(self):
        out = self.run_program("--help")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("--clean-env venv|runtime", out.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.root, "logs")))


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
