"""The page's HTTP plugin in the real window: a loopback request made in
steps (fetch, fetch_send, fetch_read_body) with its body read to the end byte
for byte, the scope's refusal, a cancel, and a page reload freeing the ids of
the page before it."""
import base64
import json
import sys

from harness import Program, Runner, check, parse_args, start_http_fixture, wait_until

# Runs the whole request in the page; answers the head, the body's bytes
# (base64) and the sizes of the pieces.
REQUEST = """
const [req, done] = arguments;
const B = window.__BRIVOK__;
(async () => {
  const rid = await B.invoke('http:fetch', req);
  const head = await B.invoke('http:fetch_send', {rid});
  const pieces = [];
  let data = '';
  for (;;) {
    const p = await B.invoke('http:fetch_read_body', {rid: head.rid});
    if (p.end) break;
    pieces.push(atob(p.data).length);
    data += atob(p.data);
  }
  let after = null;
  try { await B.invoke('http:fetch_read_body', {rid: head.rid}); } catch (e) { after = String(e); }
  done({head, pieces, body: btoa(data), after});
})().catch((e) => done({error: String(e)}));
"""


def main():
    opts = parse_args()
    runner = Runner()
    fixture, port = start_http_fixture()
    base = f"http://127.0.0.1:{port}"
    with Program(opts, workspace=True) as app:

        def body_read_to_the_end_byte_exact():
            n = 300001
            got = app.execute_async(REQUEST, {"url": f"{base}/bytes?n={n}"})
            check("error" not in got, f"request: {got}")
            check(got["head"]["status"] == 200 and got["head"]["statusText"] == "OK", f"head: {got['head']}")
            want = bytes((i * 131 + i // 256) % 256 for i in range(n))
            check(base64.b64decode(got["body"]) == want, f"body differs ({len(base64.b64decode(got['body']))} bytes)")
            check(max(got["pieces"]) <= 65536 and len(got["pieces"]) >= 5, f"pieces: {got['pieces']}")
            check(got["after"] == f"unknown body id: {got['head']['rid']}", f"read after the end: {got['after']}")

        def request_carries_method_headers_and_body():
            got = app.execute_async(REQUEST, {"url": f"{base}/echo", "method": "post",
                                              "headers": {"X-Trace": "t1"}, "body": '{"q":"中"}'})
            check("error" not in got, f"request: {got}")
            echo = json.loads(base64.b64decode(got["body"]).decode())
            check(echo["method"] == "POST" and echo["body"] == '{"q":"中"}', f"echo: {echo}")
            check(echo["headers"].get("x-trace") == "t1", f"headers: {echo['headers']}")

        def scope_and_acl_refusals():
            for url in ("https://127.0.0.1/", f"http://127.0.0.1.evil.com:{port}/", "http://localhost@evil.com/"):
                r = app.invoke("http:fetch", {"url": url})
                check(not r["ok"] and r["value"] == "url not allowed on the configured scope: " + url, f"{url}: {r}")
            r = app.invoke("http:request", {"url": base})
            check(not r["ok"] and r["value"] == "Command http:request not allowed by ACL", f"unknown command: {r}")

        def cancel_frees_the_body():
            r = app.invoke("http:fetch", {"url": f"{base}/stream?n=300&ms=20"})
            check(r["ok"], f"fetch: {r}")
            head = app.invoke("http:fetch_send", {"rid": r["value"]})
            check(head["ok"], f"send: {head}")
            body = head["value"]["rid"]
            first = app.invoke("http:fetch_read_body", {"rid": body})
            check(first["ok"] and not first["value"]["end"], f"first piece: {first}")
            c = app.invoke("http:fetch_cancel_body", {"rid": body})
            check(c["ok"] and c["value"] is None, f"cancel: {c}")
            again = app.invoke("http:fetch_read_body", {"rid": body})
            check(again == {"ok": False, "value": f"unknown body id: {body}"}, f"read after cancel: {again}")

        def reload_frees_the_ids_of_the_page_before():
            r = app.invoke("http:fetch", {"url": f"{base}/echo"})
            check(r["ok"], f"fetch: {r}")
            app.execute("location.reload();")
            wait_until(lambda: app.execute("return document.getElementById('boot') === null && !!window.__BRIVOK__;"),
                       timeout=30, what="the page to mount again")
            sent = app.invoke("http:fetch_send", {"rid": r["value"]})
            check(sent == {"ok": False, "value": f"unknown request id: {r['value']}"}, f"send after reload: {sent}")

        runner.case("a body is read piece by piece to its end, byte for byte", body_read_to_the_end_byte_exact)
        runner.case("a request carries its method, headers and body", request_carries_method_headers_and_body)
        runner.case("urls outside the scope and unknown commands are refused", scope_and_acl_refusals)
        runner.case("a cancel frees the body", cancel_frees_the_body)
        runner.case("a page reload frees the ids of the page before", reload_frees_the_ids_of_the_page_before)
    fixture.kill()
    return runner.finish("suite_http_plugin")


if __name__ == "__main__":
    sys.exit(main())
