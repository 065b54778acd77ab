"""The window at rest: what the page polls stops while the window is hidden
(closed to the tray) and runs again at once when it shows."""
import sys
import time

from harness import Program, Runner, check, parse_args, wait_until

LOG = "/api/logs/service"


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=True) as app:
        def log_reads():
            return sum(1 for r in app.requests() if r.get("path") == LOG)

        def visibility():
            return app.execute("return document.visibilityState;")

        def log_reader_pauses_while_hidden():
            app.wait_backend()
            wait_until(lambda: app.execute(
                "const b = document.getElementById('service-badge'); return !!b && b.dataset.running === 'true';"),
                timeout=30, what="the status panel showing the service running")
            wait_until(lambda: log_reads() >= 2, what="the status panel reading the service log")

            hidden = app.invoke("window:close")
            check(hidden["ok"], f"window:close: {hidden}")
            wait_until(lambda: visibility() == "hidden", what="the page to be hidden")
            before = log_reads()
            time.sleep(6)  # three periods of the log reader
            during = log_reads()
            # A read already under way when the window went may still land.
            check(during - before <= 1, f"the log was read {during - before} times while hidden")

            shown = app.invoke("window:set_focus")
            check(shown["ok"], f"window:set_focus: {shown}")
            wait_until(lambda: visibility() == "visible", what="the page to be visible")
            wait_until(lambda: log_reads() > during, timeout=5, what="a log read once the window shows")

        runner.case("the status panel's log reader pauses while the window is hidden", log_reader_pauses_while_hidden)
    return runner.finish("suite_idle")


if __name__ == "__main__":
    sys.exit(main())
