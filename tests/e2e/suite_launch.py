"""A data root with a current workspace and a venv: the launch starts the
backend, and the page sees it answer on the fixed local base. A launch with
an unknown option, with the display there and the program running, is an
argument error rather than a hand-over."""
import subprocess
import sys

from harness import Program, Runner, check, parse_args, wait_until


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=True) as app:
        def backend_started_at_launch():
            app.wait_backend()
            got = app.execute_async("""
              const done = arguments[0];
              fetch('http://127.0.0.1:18901/api/health').then((r) => r.json()).then(done, (e) => done({error: String(e)}));
            """)
            check(got.get("status") == "ok", f"health through the page: {got}")

        def status_reports_running():
            got = wait_until(lambda: (lambda r: r if r["ok"] and r["value"]["running"] else None)(
                app.invoke("brivok_service_status", {"workspaceId": "default"})), what="a running status")
            check(got["value"]["pid"] > 0, f"status: {got}")

        def unknown_option_is_an_error():
            out = subprocess.run([app.exe, "--bogus"], env=app.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
            check(out.returncode == 2, f"exit code {out.returncode}: {out.stderr}")
            check("'--bogus'" in out.stderr and "Usage: brivok-desktop" in out.stderr, f"stderr: {out.stderr}")

        runner.case("backend started at launch answers the page", backend_started_at_launch)
        runner.case("service status reports it running", status_reports_running)
        runner.case("an unknown option with a display exits 2", unknown_option_is_an_error)
    return runner.finish("suite_launch")


if __name__ == "__main__":
    sys.exit(main())
