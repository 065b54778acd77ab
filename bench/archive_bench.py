"""Archives beside zip(1): the local export of a workspace holding one large
file and the diagnostic bundle of large logs, each timed against `zip -r` of
the same files in the same run, with the peak resident memory of the
program's side.

  python3 bench/archive_bench.py [--build build] [--file-mib 1024] [--logs-mib 1400]

Targets: export within 1.1x of `zip -r -6` and under 64 MiB peak; bundle
within 1.2x of `zip -r` and under 64 MiB peak. Ratios are printed; the exit
status is 0 unless something failed to run.
"""
import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PIECE = 4 << 20


def text_block(seed):
    """4 MiB of log-like text (quotes, backslashes, CJK, a few secrets)."""
    rnd = random.Random(seed)
    words = ["request", "answer", "agent", "会话", "模型", "path=C:\\\\Users\\\\x", '"quoted"', "tokens=512",
             "latency_ms", "ok", "retry", "OPENAI_API_KEY=sk-abcdefghijklmnopqrstuv", "status=200"]
    out, size = [], 0
    while size < PIECE:
        line = f"2026-12-13 11:{rnd.randrange(60):02d}:{rnd.randrange(60):02d} INFO " + " ".join(
            rnd.choice(words) for _ in range(rnd.randrange(4, 16))) + f" id={rnd.getrandbits(48):x}\n"
        b = line.encode()
        out.append(b)
        size += len(b)
    return b"".join(out)[:PIECE]


def write_file(path, mib, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    blocks = [text_block(seed + i) for i in range(4)]
    with open(path, "wb") as f:
        for i in range(mib * (1 << 20) // PIECE):
            f.write(blocks[i % len(blocks)])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_measured(cmd, env=None, cwd=None):
    """Wall time and peak resident memory (MiB) of one child process."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {out[-2000:]!r}")
    return elapsed, usage.ru_maxrss / 1024.0, out


def best_of(n, fn):
    runs = [fn() for _ in range(n)]
    return min(runs, key=lambda r: r[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--file-mib", type=int, default=1024)
    ap.add_argument("--logs-mib", type=int, default=1400)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--peak-limit-mib", type=float, default=64)
    args = ap.parse_args()
    invoke = os.path.abspath(os.path.join(args.build, "tests", "tools", "invoke"))
    tmp = tempfile.mkdtemp(prefix="brivok-archive-bench-")
    try:
        env = dict(os.environ, BRIVOK_ROOT=os.path.join(tmp, "root"), HOME=os.path.join(tmp, "home"))
        os.makedirs(env["HOME"])
        subprocess.run([invoke, "create_workspace", json.dumps({"id": "w", "name": "w", "setCurrent": True})],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        ws = os.path.join(env["BRIVOK_ROOT"], "workspaces", "w")
        out = os.path.join(tmp, "out")
        os.makedirs(out)

        # Local export: one large file in a folder the backup takes.
        write_file(os.path.join(ws, "data", "sessions", "big.jsonl"), args.file_mib, 1)

        def zip_export():
            target = os.path.join(out, "ref.zip")
            r = run_measured(["zip", "-r", "-6", "-q", target, "data/sessions"], cwd=ws)
            os.remove(target)
            return r

        def our_export():
            r = run_measured([invoke, "export_workspace_backup", json.dumps({
                "workspaceId": "w", "outputDir": out, "includeUserdata": False, "includeMedia": False,
                "apiPort": free_port()})], env=env)
            for name in os.listdir(out):
                os.remove(os.path.join(out, name))
            return r

        ref = best_of(args.runs, zip_export)
        ours = best_of(args.runs, our_export)
        report("export", ref, ours, 1.1, args.peak_limit_mib, args.file_mib)
        shutil.rmtree(os.path.join(ws, "data", "sessions"))

        # Diagnostic bundle: the workspace's logs.
        logs = os.path.join(ws, "logs")
        each = 200
        for i in range(max(1, args.logs_mib // each)):
            write_file(os.path.join(logs, f"app-{i}.log"), min(each, args.logs_mib - i * each), 10 + i)

        def zip_logs():
            target = os.path.join(out, "ref.zip")
            r = run_measured(["zip", "-r", "-q", target, "logs"], cwd=ws)
            os.remove(target)
            return r

        def our_bundle():
            target = os.path.join(out, "bundle.zip")
            r = run_measured([invoke, "export_diagnostic_bundle", json.dumps({
                "workspaceId": "w", "destPath": target})], env=env)
            os.remove(target)
            return r

        ref = best_of(args.runs, zip_logs)
        ours = best_of(args.runs, our_bundle)
        report("bundle", ref, ours, 1.2, args.peak_limit_mib, args.logs_mib)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def report(what, ref, ours, time_target, peak_limit, mib):
    ratio = ours[0] / ref[0]
    ok = ratio <= time_target and ours[1] < peak_limit
    print(f"{what}: {mib} MiB  zip {ref[0]:.2f} s  ours {ours[0]:.2f} s  ratio {ratio:.2f}x (target <= {time_target}x)"
          f"  peak {ours[1]:.1f} MiB (target < {peak_limit:g} MiB)  {'meets' if ok else 'MISSES'}")
    sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
