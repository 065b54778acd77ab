"""The crash path of the real window. The test build brivok-desktop-crash-test
makes a command body throw when it is called with the extra argument
"__e2eThrow": true (the program itself has no such trigger). A body that
throws is answered with an error at once, its crash record is written and its
message box comes from the main thread; later commands answer while the box
is open, also when logs/crash.log is a FIFO that nothing reads. A body that
ends in the toolkit's fatal error (g_error, which stops the process with
SIGTRAP) leaves a crash record that names the error, shows its box and ends
the program once the box is closed; so does each fatal signal raised on a
command's thread (a crash, the toolkit's SIGTRAP, SIGSYS)."""
import argparse
import os
import signal
import stat
import sys

from harness import Program, Runner, check, process_alive, wait_until


def crash_boxes(root):
    """The crash box helpers of the program on this data root: pid -> argv."""
    found = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if len(argv) < 4 or argv[1] != b"--crash-box":
                continue
            with open(f"/proc/{p}/environ", "rb") as f:
                if b"BRIVOK_ROOT=" + root.encode() + b"\0" not in f.read():
                    continue
        except OSError:
            continue
        found[int(p)] = argv
    return found


def close_boxes(root):
    for pid in crash_boxes(root):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()
    test_opts = argparse.Namespace(**vars(opts))
    test_opts.exe = os.path.join(os.path.dirname(os.path.abspath(opts.exe)), "brivok-desktop-crash-test")
    runner = Runner()

    with Program(test_opts, workspace=True) as app:
        def throwing_bodies_hold_nothing():
            try:
                # A synchronous command: answered with an error while its box is open.
                r = app.invoke("get_root_dir_info", {"__e2eThrow": True})
                check(not r["ok"], f"the throwing call answered {r}")
                check(r["value"] == "命令执行失败（get_root_dir_info）: e2e: get_root_dir_info threw on request",
                      f"rejection: {r['value']!r}")
                boxes = wait_until(lambda: crash_boxes(app.root), what="the crash box")
                argv = next(iter(boxes.values()))
                check(argv[2] == "Brivok \u2013 Crash".encode(), f"box title {argv[2]!r}")
                check(argv[3].startswith(
                    "Brivok Desktop 启动失败 (startup failed)\n\nPANIC: e2e: get_root_dir_info threw on request\n\n"
                    "崩溃日志已写入 (crash log): ".encode()), f"box text {argv[3][:160]!r}")
                # The box is open: later synchronous calls run and answer.
                for _ in range(3):
                    r = app.invoke("get_root_dir_info")
                    check(r["ok"] and r["value"]["currentRoot"], f"a later call answered {r}")
                # A pool body that throws: the join-failure text, a second box.
                r = app.invoke("http_get_json", {"url": "http://127.0.0.1:9/", "__e2eThrow": True})
                check(not r["ok"] and r["value"].startswith("后台任务失败（join error）: "), f"pool answer {r}")
                wait_until(lambda: len(crash_boxes(app.root)) >= 2, what="the second crash box")
                r = app.invoke("is_first_run")
                check(r == {"ok": True, "value": False}, f"is_first_run answered {r}")
                with open(os.path.join(app.root, "logs", "crash.log"), encoding="utf-8") as f:
                    log = f.read()
                check(log.startswith("[") and " exe=" in log.split("\n")[0] and
                      "\nPANIC: e2e: get_root_dir_info threw on request\n---\n" in log, f"crash.log: {log!r}")
                check("\nPANIC: e2e: http_get_json threw on request\n---\n" in log, f"crash.log: {log!r}")
            finally:
                close_boxes(app.root)

        runner.case("a body that throws: answered, recorded, boxed from the main thread; later calls answer",
                    throwing_bodies_hold_nothing)

    with Program(test_opts, workspace=True) as app:
        def fifo_crash_log_holds_nothing():
            logs = os.path.join(app.root, "logs")
            os.makedirs(logs, exist_ok=True)
            fifo = os.path.join(logs, "crash.log")
            if os.path.lexists(fifo):
                os.remove(fifo)
            os.mkfifo(fifo)
            try:
                r = app.invoke("get_root_dir_info", {"__e2eThrow": True})
                check(not r["ok"] and "threw on request" in r["value"], f"the throwing call answered {r}")
                wait_until(lambda: crash_boxes(app.root), what="the crash box")
                r = app.invoke("get_root_dir_info")
                check(r["ok"], f"a later call answered {r}")
                check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "crash.log is no longer the FIFO")
            finally:
                close_boxes(app.root)

        runner.case("logs/crash.log a FIFO: the crash is reported and the program answers", fifo_crash_log_holds_nothing)

    def fatal_end_recorded(app, args, message):
        """Calls get_root_dir_info with `args`, which end the program: the
        record (the message, then the thread that crashed and its frames,
        those of the command's call among them), the box (the message), and
        the end of the program once the box is closed."""
        try:
            # The call never answers: the program ends.
            app.execute("setTimeout(() => window.__BRIVOK__.invoke('get_root_dir_info', arguments[0]), 0);"
                        "return true;", args)
            boxes = wait_until(lambda: crash_boxes(app.root), what="the crash box")
            box, argv = next(iter(boxes.items()))
            with open(f"/proc/{box}/stat") as f:
                program = int(f.read().rsplit(")", 1)[1].split()[1])
            check(argv[3].startswith(("Brivok Desktop 启动失败 (startup failed)\n\n" + message + "\n\n").encode()),
                  f"box text {argv[3][:200]!r}")
            with open(os.path.join(app.root, "logs", "crash.log"), encoding="utf-8") as f:
                log = f.read()
            check(log.startswith("[") and ("\n" + message + "\nthread ") in log and log.endswith("\n---\n"),
                  f"crash.log: {log!r}")
            frames = log.split("\n" + message + "\n", 1)[-1]
            check("\n#0 0x" in frames and "run_adapter(" in frames, f"no frame of the command's call: {log!r}")
            # The box holds the program until it is closed; then it ends.
            check(process_alive(program), f"program {program} ended before its box was closed")
            close_boxes(app.root)
            wait_until(lambda: not process_alive(program), what=f"program {program} to end")
        finally:
            close_boxes(app.root)

    with Program(test_opts, workspace=True) as app:
        runner.case("the toolkit's fatal error: recorded with its message, boxed, then the program ends",
                    lambda: fatal_end_recorded(app, {"__e2eFatal": True},
                                               "PANIC: fatal signal 5 (Trace/breakpoint trap)\n"
                                               "ERROR: e2e: get_root_dir_info ended in a fatal error on request"))

    for sig, name in [(signal.SIGSEGV, "Segmentation fault"), (signal.SIGTRAP, "Trace/breakpoint trap"),
                      (signal.SIGSYS, "Bad system call")]:
        with Program(test_opts, workspace=True) as app:
            runner.case(f"{sig.name} on a command's thread: recorded, boxed, then the program ends",
                        lambda: fatal_end_recorded(app, {"__e2eRaise": sig.value},
                                                   f"PANIC: fatal signal {sig.value} ({name})"))

    return runner.finish("suite_crash")


if __name__ == "__main__":
    sys.exit(main())
