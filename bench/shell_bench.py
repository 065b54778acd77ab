"""Whole-program benchmarks of brivok-desktop (run under Xvfb, see run_shell_bench.sh).

1. Command round trip page -> program -> page for a trivial synchronous
   command, beside the raw engine message round trip (a script message
   handler that answers at once) in the same page and run. Calls are timed
   in batches (the page clock is coarse); per-call medians are printed.
2. Start-up: process start to the root view's ready event, and the resident
   memory of the program process (and of its web engine helpers) then,
   beside a bare WebKitGTK window loading a static page (bench/minimal_webview).
3. Page fetch: a 100 MiB text body (quotes, backslashes, line breaks, CJK)
   from a loopback server, read by the page through its fetch override to
   the last byte (a reader in the real window), beside `curl -o /dev/null`
   of the same URL; runs alternate, the best and the median are printed with
   the machine's load (other work on the machine disturbs both); and the added
   latency of a slow event stream through the page beside a plain socket
   reader.
4. Idle: CPU time and wakeups (voluntary context switches) of the whole
   process tree over 60 s with the window open on the status panel (backend
   stopped), beside the bare window, and beside the bare window whose page
   sends the heartbeat's messages (the engine's floor for that traffic).
"""
import argparse
import http.server
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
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


def round_trip(exe, calls, batch, fetch_mib=0, events=200, commands=True):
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
        if fetch_mib:
            page_fetch(session, fetch_mib, events, 20)
        if not commands:
            return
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


# ---- loopback server for the page fetch ---------------------------------------------

def text_block():
    line = ('{"role":"assistant","content":"引号 \\"quoted\\" and C:\\\\path\\\\to\\\\file, 会话 模型 '
            'line\\nbreak","n":12345}\n')
    block = (line * (262144 // len(line) + 1)).encode()[:262144]
    return block


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    block = text_block()

    def log_message(self, *a):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        q = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        if path == "/body":
            total = int(q.get("mib", "100")) << 20
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            sent = 0
            while sent < total:
                chunk = self.block[: min(len(self.block), total - sent)]
                self.wfile.write(chunk)
                sent += len(chunk)
        elif path == "/events":
            n, gap = int(q.get("n", "200")), float(q.get("gap_ms", "20")) / 1000
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            for _ in range(n):
                self.wfile.write(f"data: {time.time() * 1000:.3f}\n\n".encode())
                self.wfile.flush()
                time.sleep(gap)
            self.close_connection = True
        else:
            self.send_error(404)


def start_server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, srv.server_address[1]


PAGE_FETCH = """
const [url, done] = arguments;
(async () => {
  const t0 = performance.now();
  const r = await fetch(url);
  const reader = r.body.getReader();
  let n = 0;
  for (;;) { const x = await reader.read(); if (x.done) break; n += x.value.length; }
  done({ms: performance.now() - t0, bytes: n, status: r.status});
})().catch((e) => done({error: String(e)}));
"""

PAGE_EVENTS = """
const [url, done] = arguments;
(async () => {
  const r = await fetch(url);
  const reader = r.body.getReader();
  const dec = new TextDecoder();
  let buf = "";
  const lat = [];
  for (;;) {
    const x = await reader.read();
    if (x.done) break;
    const now = performance.timeOrigin + performance.now();
    buf += dec.decode(x.value, {stream: true});
    let i;
    while ((i = buf.indexOf("\\n\\n")) >= 0) {
      lat.push(now - Number(buf.slice(0, i).replace(/^data: /, "")));
      buf = buf.slice(i + 2);
    }
  }
  done({lat});
})().catch((e) => done({error: String(e)}));
"""


def socket_event_latencies(port, n, gap_ms):
    lat, buf = [], b""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"GET /events?n={n}&gap_ms={gap_ms} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        head_done = False
        while True:
            d = s.recv(65536)
            now = time.time() * 1000
            if not d:
                break
            buf += d
            if not head_done:
                if b"\r\n\r\n" not in buf:
                    continue
                buf = buf.split(b"\r\n\r\n", 1)[1]
                head_done = True
            while b"\n\n" in buf:
                ev, buf = buf.split(b"\n\n", 1)
                lat.append(now - float(ev.decode().replace("data: ", "")))
    return lat


def p95(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.95))]


def page_fetch(session, mib, events, gap_ms):
    srv, port = start_server()
    try:
        url = f"http://127.0.0.1:{port}/body?mib={mib}"
        ours, ref = [], []
        for _ in range(3):
            r = session.execute_async(PAGE_FETCH, url)
            if "error" in r or r["bytes"] != mib << 20:
                raise RuntimeError(f"page fetch: {r}")
            ours.append(r["ms"] / 1000)
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "--noproxy", "*", url],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            ref.append(float(out))
        t_ours, t_ref = min(ours), min(ref)
        print(f"page fetch of {mib} MiB: page {mib / t_ours:.0f} MiB/s ({t_ours:.2f} s), "
              f"curl {mib / t_ref:.0f} MiB/s ({t_ref:.2f} s); best of {len(ours)} runs each, "
              f"load average {os.getloadavg()[0]:.2f}")
        print(f"page fetch runs (s): page {[round(x, 3) for x in ours]}, curl {[round(x, 3) for x in ref]}")
        print(f"page fetch throughput ratio: {t_ref / t_ours:.3f}x of curl, median of runs "
              f"{statistics.median(ref) / statistics.median(ours):.3f}x (target >= 0.25x)")
        r = session.execute_async(PAGE_EVENTS, f"http://127.0.0.1:{port}/events?n={events}&gap_ms={gap_ms}")
        if "error" in r:
            raise RuntimeError(f"page events: {r}")
        base = socket_event_latencies(port, events, gap_ms)
        added = p95(r["lat"]) - p95(base)
        print(f"event latency p95: page {p95(r['lat']):.2f} ms, plain socket {p95(base):.2f} ms, "
              f"added {added:.2f} ms (target < 1 ms)")
    finally:
        srv.shutdown()


# ---- idle -------------------------------------------------------------------------

def tree(pid):
    out = [pid]
    for c in children(pid):
        out += tree(c)
    return out


def usage(pids):
    """CPU seconds of the processes, and wakeups per thread: voluntary context
    switches (a thread that slept and was woken). Preemptions by other work on
    the machine are not wakeups of the program and are left out."""
    cpu, switches = 0.0, {}
    tick = os.sysconf("SC_CLK_TCK")
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / tick
            for t in os.listdir(f"/proc/{p}/task"):
                n = 0
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches"):
                            n += int(line.split()[1])
                switches[(p, t)] = n
        except OSError:
            pass
    return cpu, switches


def wakeups(before, after):
    """Switches between two samples; threads that came and went count what they did."""
    return sum(n - before.get(k, 0) for k, n in after.items())


def run_until_ready(cmd, env):
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if line.startswith("bench: ready"):
            return proc, (time.monotonic() - t0) * 1000
    raise RuntimeError(f"{cmd[0]}: no ready line")


def screen_of(proc):
    """The program's report of what its window shows, sent 3 s after the ready line."""
    line = proc.stdout.readline()
    return line.split(" ", 2)[2].strip() if line.startswith("bench: screen ") else "unknown"


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def with_workspace(exe, env):
    tool = os.path.join(os.path.dirname(os.path.abspath(exe)), "tests", "tools", "invoke")
    subprocess.run([tool, "create_workspace", '{"id":"default","name":"default","setCurrent":true}'], env=env,
                   stdout=subprocess.DEVNULL, check=True)


def idle(exe, minimal, seconds, settle):
    """The program as a user leaves it: the main window on the status panel of the
    current workspace, its backend stopped (nothing listens on its port). Beside it
    the bare window with a static page (the target's reference), and the bare window
    whose page sends what the heartbeat must send then (every 5 s two script
    messages, answered by the window): the engine's floor for that traffic."""
    results = {}
    screen = "unknown"
    runs = (("program", [exe]), ("bare web view", [minimal]), ("bare web view + heartbeat traffic",
                                                              [minimal, "--heartbeat"]))
    for name, cmd in runs:
        tmp = tempfile.mkdtemp(prefix="brivok-bench-")
        env = make_env(tmp)
        if name == "program":
            with_workspace(exe, env)
        proc, _ = run_until_ready(cmd, env)
        try:
            time.sleep(settle)
            if name == "program":
                screen = screen_of(proc)
            pids = tree(proc.pid)
            c0, w0 = usage(pids)
            time.sleep(seconds)
            pids = tree(proc.pid)
            c1, w1 = usage(pids)
            results[name] = (c1 - c0, wakeups(w0, w1))
        finally:
            stop(proc)
            shutil.rmtree(tmp, ignore_errors=True)
    (pc, pw), (mc, mw), (hc, hw) = (results[n] for n, _ in runs)
    print(f"idle window: main window, workspace \"default\", backend stopped; the page reports {screen}")
    print(f"idle {seconds} s: program CPU {pc:.2f} s, {pw} wakeups; bare web view CPU {mc:.2f} s, {mw} wakeups; "
          f"bare web view with the heartbeat's traffic CPU {hc:.2f} s, {hw} wakeups (load {os.getloadavg()[0]:.1f})")
    print(f"idle ratios: CPU {pc / max(mc, 0.01):.2f}x, wakeups {pw / max(mw, 1):.2f}x (target <= 1.5x)")
    print(f"idle ratios to the heartbeat's engine floor: CPU {pc / max(hc, 0.01):.2f}x, wakeups {pw / max(hw, 1):.2f}x")


def startup_ratio(exe, minimal, runs):
    ours, ref = [], []
    for _ in range(runs):
        for cmd, out in (([exe], ours), ([minimal], ref)):
            tmp = tempfile.mkdtemp(prefix="brivok-bench-")
            env = make_env(tmp)
            if cmd[0] == exe:
                with_workspace(exe, env)
            proc, ms = run_until_ready(cmd, env)
            out.append(ms)
            stop(proc)
            shutil.rmtree(tmp, ignore_errors=True)
    a, b = statistics.median(ours), statistics.median(ref)
    print(f"start-up to page ready: program median {a:.0f} ms, bare web view {b:.0f} ms, "
          f"ratio {a / b:.2f}x (target <= 1.15x)")
    # A start that stalls (the window waiting on a web process still starting) shows here, not in the median.
    print(f"start-up range: program {min(ours):.0f}-{max(ours):.0f} ms, bare web view {min(ref):.0f}-{max(ref):.0f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--calls", type=int, default=4000)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--startup-runs", type=int, default=5)
    ap.add_argument("--fetch-mib", type=int, default=100)
    ap.add_argument("--events", type=int, default=200)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--only", choices=["round-trip", "startup", "fetch", "idle"], action="append")
    a = ap.parse_args()
    minimal = os.path.join(os.path.dirname(os.path.abspath(a.exe)), "bench", "minimal_webview")
    only = set(a.only or ["round-trip", "startup", "fetch", "idle"])
    if "round-trip" in only or "fetch" in only:
        round_trip(a.exe, a.calls, a.batch, a.fetch_mib if "fetch" in only else 0, a.events,
                   "round-trip" in only)
    if "startup" in only:
        startup(a.exe, a.startup_runs)
        startup_ratio(a.exe, minimal, a.startup_runs)
    if "idle" in only:
        idle(a.exe, minimal, a.idle_seconds, 5)


if __name__ == "__main__":
    main()
