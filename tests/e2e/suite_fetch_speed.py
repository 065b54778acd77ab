"""The page's loopback fetch in the real window: bodies arrive as bytes through
the program (byte for byte), events pass before the next one is sent, and a
body the page cancels stops the program's transfer."""
import hashlib
import json
import sys
import urllib.request

from harness import Program, Runner, check, parse_args, wait_until

BASE = "http://127.0.0.1:18901/api/fetch-check"

DIGEST = """
const [url, done] = arguments;
(async () => {
  const r = await fetch(url);
  const buf = await r.arrayBuffer();
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', buf));
  done({status: r.status, bytes: buf.byteLength, sha: [...d].map((b) => b.toString(16).padStart(2, '0')).join(''),
        bodyStreams: window.__BRIVOK__.bodyStreams === true});
})().catch((e) => done({error: String(e)}));
"""

# Reads the first event, keeps the reader for the next steps.
FIRST_EVENT = """
const [url, done] = arguments;
(async () => {
  const r = await fetch(url);
  window.__fetchCheckReader = r.body.getReader();
  const x = await window.__fetchCheckReader.read();
  done({text: new TextDecoder().decode(x.value)});
})().catch((e) => done({error: String(e)}));
"""
NEXT_EVENT = """
const [done] = arguments;
window.__fetchCheckReader.read().then((x) => done({text: new TextDecoder().decode(x.value)}),
                                      (e) => done({error: String(e)}));
"""
CANCEL = """
const [done] = arguments;
window.__fetchCheckReader.cancel().then(() => done(true), (e) => done(String(e)));
"""


# Events of the stepped stream: far more than a stopped transfer lets through.
EVENTS = 20


def get(path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return json.loads(opener.open(BASE + path, timeout=10).read())


def expected_body(kib):
    line = '{"content":"引号 \\"q\\" C:\\\\dir\\n会话 模型","n":123456789}\n'.encode("utf-8")
    block = (line * (65536 // len(line) + 1))[:65536]
    return (block * (kib // 64 + 1))[: kib * 1024]


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=True) as app:
        app.wait_backend()
        wait_until(lambda: app.execute("return !!(window.__BRIVOK__ && document.querySelector('.topbar'));"),
                   timeout=60, what="the shell")

        def large_body():
            for kib in (0, 1, 8192):
                r = app.execute_async(DIGEST, f"{BASE}/body?kib={kib}")
                check("error" not in r, f"page fetch: {r}")
                body = expected_body(kib)
                check(r["bodyStreams"], "the bridge offers the byte stream")
                check(r["status"] == 200 and r["bytes"] == len(body), f"{kib} KiB: {r}")
                check(r["sha"] == hashlib.sha256(body).hexdigest(), f"{kib} KiB: the bytes differ")

        runner.case("a text body reaches the page byte for byte", large_body)

        def events_then_cancel():
            r = app.execute_async(FIRST_EVENT, f"{BASE}/stepped?key=e2e&n={EVENTS}")
            check(r.get("text") == "data: 0\n\n", f"first read: {r}")
            get("/step?key=e2e")
            r = app.execute_async(NEXT_EVENT)
            check(r.get("text") == "data: 1\n\n", f"second read: {r}")
            check(app.execute_async(CANCEL) is True, "the reader cancels")
            # The next events find the page's side gone: the transfer stops and
            # the server's writes fail, long before the stream's natural end.
            # One event at a time, each given a while to find the side gone, so a
            # busy machine cannot push the whole stream through before the close.
            for _ in range(EVENTS - 2):
                get("/step?key=e2e")
                try:
                    wait_until(lambda: get("/state?key=e2e").get("broken") is True, timeout=3,
                               what="the server to see the transfer stopped")
                    break
                except AssertionError:
                    pass
            state = get("/state?key=e2e")
            check(state.get("broken") is True, f"the server never saw the transfer stop: {state}")
            check(state["sent"] < EVENTS, "the stream ran to its end")

        runner.case("events pass one by one; a cancelled body stops the transfer", events_then_cancel)
    return runner.finish("suite_fetch_speed")


if __name__ == "__main__":
    sys.exit(main())
