"""The page's connection in the real window: a remote service's address left in
storage from an earlier session is never used while the page is in local mode
(with the local backend stopped, the status panel never shows the remote's
version and the remote is never asked for its .env), and the host page's web
fonts come from a host the security policy admits."""
import json
import os
import subprocess
import sys
import tempfile
import time

from harness import FAKE_PACKAGE, Program, Runner, check, free_port, parse_args, wait_until

REMOTE_VERSION = "7.7.7-remote"

CLICK_REFRESH = """
  const b = [...document.querySelectorAll('.topbar button')].find((x) => /^(刷新|Refresh)$/.test(x.textContent.trim()));
  if (!b) return false;
  b.click();
  return true;
"""

EMIT_OPEN_STATUS = """
  const done = arguments[0];
  window.__BRIVOK__.invoke('event:emit', {event: 'open_status', payload: {}}).then(() => done(true), (e) => done(String(e)));
"""

# Whether loading a stylesheet from `url` is refused by the security policy.
STYLE_VIOLATIONS = """
  const [url, done] = arguments;
  const seen = [];
  const on = (e) => { if (e.blockedURI && url.startsWith(e.blockedURI.split('?')[0])) seen.push(e.effectiveDirective); };
  document.addEventListener('securitypolicyviolation', on);
  const l = document.createElement('link');
  l.rel = 'stylesheet';
  l.media = 'print';
  l.href = url;
  document.head.appendChild(l);
  setTimeout(() => { document.removeEventListener('securitypolicyviolation', on); l.remove(); done(seen); }, 800);
"""


class RemoteService:
    """The fake backend of tests/fixtures on another loopback port, standing for a remote service."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="brivok-remote-")
        self.port = free_port()
        with open(os.path.join(self.dir, ".env"), "w") as f:
            f.write(f"API_PORT={self.port}\nREMOTE_SECRET=remote-secret\n")
        with open(os.path.join(self.dir, "fake_backend.json"), "w") as f:
            json.dump({"version": REMOTE_VERSION}, f)
        env = dict(os.environ, PYTHONPATH=FAKE_PACKAGE)
        self.proc = subprocess.Popen([sys.executable, "-m", "brivok.main", "serve"], cwd=self.dir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(self.healthy, timeout=20, what="the remote stand-in")
        return self

    def healthy(self):
        import urllib.request
        try:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            return json.loads(opener.open(self.base + "/api/health", timeout=2).read()).get("version") == REMOTE_VERSION
        except OSError:
            return False

    def requests(self):
        try:
            with open(os.path.join(self.dir, "data", "fake_requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        return False


def stored_remote_address(opts, runner):
    with RemoteService() as remote, Program(opts, workspace=True, backend=False) as app:
        def remote_never_used():
            wait_until(lambda: not app.backend_healthy(), timeout=30, what="no backend on 18901")
            # An earlier session connected to the remote service: its address is in storage.
            app.execute("window.__e2eBefore = true; localStorage.setItem('brivok_apiBaseUrl', arguments[0]);"
                        "location.reload();", remote.base)
            wait_until(lambda: app.execute("return !window.__e2eBefore && document.getElementById('boot') === null"
                                           " && !!document.querySelector('.topbar');"),
                       timeout=30, what="the page after the reload")
            check(app.execute("return localStorage.getItem('brivok_apiBaseUrl');") == remote.base, "the stored address")
            app.navigate("#/status")
            wait_until(lambda: app.execute("return !!document.getElementById('service-badge');"), what="the status panel")
            # The refreshes that used the stored address: the top bar's, "open_status" and choosing the panel.
            wait_until(lambda: app.execute(CLICK_REFRESH), what="the top bar's refresh button")
            check(app.execute_async(EMIT_OPEN_STATUS) is True, "open_status emitted")
            app.click('.sidebar [data-view="status"]')
            time.sleep(7)  # a heartbeat or two, and the refreshes' answers
            badge = app.execute("const b = document.getElementById('service-badge'); return b && b.dataset.running;")
            page = app.text("body")
            if REMOTE_VERSION in page or badge != "false":
                app.screenshot("connection_remote_used")
            check(REMOTE_VERSION not in page, "the page shows the remote's version")
            check(badge == "false", f"the local service shows as running: {badge!r}")
            asked = [r.get("path") for r in remote.requests()]
            check("/api/config/env" not in asked, f"the remote was asked for its .env: {asked}")
            check(asked == [], f"the remote received requests: {asked}")

        runner.case("a stored remote address with the local backend stopped is never used", remote_never_used)

        def fonts_pass_policy():
            got = app.execute("const l = document.getElementById('web-fonts');"
                              "return l && {href: l.href, handler: l.getAttribute('onload')};")
            check(got and got["handler"] is None, f"the fonts' link: {got}")
            check(app.execute_async(STYLE_VIOLATIONS, got["href"]) == [], "the fonts' stylesheet is refused by the policy")
            # The check itself sees a refusal: a host outside the policy.
            refused = app.execute_async(STYLE_VIOLATIONS, "https://fonts.example.org/css2?family=X")
            check(refused and refused[0].startswith("style-src"), f"violations for a foreign host: {refused}")

        runner.case("the web fonts' stylesheet comes from a host the policy admits", fonts_pass_policy)


def main():
    opts = parse_args()
    runner = Runner()
    stored_remote_address(opts, runner)
    return runner.finish("suite_connection")


if __name__ == "__main__":
    sys.exit(main())
