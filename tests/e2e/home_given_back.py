"""End to end: the README's steps for giving the home back, followed as
written, leave the home as it was before set-up first ran in the checkout.

A fresh checkout of the scripts (set-up, `./run`, the README) beside the
build, and a home of its own without the desktop's runtime folder
(`XDG_RUNTIME_DIR` unset, as after `su`). The page's tools run on the pinned
Node that set-up fetches for systems whose Node is too old, as they do on
Debian 12 (./test fetches it on every machine):

- an empty home: set-up, then npm and the compiler cache as set-up and the
  build use them; after the steps the home is empty again, `~/.cache` and
  the other folders that hold the caches included;
- a home that already holds a cache folder with a file of the user's, dconf's
  folder and npm's cache: set-up, `./run` until the page ran, Ctrl+C's
  SIGTERM, npm and the compiler cache; after the steps everything that was
  there is there as it was, and nothing else is left but what npm and dconf
  wrote into their own folders that were there before.

    python3 tests/e2e/home_given_back.py BUILD_DIR
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys

from harness import check, processes_in, run_cases, wait_until

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def pinned_version():
    with open(os.path.join(SRC, "scripts", "page_node.sh"), encoding="utf-8") as f:
        return re.search(r"^PAGE_NODE_VERSION=(\S+)$", f.read(), re.M).group(1)


def pinned_node():
    """The folder in .tools/ of this checkout that holds the pinned Node."""
    folder = os.path.join(SRC, ".tools", f"node-{pinned_version()}")
    check(os.access(os.path.join(folder, "bin", "node"), os.X_OK),
          f"the pinned Node is not in {folder}: scripts/check_page_node.sh (or ./test) fetches it")
    return folder


def steps():
    """The README's commands that give the home back, as written."""
    with open(os.path.join(SRC, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    block, blocks = [], []
    for line in lines + [""]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block and line.strip() == "":
            blocks.append(block)
            block = []
        elif block:
            blocks.append(block)
            block = []
    found = [b for b in blocks if any(".tools/home-new-folders.txt" in line for line in b)]
    check(len(found) == 1, f"the README has {len(found)} command blocks that read .tools/home-new-folders.txt")
    return "\n".join(found[0]) + "\n"


def tree(home):
    """Every path under `home` with its kind and, for a file, its content's digest."""
    out = {}
    for top, dirs, files in os.walk(home):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, home)
            if os.path.islink(path):
                out[rel] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                out[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    out[rel] = "file " + hashlib.sha256(f.read()).hexdigest()
    return out


def checkout(case):
    """The scripts of a checkout set-up has not run in, beside the build, with the pinned Node set-up fetched."""
    clone = os.path.join(case, "clone")
    os.makedirs(clone)
    shutil.copytree(os.path.join(SRC, "scripts"), os.path.join(clone, "scripts"))
    for name in ("run", "README.md"):
        shutil.copy2(os.path.join(SRC, name), clone)
    node = pinned_node()
    os.makedirs(os.path.join(clone, ".tools"))
    os.symlink(node, os.path.join(clone, ".tools", os.path.basename(node)))
    return clone


def environment(home, build):
    """A user's login without a desktop session: no display, no bus, no runtime folder, no XDG variables;
    the page's tools on the pinned Node."""
    env = {"PATH": os.environ["PATH"], "HOME": home, "LANG": "C.UTF-8", "BUILD_DIR": build,
           "TMPDIR": os.environ.get("TMPDIR", "/tmp"), "BRIVOK_PAGE_NODE": "project"}
    for name in ("USER", "LOGNAME", "TERM"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def run(cmd, cwd, env, what):
    r = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    check(r.returncode == 0, f"{what} ended with {r.returncode}:\n{r.stdout[-3000:]}")
    return r.stdout


def caches(clone, case, env):
    """npm and the compiler cache, as set-up and the build use them."""
    out = run(["bash", "-c", "source scripts/page_node.sh && page_node_use && node --version && npm cache verify"],
              clone, env, "npm cache verify")
    check(out.startswith(f"v{pinned_version()}\n"), f"npm did not run on the pinned Node: {out[:200]}")
    source = os.path.join(case, "probe.c")
    with open(source, "w") as f:
        f.write("int probe(void) { return 1; }\n")
    run(["ccache", "cc", "-c", source, "-o", os.path.join(case, "probe.o")], case, env, "ccache cc")


def give_back(clone, env):
    subprocess.run(["bash", "-c", steps()], cwd=clone, env=env, stdin=subprocess.DEVNULL, check=False)


def recorded(clone, name):
    with open(os.path.join(clone, ".tools", name)) as f:
        return [line for line in f.read().split("\n") if line]


def empty_home(tmp, build):
    case = os.path.join(tmp, "empty")
    home = os.path.join(case, "home")
    os.makedirs(home)
    clone = checkout(case)
    env = environment(home, build)
    run(["bash", "scripts/setup.sh"], clone, env, "set-up")
    check(os.path.join(home, ".cache") in recorded(clone, "home-new-parents.txt"),
          "set-up did not note ~/.cache as new")
    caches(clone, case, env)
    made = sorted(tree(home))
    check(".npm" in made and ".cache/ccache" in made, f"npm's and the compiler's caches were not made: {made}")
    give_back(clone, env)
    left = sorted(tree(home))
    check(not left, f"left in the home: {left}")


def home_with_caches(tmp, build):
    case = os.path.join(tmp, "used")
    home = os.path.join(case, "home")
    for d in (".cache/dconf", ".npm"):
        os.makedirs(os.path.join(home, d))
    with open(os.path.join(home, ".cache", "mine.txt"), "w") as f:
        f.write("the user's own\n")
    with open(os.path.join(home, ".npm", "mine.txt"), "w") as f:
        f.write("the user's own\n")
    before = tree(home)
    clone = checkout(case)
    env = environment(home, build)
    run(["bash", "scripts/setup.sh"], clone, env, "set-up")
    folders = recorded(clone, "home-new-folders.txt")
    for d in (".cache/dconf", ".npm"):
        check(os.path.join(home, d) not in folders, f"set-up noted ~/{d}, which was there, as new")

    log = open(os.path.join(case, "run.log"), "w")
    proc = subprocess.Popen(["./run"], cwd=clone, env=env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        page_log = os.path.join(home, ".brivok", "logs", "frontend.log")

        def page_ran():
            check(proc.poll() is None, f"./run ended with {proc.returncode} before the page ran")
            return os.path.exists(page_log) and os.path.getsize(page_log) > 0
        # ./run first brings the build up to date (nothing to do after ./test's build).
        wait_until(page_ran, timeout=900, what="the page's first lines in the data root")
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=300)
        check(code == 0, f"./run ended with {code} after SIGTERM")
    except (AssertionError, subprocess.TimeoutExpired) as e:
        log.flush()
        with open(os.path.join(case, "run.log")) as f:
            raise AssertionError(f"{e}\n--- ./run's output (end):\n{f.read()[-3000:]}") from None
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()
    wait_until(lambda: not processes_in(case), timeout=60, what=f"the end of the run's processes: {processes_in(case)}")
    caches(clone, case, env)
    made = tree(home)
    for d in (".brivok", ".cache/brivok-desktop", ".local/share/brivok-desktop", ".cache/ccache"):
        check(d in made, f"~/{d} was not made: {sorted(made)}")

    give_back(clone, env)
    after = tree(home)
    changed = sorted(p for p in before if after.get(p) != before[p])
    check(not changed, f"what was in the home before changed or went: {changed}")
    # npm and dconf write into their own folders, which were there before.
    left = sorted(p for p in after if p not in before and not p.startswith((".npm/", ".cache/dconf/")))
    check(not left, f"left in the home: {left}")


def main():
    build = os.path.abspath(sys.argv[1])
    return run_cases("home_given_back", [("an empty home", lambda tmp: empty_home(tmp, build)),
                                         ("a home with caches of its own", lambda tmp: home_with_caches(tmp, build))],
                     "the README's steps left each home as it was before set-up")


if __name__ == "__main__":
    sys.exit(main())
