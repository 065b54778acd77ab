"""The window at rest: what the page polls stops while the window is hidden
(closed to the tray) and runs again at once when it shows."""
import os
import shutil
import sys
import tempfile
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

    # Backend stopped: each heartbeat tick sends the health request (and, from the fifth
    # failure, the process check) and nothing else; no other reloads ride on it.
    with Program(opts, workspace=True) as app:
        def ticks_send_only_the_heartbeat():
            wait_until(lambda: app.execute("return !!document.getElementById('service-badge');"),
                       what="the status panel")
            time.sleep(4)  # the start-up reads settle
            app.execute("""
              const sent = window.__sentCommands = [];
              const mh = window.webkit.messageHandlers.brivok;
              const proto = Object.getPrototypeOf(mh);
              const post = proto.postMessage;
              proto.postMessage = function (m) {
                if (this === mh) {
                  try {
                    const [, name, args] = JSON.parse(m);
                    sent.push(name === 'backend_fetch' ? name + ' ' + args.url : name);
                  } catch (e) { sent.push('unreadable'); }
                }
                return post.apply(this, arguments);
              };""")
            time.sleep(16)  # three periods of the heartbeat
            sent = app.execute("return window.__sentCommands;")
            health = [c for c in sent if c == "backend_fetch http://127.0.0.1:18901/api/health"]
            check(3 <= len(health) <= 4, f"{len(health)} health requests in 16 s: {sent}")
            allowed = {"backend_fetch http://127.0.0.1:18901/api/health", "brivok_check_pid_alive",
                       "set_tray_backend_status", "append_frontend_log"}
            others = [c for c in sent if c not in allowed]
            check(not others, f"the idle page sent more than the heartbeat: {others}")

        runner.case("with the backend stopped, the heartbeat's requests are all the page sends", ticks_send_only_the_heartbeat)

    # GTK's animation setting off: the web view reports reduced motion to the page.
    config = tempfile.mkdtemp(prefix="brivok-e2e-gtk-")
    os.makedirs(os.path.join(config, "gtk-3.0"))
    with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-enable-animations=0\n")
    with Program(opts, workspace=True, env={"XDG_CONFIG_HOME": config}) as app:
        def spinners_stand_still():
            check(app.execute("return matchMedia('(prefers-reduced-motion: reduce)').matches;"),
                  "the page does not see reduced motion")
            got = app.execute("""
              const out = {};
              for (const cls of ['spinner', 'icon spin']) {
                const e = document.createElement('div');
                e.className = cls;
                document.body.appendChild(e);
                out[cls] = getComputedStyle(e).animationIterationCount;
                e.remove();
              }
              return out;""")
            check(all(v == "1" for v in got.values()), f"endless animations under reduced motion: {got}")

        runner.case("with reduced motion, spinners do not turn endlessly", spinners_stand_still)
    shutil.rmtree(config, ignore_errors=True)
    return runner.finish("suite_idle")


if __name__ == "__main__":
    sys.exit(main())
