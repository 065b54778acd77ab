"""The build's own shipped runtime, seen by the program's commands, and the
assembly's in-place updates.

    python3 shipped_runtime_test.py BUILD_DIR

BUILD_DIR/brivok-invoke is the command driver built beside the program, so it
finds the runtime the build wrote at BUILD_DIR/resources/brivok-server/_internal.
"""
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(SRC, "tests", "fixtures")
sys.path.insert(0, FIXTURES)
from file_locks import lock_waited_for, process_state, wait_for  # noqa: E402
from pypi_index import serve_fake_package  # noqa: E402
BUILD = None


def load_assembly():
    spec = importlib.util.spec_from_file_location("shipped_runtime", os.path.join(SRC, "cmake", "shipped_runtime.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


class Root:
    """An empty data root and home, as on a fresh machine."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="brivok-rt-")
        self.root = os.path.join(self.tmp, "root")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV", "CONDA"))}
        self.env.update({"BRIVOK_ROOT": self.root, "HOME": os.path.join(self.tmp, "home"),
                         "XDG_CONFIG_HOME": os.path.join(self.tmp, "home", ".config")})
        os.makedirs(self.env["HOME"])

    def invoke(self, name, args=None, extra_env=None, timeout=300):
        env = dict(self.env, **(extra_env or {}))
        out = subprocess.run([os.path.join(BUILD, "brivok-invoke"), name, json.dumps(args or {})], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        return json.loads(out.stdout.strip().splitlines()[-1])

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)




class BuildRuntime(unittest.TestCase):
    def setUp(self):
        self.server = os.path.join(BUILD, "resources", "brivok-server")
        self.python = os.path.join(self.server, "_internal", "python")
        self.r = Root()
        self.addCleanup(self.r.close)

    def test_detect_python_lists_the_shipped_runtime_as_usable(self):
        got = self.r.invoke("detect_python")
        self.assertIn("ok", got, got)
        self.assertEqual(len(got["ok"]), 1, got)
        cand = got["ok"][0]
        self.assertEqual(cand["command"], [self.python])
        self.assertTrue(cand["isUsable"], cand)
        self.assertRegex(cand["versionText"], r"^Python 3\.(1[1-9]|[2-9]\d)\.")

    def test_install_bundled_python_answers_the_shipped_runtime(self):
        got = self.r.invoke("install_bundled_python", {"pythonSeries": "3.11"})
        self.assertEqual(got, {"ok": {"pythonCommand": [self.python], "pythonPath": self.python,
                                      "installDir": self.server, "assetName": "bundled-internal",
                                      "tag": "bundled"}})

    def test_diagnosis_counts_the_shipped_runtime_as_present(self):
        # A current workspace whose port nothing serves: the local report.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        os.makedirs(os.path.join(self.r.root, "workspaces", "w"))
        with open(os.path.join(self.r.root, "workspaces", "w", ".env"), "w") as f:
            f.write("API_PORT=%d\n" % port)
        with open(os.path.join(self.r.root, "state.json"), "w") as f:
            json.dump({"currentWorkspaceId": "w", "workspaces": [{"id": "w", "name": "W"}]}, f)
        got = self.r.invoke("diagnose_python_env", {"venvDir": ""})["ok"]
        self.assertEqual([c["code"] for c in got["contracts"]], ["RUNTIME_OK", "BACKEND_NOT_RUNNING"], got)
        self.assertEqual(got["contracts"][0]["evidence"], ["binary: " + self.python])
        self.assertEqual(got["summary"], "healthy")

    def test_venv_made_offline_and_the_package_installed_from_a_loopback_index(self):
        venv = os.path.join(self.r.root, "venv")
        made = self.r.invoke("create_venv", {"pythonCommand": [], "venvDir": venv})
        self.assertEqual(made, {"ok": venv})
        self.assertEqual(os.path.realpath(os.path.join(venv, "bin", "python")), self.python)
        index, base = serve_fake_package(os.path.join(self.r.tmp, "index"))
        self.addCleanup(index.wait, 10)
        self.addCleanup(index.terminate)
        got = self.r.invoke("pip_install", {"venvDir": venv, "packageSpec": "brivok"},
                            extra_env={"BRIVOK_PYPI_MIRROR": base})
        self.assertIn("ok", got, got)
        self.assertIn("import brivok.setup_center.bridge: OK", got["ok"])
        listed = self.r.invoke("detect_python")["ok"]
        self.assertEqual([c["command"] for c in listed], [[os.path.join(venv, "bin", "python")], [self.python]])
        self.assertTrue(all(c["isUsable"] for c in listed), listed)
        # The build's no-op pass rewrites nothing the venv uses.
        before = os.stat(self.python).st_ino
        subprocess.run([sys.executable, "-I", os.path.join(SRC, "cmake", "shipped_runtime.py"), "assemble",
                        os.path.dirname(self.python)], check=True, stdout=subprocess.PIPE)
        self.assertEqual(os.stat(self.python).st_ino, before)
        ran = subprocess.run([os.path.join(venv, "bin", "python"), "-c", "import brivok, pip; print(brivok.__version__)"],
                             env=self.r.env, stdout=subprocess.PIPE, text=True)
        self.assertEqual(ran.returncode, 0)

    def test_availability_and_start_need_the_package_in_the_venv(self):
        # What a failed first install leaves: the venv without the package.
        venv = os.path.join(self.r.root, "venv")
        self.assertEqual(self.r.invoke("create_venv", {"pythonCommand": [], "venvDir": venv}), {"ok": venv})
        py = os.path.join(venv, "bin", "python")
        got = self.r.invoke("check_backend_availability", {"venvDir": venv})
        self.assertEqual(got, {"ok": {"bundled": False, "venvReady": False, "exePath": "",
                                      "bundledChecked": os.path.join(self.server, "brivok-server"),
                                      "venvChecked": py}})
        made = self.r.invoke("create_workspace", {"name": "默认工作区", "id": "default", "setCurrent": True})
        self.assertIn("ok", made, made)
        started = self.r.invoke("brivok_service_start", {"venvDir": venv, "workspaceId": "default"})
        self.assertTrue(started.get("err", "").startswith("后端未安装：venv 中没有 brivok 包（%s）。" % py), started)
        self.assertIn('"%s" -m pip install brivok' % py, started["err"])
        # With the package importable in the venv it is ready.
        site = subprocess.run([py, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], env=self.r.env,
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        with open(os.path.join(site, "fake_brivok.pth"), "w") as f:
            f.write(os.path.join(FIXTURES, "fake_brivok") + "\n")
        got = self.r.invoke("check_backend_availability", {"venvDir": venv})["ok"]
        self.assertEqual((got["venvReady"], got["exePath"]), (True, py))


# An assembly that stops itself once it has staged the first file of pip's
# wheel, before it sets that file's mode: held there, its staging folder is
# in use.
HELD_AT_PIP_STAGING = """
import importlib.util, os, signal, sys, zipfile
spec = importlib.util.spec_from_file_location("shipped_runtime", sys.argv[1])
mod = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mod)
extract = zipfile.ZipFile.extract
def held(self, member, path=None, pwd=None):
    got = extract(self, member, path, pwd)
    if os.path.basename(path).startswith(".tmp-pip-"):
        zipfile.ZipFile.extract = extract
        os.kill(os.getpid(), signal.SIGSTOP)
    return got
zipfile.ZipFile.extract = held
mod.main(["assemble", sys.argv[2]])
"""


class Assembly(unittest.TestCase):
    """What a rebuild does to a runtime a venv already uses."""

    def setUp(self):
        self.mod = load_assembly()
        self.tmp = tempfile.mkdtemp(prefix="brivok-asm-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_a_changed_interpreter_replaces_a_running_one(self):
        # A venv's backend runs the runtime's interpreter while the build
        # updates it: writing into the busy file fails (text file busy), a
        # new file renamed over it does not, and the running process goes on.
        dst = os.path.join(self.tmp, "python")
        shutil.copy2(shutil.which("sleep") or "/bin/sleep", dst)
        proc = subprocess.Popen([dst, "30"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        time.sleep(0.2)
        other = shutil.which("true") or "/bin/true"
        self.assertTrue(self.mod.sync_file(other, dst))
        with open(dst, "rb") as a, open(other, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertIsNone(proc.poll())
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".tmp-")], [])

    def test_unchanged_files_are_left_alone(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "pkg"))
        with open(os.path.join(src, "pkg", "m.py"), "w") as f:
            f.write("x = 1\n")
        dst = os.path.join(self.tmp, "dst")
        self.assertEqual(self.mod.sync_tree(src, dst), 1)
        ino = os.stat(os.path.join(dst, "pkg", "m.py")).st_ino
        self.assertEqual(self.mod.sync_tree(src, dst), 0)
        self.assertEqual(os.stat(os.path.join(dst, "pkg", "m.py")).st_ino, ino)

    def test_two_assemblies_into_one_folder(self):
        # Two builds in one checkout: the first is held at its staging of
        # pip while the second starts on the same folder; then the first goes
        # on (or, a build that was killed, never does).
        script = os.path.join(SRC, "cmake", "shipped_runtime.py")
        cases = [
            # what happens to the held first assembly, its exit status expected
            ("continued", 0),
            ("killed", -signal.SIGKILL),
        ]
        for fate, first_code in cases:
            with self.subTest(fate=fate):
                rt = os.path.join(self.tmp, fate, "_internal")
                first = subprocess.Popen([sys.executable, "-I", "-c", HELD_AT_PIP_STAGING, script, rt],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(first.wait)
                self.addCleanup(lambda p=first: p.poll() is None and p.kill())
                wait_for("the first assembly held at its pip staging",
                         lambda: process_state(first.pid) == "T" or first.poll() is not None)
                if first.poll() is not None:
                    self.fail("the first assembly ended: " + first.communicate()[1])
                staged = [n for n in os.listdir(rt) if n.startswith(".tmp-pip-")]
                self.assertEqual(len(staged), 1, os.listdir(rt))
                if fate == "killed":
                    first.kill()
                    first.wait()
                second = subprocess.Popen([sys.executable, "-I", script, "assemble", rt],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(second.wait)
                self.addCleanup(lambda p=second: p.poll() is None and p.kill())
                if fate == "continued":
                    wait_for("the second assembly to end or to wait for the first",
                             lambda: second.poll() is not None or lock_waited_for(rt))
                    os.kill(first.pid, signal.SIGCONT)
                out1, err1 = first.communicate(timeout=300)
                out2, err2 = second.communicate(timeout=300)
                self.assertEqual(first.returncode, first_code, err1)
                self.assertEqual(second.returncode, 0, err2)
                self.assertEqual([n for n in os.listdir(rt) if n.startswith(".tmp-")], [])
                env = {"PYTHONHOME": rt, "PYTHONPATH": rt + os.pathsep + os.path.join(rt, "Lib"), "PATH": "/usr/bin:/bin"}
                ran = subprocess.run([os.path.join(rt, "python"), "-c", "import pip, venv; print(pip.__version__)"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(ran.returncode, 0, ran.stderr)

    def test_another_minor_versions_files_go(self):
        rt = os.path.join(self.tmp, "_internal")
        for d in ("lib/python3.9", "lib/python3.11"):
            os.makedirs(os.path.join(rt, d))
        for m in ("libpython3.9.so", "libpython3.11.so"):
            open(os.path.join(rt, m), "w").close()
        self.mod.remove_other_versions(rt, 11)
        self.assertEqual(sorted(os.listdir(rt)), ["lib", "libpython3.11.so"])
        self.assertEqual(os.listdir(os.path.join(rt, "lib")), ["python3.11"])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
