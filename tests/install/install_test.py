"""`cmake --install` into a temporary prefix, and the installed program as a
desktop user and a system-wide install have it.

    python3 install_test.py BUILD_DIR
"""
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(SRC, "tests", "fixtures")
sys.path.insert(0, FIXTURES)
from pypi_index import serve_fake_package  # noqa: E402
BUILD = None
APP_ID = "com.brivok.setupcenter"


def in_read_only(folder, script, *args):
    """The command line of `script` (sh; $1 is `folder`, then `args`) in a
    private mount namespace where `folder` is a read-only mount, which refuses
    root as well. A bind asked for read-only at once is remounted with that
    flag alone, dropping the nosuid and nodev of a /tmp mounted so, which the
    kernel refuses in a user namespace; a remount of its own keeps them."""
    ns = ["unshare", "--mount", "--propagation", "private"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    return ns + ["/bin/sh", "-c", '{ mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"; } || exit 9; '
                 'touch "$1/probe" 2>/dev/null && exit 8; ' + script, "sh", folder, *args]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def installed_files(top):
    """Every file and link under top; folders alone do not count."""
    found = set()
    for base, dirs, files in os.walk(top):
        found.update(os.path.join(base, n) for n in files)
        found.update(os.path.join(base, n) for n in dirs if os.path.islink(os.path.join(base, n)))
    return found


class Uninstall(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brivok-uninstall-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def install(self, prefix, env=None, argv_prefix=()):
        return subprocess.run(list(argv_prefix) + ["cmake", "--install", BUILD, "--prefix", prefix],
                              env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=300)

    def test_the_manifest_lists_every_installed_file(self):
        """Into a prefix, and staged under DESTDIR as a package build does:
        removing what install_manifest.txt lists leaves no file behind."""
        for name, prefix, destdir in (("prefix", os.path.join(self.tmp, "pre fix"), ""),
                                      ("DESTDIR", "/usr/local", os.path.join(self.tmp, "stage"))):
            with self.subTest(name):
                out = self.install(prefix, {"DESTDIR": destdir} if destdir else None)
                self.assertEqual(out.returncode, 0, out.stdout)
                top = destdir + prefix
                manifest_path = os.path.join(BUILD, "install_manifest.txt")
                # The manifest names the files as installed, without DESTDIR.
                listed = {destdir + path for path in read(manifest_path).splitlines()}
                self.assertEqual([path for path in listed if not path.startswith(top + "/")], [])
                found = installed_files(top)
                self.assertGreater(len(found), 1000)
                self.assertEqual(sorted(found - listed)[:10], [])
                self.assertEqual(sorted(listed - found), [])
                rm = subprocess.run(["sh", "-c", "sed 's|^|%s|' \"$1\" | xargs -d '\\n' rm -f --" % destdir, "sh",
                                     manifest_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual((rm.returncode, rm.stdout), (0, ""))
                self.assertEqual(installed_files(top), set())

    def test_the_readme_uninstall_leaves_the_prefix_as_it_was(self):
        """The README's uninstall lines, run as written: the files, the
        program's folder and the folders the install made go; folders that
        were there before, and what else is in them, stay."""
        readme = read(os.path.join(SRC, "README.md"))
        section = readme[readme.index("To uninstall"):]
        lines = []
        for line in section.splitlines()[1:]:
            if line.startswith("    "):
                lines.append(line.strip())
            elif lines:
                break
        self.assertTrue(lines, "no uninstall lines")

        def tree(top):
            out = set()
            for base, dirs, files in os.walk(top):
                out.update((os.path.relpath(os.path.join(base, n), top), "folder") for n in dirs)
                out.update((os.path.relpath(os.path.join(base, n), top), read(os.path.join(base, n))) for n in files)
            return out

        def uninstall(prefix, destdir):
            listed = {}
            lists = tempfile.mkdtemp(prefix="lists-", dir=self.tmp)
            for name in ("install_manifest.txt", "install_folders.txt"):
                listed[name] = os.path.join(lists, name)
                with open(listed[name], "w", encoding="utf-8") as f:
                    f.write("".join(destdir + path + "\n" for path in read(os.path.join(BUILD, name)).splitlines()))
            for line in lines:
                command = line.replace("PREFIX", shlex.quote(destdir + prefix))
                for name, path in listed.items():
                    command = command.replace("build/" + name, shlex.quote(path))
                out = subprocess.run(["sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual((out.returncode, out.stdout), (0, ""), command)

        def prepare_own_folders(top):
            os.makedirs(os.path.join(top, "bin"))
            os.makedirs(os.path.join(top, "share"))
            with open(os.path.join(top, "share", "mine.txt"), "w") as f:
                f.write("mine")

        # Each case in a folder of its own, which is compared whole.
        cases = (("a new prefix", os.path.join(self.tmp, "new", "a", "pre fix"), "", None, 1),
                 ("a new prefix, installed twice", os.path.join(self.tmp, "twice", "pre fix"), "", None, 2),
                 ("a prefix with folders of its own", os.path.join(self.tmp, "own", "prefix"), "", prepare_own_folders, 1),
                 ("DESTDIR", "/usr/local", os.path.join(self.tmp, "stage"), None, 1))
        for name, prefix, destdir, prepare, times in cases:
            with self.subTest(name):
                top = destdir + prefix
                outer = destdir or os.path.join(self.tmp, os.path.relpath(prefix, self.tmp).split(os.sep)[0])
                os.makedirs(outer)
                if prepare:
                    prepare(top)
                before = tree(outer)
                for _ in range(times):
                    out = self.install(prefix, {"DESTDIR": destdir} if destdir else None)
                    self.assertEqual(out.returncode, 0, out.stdout)
                self.assertTrue(os.path.exists(os.path.join(top, "bin", "brivok-desktop")))
                uninstall(prefix, destdir)
                self.assertEqual(sorted(tree(outer) - before), [])
                self.assertEqual(sorted(before - tree(outer)), [])

    def test_a_prefix_that_cannot_be_written_stops_with_one_line(self):
        """A read-only mount, which root cannot write either."""
        prefix = os.path.join(self.tmp, "ro")
        os.makedirs(os.path.join(prefix, "lib"))
        out = self.install(prefix, argv_prefix=in_read_only(prefix, 'shift; exec "$@"'))
        self.assertNotIn(out.returncode, (0, 8, 9), out.stdout)
        self.assertNotIn("Traceback", out.stdout)
        self.assertIn("%s is not writable: install as root, or choose another --prefix" % os.path.join(prefix, "lib"),
                      [line.strip() for line in out.stdout.splitlines()], out.stdout)
        self.assertEqual(installed_files(prefix), set())


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brivok-install-")
        # A prefix that needs quoting in the desktop entry's Exec.
        cls.prefix = os.path.join(cls.tmp, "pre fix")
        out = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if out.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + out.stdout)
        cls.appdir = os.path.join(cls.prefix, "lib", "brivok-desktop")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_launcher_desktop_entry_and_icon(self):
        launcher = os.path.join(self.prefix, "bin", "brivok-desktop")
        self.assertTrue(os.access(launcher, os.X_OK), launcher)
        self.assertEqual(os.path.realpath(launcher), os.path.realpath(os.path.join(self.appdir, "brivok-desktop")))
        entry = os.path.join(self.prefix, "share", "applications", APP_ID + ".desktop")
        check = subprocess.run(["desktop-file-validate", entry], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual((check.returncode, check.stdout), (0, ""))
        lines = read(entry).splitlines()
        self.assertIn('Exec="%s"' % launcher, lines)
        self.assertIn("Icon=" + APP_ID, lines)
        icon = os.path.join(self.prefix, "share", "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")
        self.assertTrue(read(icon).startswith("<svg"), icon)

    def test_help_prints_the_options_without_a_window(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        out = subprocess.run([os.path.join(self.prefix, "bin", "brivok-desktop"), "--help"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        for option in ("--first-run", "--background", "--clean-env venv|runtime", "--help", "BRIVOK_ROOT",
                       "BRIVOK_PYPI_MIRROR"):
            self.assertIn(option, out.stdout)
        self.assertEqual(out.stderr, "")

    def test_system_wide_install_runs_the_data_roots_backend(self):
        """The installation cannot be written (a read-only mount, which root
        cannot write either): the venv comes from the installed runtime, the
        shims go to the data root's bin and run the venv's console script."""
        work = tempfile.mkdtemp(prefix="brivok-sys-", dir=self.tmp)
        root = os.path.join(work, "root")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV", "CONDA"))}
        env.update({"BRIVOK_ROOT": root, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")})
        # The command driver stands in for the installed program's dispatcher.
        invoke = os.path.join(self.appdir, "brivok-invoke")
        shutil.copy2(os.path.join(BUILD, "brivok-invoke"), invoke)
        self.addCleanup(os.unlink, invoke)

        def run(name, args, extra=None, read_only=False):
            argv = [invoke, name, json.dumps(args)]
            if read_only:
                argv = in_read_only(self.prefix, 'shift; exec "$@"', *argv)
            out = subprocess.run(argv, env=dict(env, **(extra or {})), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, timeout=300)
            self.assertTrue(out.stdout.strip(), out.stderr)
            return json.loads(out.stdout.strip().splitlines()[-1])

        venv = os.path.join(root, "venv")
        self.assertEqual(run("create_venv", {"pythonCommand": [], "venvDir": venv}, read_only=True), {"ok": venv})
        runtime = os.path.join(self.appdir, "resources", "brivok-server", "_internal")
        self.assertEqual(os.path.realpath(os.path.join(venv, "bin", "python")), os.path.realpath(os.path.join(runtime, "python")))
        index, base = serve_fake_package(os.path.join(work, "index"))
        self.addCleanup(index.stdout.close)
        self.addCleanup(index.wait, 10)
        self.addCleanup(index.terminate)
        got = run("pip_install", {"venvDir": venv, "packageSpec": "brivok"}, {"BRIVOK_PYPI_MIRROR": base}, read_only=True)
        self.assertIn("ok", got, got)

        script = os.path.join(venv, "bin", "brivok")
        got = run("register_cli", {"commands": ["brivok", "bv"], "addToPath": True}, read_only=True)
        python = os.path.join(venv, "bin", "python")
        self.assertEqual(got, {"ok": "CLI 命令已注册: brivok, bv (已添加到 PATH)，将运行: " + python + " " + script})
        bin_dir = os.path.join(root, "bin")
        self.assertFalse(os.path.exists(os.path.join(self.appdir, "bin")))
        self.assertEqual(run("get_cli_status", {}, read_only=True),
                         {"ok": {"registeredCommands": ["brivok", "bv"], "inPath": True, "binDir": bin_dir}})
        store = read(os.path.join(home, ".config", "environment.d", "brivok.conf"))
        made = "".join("# Brivok Desktop made this folder for this file: %s\n" % d
                       for d in (os.path.join(home, ".config"), os.path.join(home, ".config", "environment.d")))
        # The program's entry: a marked block, in a file made for it.
        self.assertEqual(store, "# >>> Brivok Desktop: command folder on PATH >>> (the file was made for it)\n" + made +
                         "PATH=${PATH}:%s\n" % bin_dir + "# <<< Brivok Desktop: command folder on PATH <<<\n")

        # The shim found through that PATH entry, from another folder.
        shell_env = {k: v for k, v in env.items() if k != "BRIVOK_ROOT"}
        out = subprocess.run(["/bin/sh", "-c", 'PATH="$1:$PATH"; exec bv --help', "sh", bin_dir], cwd=home, env=shell_env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertIn("usage: brivok", out.stdout)

        # The installed runtime counts as present.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        os.makedirs(os.path.join(root, "workspaces", "w"))
        with open(os.path.join(root, "workspaces", "w", ".env"), "w") as f:
            f.write("API_PORT=%d\n" % port)
        with open(os.path.join(root, "state.json"), "w") as f:
            json.dump({"currentWorkspaceId": "w", "workspaces": [{"id": "w", "name": "W"}]}, f)
        diag = run("diagnose_python_env", {"venvDir": venv}, read_only=True)["ok"]
        self.assertEqual([c["code"] for c in diag["contracts"]], ["RUNTIME_OK", "BACKEND_NOT_RUNNING"], diag)
        self.assertEqual(diag["contracts"][0]["evidence"], ["binary: " + os.path.join(runtime, "python")])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
