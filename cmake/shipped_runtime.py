"""Assembles the shipped Python runtime (resources/brivok-server/_internal).

    python3 -I shipped_runtime.py assemble RUNTIME_DIR
        from the interpreter that runs this script (3.11 or newer):
          RUNTIME_DIR/python                 the interpreter (a copy)
          RUNTIME_DIR/libpython3.N.so        the marker of minor version N
          RUNTIME_DIR/lib/python3.N/         the standard library with lib-dynload
          RUNTIME_DIR/Lib/pip/               pip, from the system's pip wheel
        With PYTHONHOME=RUNTIME_DIR and PYTHONPATH=RUNTIME_DIR:RUNTIME_DIR/Lib the
        interpreter imports pip and makes venvs offline (ensurepip takes its
        wheels from the system's wheel folder).

    python3 -I shipped_runtime.py prune FROM_DIR RUNTIME_DIR
        removes from RUNTIME_DIR (an earlier install) what belongs to another
        minor version than the assembled runtime FROM_DIR; the install step
        then copies FROM_DIR over it.

Venvs made from the runtime link their bin/python to RUNTIME_DIR/python and
name RUNTIME_DIR as their home, so a rebuild updates the folder in place:
unchanged files are left alone, changed ones are written beside and renamed
over (a running interpreter keeps its old file, and a venv never sees the
folder missing or half written). Only another minor version's files go.

One assembly (or prune) works on a runtime folder at a time: each holds the
folder's lock (flock on the folder itself) for its whole step, so what it
finds of an earlier one's staging (".tmp-*") was left by one that ended.
"""

import contextlib
import fcntl
import os
import shutil
import stat
import sys
import sysconfig
import tempfile
import time
import zipfile

# Parts of the standard library a runtime that makes venvs and runs pip does
# not need (tests, static libraries, the GUI toolkit) and the distribution's
# own markers: the runtime is not the system's managed environment.
SKIP_TOP = {"site-packages", "dist-packages", "test", "idlelib", "tkinter", "turtledemo",
            "EXTERNALLY-MANAGED", "sitecustomize.py"}


def same(src_stat, dst):
    try:
        d = os.stat(dst)
    except OSError:
        return False
    return (stat.S_ISREG(d.st_mode) and d.st_size == src_stat.st_size
            and int(d.st_mtime) == int(src_stat.st_mtime) and
            stat.S_IMODE(d.st_mode) == stat.S_IMODE(src_stat.st_mode))


def sync_file(src, dst):
    """Copies src (links followed) to dst unless dst already matches; the new
    file is renamed over the old one. Answers True when it wrote."""
    try:
        st = os.stat(src)
    except OSError:
        return False  # a dangling link
    if not stat.S_ISREG(st.st_mode) or same(st, dst):
        return False
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if os.path.isdir(dst) and not os.path.islink(dst):
        shutil.rmtree(dst)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=os.path.dirname(dst))
    os.close(fd)
    try:
        shutil.copy2(src, tmp)
        os.replace(tmp, dst)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return True


def sync_tree(src, dst, skip_top=()):
    written = 0
    for base, dirs, files in os.walk(src, followlinks=True):
        rel = os.path.relpath(base, src)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in skip_top and not d.startswith("config-")]
            files = [f for f in files if f not in skip_top]
        dirs[:] = sorted(d for d in dirs if not d.startswith(".tmp-"))  # a staging folder left by a crash
        for f in sorted(files):
            if f.startswith(".tmp-"):
                continue
            written += sync_file(os.path.join(base, f), os.path.normpath(os.path.join(dst, rel, f)))
    return written


@contextlib.contextmanager
def locked(folder):
    """Holds the lock of `folder` (another build's step on it waits)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def remove_other_versions(runtime, minor):
    """Markers and standard libraries of another minor version (the system's
    Python changed): the lowest marker wins, so a stale one must go."""
    keep = "3.%d" % minor
    for name in os.listdir(runtime):
        if name.startswith(".tmp-"):  # left by an interrupted build (the caller holds the lock)
            path = os.path.join(runtime, name)
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.unlink(path)
            continue
        if name.startswith("libpython3.") and ".so" in name and not name.startswith("libpython" + keep + ".so"):
            os.unlink(os.path.join(runtime, name))
    for libdir in ("lib", "lib64"):
        folder = os.path.join(runtime, libdir)
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if name.startswith("python3.") and name != "python" + keep:
                shutil.rmtree(os.path.join(folder, name), ignore_errors=True)


def pip_wheel():
    folders = [sysconfig.get_config_var("WHEEL_PKG_DIR") or "", "/usr/share/python-wheels"]
    try:
        import ensurepip
        folders.append(os.path.join(os.path.dirname(ensurepip.__file__), "_bundled"))
    except ImportError:
        pass
    for folder in folders:
        if folder and os.path.isdir(folder):
            wheels = sorted(f for f in os.listdir(folder) if f.startswith("pip-") and f.endswith(".whl"))
            if wheels:
                return os.path.join(folder, wheels[-1])
    return None


def install_pip(wheel, lib):
    """pip into lib from its wheel; file times from the archive, so an
    unchanged wheel rewrites nothing."""
    with zipfile.ZipFile(wheel) as z:
        infos = z.infolist()
        dist_info = {i.filename.split("/")[0] for i in infos if ".dist-info/" in i.filename}
        if os.path.isdir(lib):
            for name in os.listdir(lib):
                if name.endswith(".dist-info") and name not in dist_info:
                    # Another pip version: replace it whole.
                    shutil.rmtree(os.path.join(lib, name), ignore_errors=True)
                    shutil.rmtree(os.path.join(lib, "pip"), ignore_errors=True)
        with tempfile.TemporaryDirectory(prefix=".tmp-pip-", dir=os.path.dirname(lib)) as stage:
            for info in infos:
                if info.is_dir():
                    continue
                path = z.extract(info, stage)
                t = time.mktime(info.date_time + (0, 0, -1))
                os.chmod(path, 0o644)
                os.utime(path, (t, t))
            return sync_tree(stage, lib)


def assemble(runtime):
    if sys.version_info < (3, 11):
        sys.exit("shipped runtime: Python 3.11 or newer is needed, this is %s (run scripts/setup.sh)" % sys.version.split()[0])
    minor = sys.version_info[1]
    exe = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
    stdlib = sysconfig.get_paths()["stdlib"]
    dynload = os.path.join(sysconfig.get_paths()["platstdlib"], "lib-dynload")
    if not os.path.isfile(os.path.join(stdlib, "os.py")):
        sys.exit("shipped runtime: no standard library at %s" % stdlib)
    wheel = pip_wheel()
    if not wheel:
        sys.exit("shipped runtime: no pip wheel found (Debian: python3-pip-whl; run scripts/setup.sh)")
    os.makedirs(runtime, exist_ok=True)
    with locked(runtime):
        written = assemble_locked(runtime, minor, wheel, stdlib, dynload, exe)
    if written:
        print("shipped runtime: Python 3.%d at %s (%d files written)" % (minor, runtime, written))


def assemble_locked(runtime, minor, wheel, stdlib, dynload, exe):
    remove_other_versions(runtime, minor)
    ver = "python3.%d" % minor
    written = sync_file(exe, os.path.join(runtime, "python"))
    dest_std = os.path.join(runtime, "lib", ver)
    written += sync_tree(stdlib, dest_std, SKIP_TOP)
    dest_dyn = os.path.join(runtime, sys.platlibdir, ver, "lib-dynload")
    if os.path.isdir(dynload) and os.path.realpath(dynload) != os.path.realpath(os.path.join(stdlib, "lib-dynload")):
        written += sync_tree(dynload, dest_dyn)
    marker = os.path.join(runtime, "libpython3.%d.so" % minor)
    if not os.path.exists(marker):
        open(marker, "w").close()
        written += 1
    written += install_pip(wheel, os.path.join(runtime, "Lib"))
    return written


def prune(src, runtime):
    markers = [n for n in os.listdir(src) if n.startswith("libpython3.") and ".so" in n]
    if not markers or not os.path.exists(os.path.join(src, "python")):
        sys.exit("shipped runtime: %s is not an assembled runtime" % src)
    minor = int(markers[0][len("libpython3."):].split(".")[0])
    if os.path.isdir(runtime):
        with locked(runtime):
            remove_other_versions(runtime, minor)


def main(argv):
    if len(argv) == 2 and argv[0] == "assemble":
        assemble(os.path.abspath(argv[1]))
    elif len(argv) == 3 and argv[0] == "prune":
        prune(os.path.abspath(argv[1]), os.path.abspath(argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
