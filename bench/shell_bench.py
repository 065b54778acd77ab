"""Whole-program benchmarks of brivok-desktop (run under Xvfb, see run_shell_bench.sh).

1. Command round trip page -> program -> page for a trivial synchronous
   command, beside the raw engine message round trip (a script message
   handler that answers at once) in the same page and run. Calls are timed
   in batches (the page clock is coarse); per-call medians are printed.
2. Start-up: process start to the root view's ready event, and the resident
   memory of the program process (and of its web engine helpers) then.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from webdriver import Session  # noqa: E402

ROUND_TRIP = """
const [calls, batch, done] = arguments;
const B = window.__BRIVOK__;
const echo = window.webkit.messageHandlers.brivok_echo;
async function timeBatch(fn) {
  const t0 = performance.now();
  for (let j = 0; j < batch; j++) await fn();
  return (performance.now() - t0) / batch;
}
(async () => {
  const cmd = () => B.invoke('is_backend_auto_starting', {});
  const raw = () => echo.postMessage('[1,"is_backend_auto_starting",{}]');
  for (let i = 0; i < 200; i++) { await cmd(); await raw(); }
  const c = [], r = [];
  // Batches alternate, so that both see the same machine state.
  for (let k = 0; k < calls / batch; k++) {
    c.push(await timeBatch(cmd));
    r.push(await timeBatch(raw));
  }
  done({cmd: c, raw: r});
})().catch((e) => done({error: String(e)}));
"""


def make_env(tmp):
    env = dict(os.environ)
    env.update({"HOME": os.path.join(tmp, "home"), "BRIVOK_ROOT": os.path.join(tmp, "root"),
                "XDG_RUNTIME_DIR": os.path.join(tmp, "run"), "BRIVOK_BENCH_ECHO": "1"})
    for d in ("home", "root", "run"):
        os.makedirs(os.path.join(tmp, d), mode=0o700, exist_ok=True)
    if os.geteuid() == 0:
        env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    return env


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def startup(exe, runs):
    times, rss_main, rss_all = [], [], []
    for _ in range(runs):
        tmp = tempfile.mkdtemp(prefix="brivok-bench-")
        env = make_env(tmp)
        t0 = time.monotonic()
        proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            deadline = t0 + 60
            for line in proc.stdout:
                if line.startswith("bench: ready"):
                    times.append((time.monotonic() - t0) * 1000)
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("no ready event")
            time.sleep(0.5)  # settle
            rss_main.append(rss_kib(proc.pid))
            rss_all.append(rss_main[-1] + sum(rss_kib(c) for c in children(proc.pid)))
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
            shutil.rmtree(tmp, ignore_errors=True)
    print(f"startup to ready event: median {statistics.median(times):.0f} ms over {runs} runs "
          f"(min {min(times):.0f}, max {max(times):.0f})")
    print(f"resident memory after start: program {statistics.median(rss_main) / 1024:.1f} MiB, "
          f"with web engine processes {statistics.median(rss_all) / 1024:.1f} MiB")


def round_trip(exe, calls, batch):
    tmp = tempfile.mkdtemp(prefix="brivok-bench-")
    env = make_env(tmp)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    session = None
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        session = Session(f"http://127.0.0.1:{port}", {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": os.path.abspath(exe), "args": ["--automation"]}}}, timeout=300)
        session.set_timeouts(280000)
        for _ in range(300):
            if session.execute("return !!(window.__BRIVOK__ && document.getElementById('app-version'));"):
                break
            time.sleep(0.1)
        r = session.execute_async(ROUND_TRIP, calls, batch)
        if "error" in r:
            raise RuntimeError(r["error"])
        cmd, raw = statistics.median(r["cmd"]) * 1000, statistics.median(r["raw"]) * 1000
        n = len(r["cmd"]) * batch
        print(f"command round trip (is_backend_auto_starting): median {cmd:.1f} us per call over {n} calls")
        print(f"raw engine message round trip:                median {raw:.1f} us per call over {n} calls")
        print(f"ratio: {cmd / raw:.2f}x (target <= 1.3x)")
    finally:
        if session:
            session.close()
        driver.terminate()
        driver.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--calls", type=int, default=4000)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--startup-runs", type=int, default=5)
    a = ap.parse_args()
    round_trip(a.exe, a.calls, a.batch)
    startup(a.exe, a.startup_runs)


if __name__ == "__main__":
    main()
