"""The window keeps answering while long synchronous commands run: a page
command (answered on the main loop) comes back promptly during a large local
export and during a diagnostic bundle, and the export still completes.
The page's loopback fetch arrives through the program intact: status, the
request's own headers and body, large text bodies, a body that breaks off."""
import os
import sys

from harness import Program, Runner, check, free_port, parse_args, start_http_fixture

# Starts a long command without waiting for it, then times a main-loop
# command a few times while it runs.
PROBE = """
const [name, args, done] = arguments;
const B = window.__BRIVOK__;
let finished = null;
const long = B.invoke(name, args).then((v) => { finished = {ok: true}; }, (e) => { finished = {ok: false, e: String(e)}; });
(async () => {
  await new Promise((r) => setTimeout(r, 300));
  const lat = [];
  for (let i = 0; i < 5 && finished === null; i++) {
    const t0 = performance.now();
    await B.invoke('app:version', {});
    lat.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 100));
  }
  const during = finished === null;
  await long;
  done({lat, during, finished});
})().catch((e) => done({error: String(e)}));
"""


def write_big(path, mib):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


FETCH = """
const [url, init, done] = arguments;
(async () => {
  const r = await fetch(url, init);
  const headers = {};
  r.headers.forEach((v, k) => { headers[k] = v; });
  let text = null, bytes = null, error = null;
  try {
    const buf = await r.arrayBuffer();
    bytes = buf.byteLength;
    text = new TextDecoder().decode(buf);
  } catch (e) { error = String(e); }
  done({status: r.status, headers, text, bytes, error});
})().catch((e) => done({failed: String(e)}));
"""

def main():
    opts = parse_args()
    runner = Runner()
    fixture, port = start_http_fixture()
    base = f"http://127.0.0.1:{port}"
    with Program(opts, workspace=True) as app:
        out = os.path.join(app.tmp, "out")
        os.makedirs(out)

        def probe(name, args):
            app.session.set_timeouts(300000)
            got = app.execute_async(PROBE, name, args)
            check("error" not in got, f"probe: {got}")
            check(got["finished"] and got["finished"]["ok"], f"{name} failed: {got}")
            check(got["during"] and got["lat"], f"{name} ended before the probes ran: {got}")
            # A frozen loop would wait for the whole command (seconds); the
            # single-probe bound is generous against a loaded machine.
            lat = sorted(got["lat"])
            check(lat[len(lat) // 2] < 100 and lat[-1] < 500, f"main-loop command latencies during {name}: {lat}")

        def export_keeps_window_answering():
            write_big(os.path.join(app.workspace_dir(), "data", "sessions", "big.bin"), 200)
            probe("export_workspace_backup", {"workspaceId": "default", "outputDir": out, "includeUserdata": False,
                                              "includeMedia": False, "apiPort": free_port()})
            names = [n for n in os.listdir(out) if n.endswith(".zip")]
            check(len(names) == 1 and os.path.getsize(os.path.join(out, names[0])) > 200 << 20, f"archive: {names}")

        def bundle_keeps_window_answering():
            write_big(os.path.join(app.workspace_dir(), "logs", "big.log"), 200)
            dest = os.path.join(out, "bundle.zip")
            probe("export_diagnostic_bundle", {"workspaceId": "default", "destPath": dest})
            check(os.path.getsize(dest) > 200 << 20, "bundle size")

        def fetch(path, init=None):
            return app.execute_async(FETCH, base + path, init or {})

        def fetch_passes_requests_and_answers_whole():
            # The first request is made as soon as the page has mounted: it must
            # already take the program's road, not the web view's.
            got = fetch("/echo", {"method": "POST", "headers": {"Content-Type": "application/json", "X-Trace": "t1"},
                                  "body": '{"q":"中\\"x"}'})
            check("failed" not in got and got["status"] == 200 and got["error"] is None, f"echo: {got}")
            echo = __import__("json").loads(got["text"])
            sent = {k.lower(): v for k, v in echo["headers"].items()}
            check(echo["method"] == "POST" and echo["body"] == '{"q":"中\\"x"}', f"echo: {echo}")
            check(sent.get("x-trace") == "t1" and sent.get("content-type") == "application/json", f"sent: {sent}")
            check("origin" not in sent, f"headers the page did not set were sent: {sent}")
            got = fetch("/status/404")
            check(got["status"] == 404 and got["text"] == "status 404", f"404: {got}")
            got = fetch("/big?text=1&mib=8")
            check(got["error"] is None and got["bytes"] == 8 << 20, f"big body: {got['bytes']} bytes, {got['error']}")
            check(got["text"].startswith('{"content":"引号 \\"q\\" C:\\\\dir\\n会话'), f"big body: {got['text'][:80]}")
            got = fetch("/cut")
            check(got.get("failed") or got["error"], f"a body that breaks off must fail: {got}")
            got = fetch("/nocontent")
            check(got["status"] == 204 and got["text"] == "", f"204: {got}")

        runner.case("loopback fetch passes requests and answers whole",
                    fetch_passes_requests_and_answers_whole)
        runner.case("a large export leaves the window answering", export_keeps_window_answering)
        runner.case("a large diagnostic bundle leaves the window answering", bundle_keeps_window_answering)
    fixture.kill()
    return runner.finish("suite_native_speed")


if __name__ == "__main__":
    sys.exit(main())
