"""The updater from the page: the shipped program takes its endpoint and key
from the manifest alone (an environment that names a test server changes
nothing); the test build's brivok-desktop-updater-test reaches a loopback
update server: the check answers, and a download whose signature does not
verify is refused after its progress events."""
import argparse
import base64
import http.server
import json
import os
import sys
import threading

from harness import Program, Runner, check

# The updater's test key: a well-formed public key whose signatures never
# verify (random bytes), so nothing is ever installed over the build.
KEY_ID = os.urandom(8)
PUBKEY = base64.b64encode(
    b"untrusted comment: e2e key\n" + base64.b64encode(b"Ed" + KEY_ID + os.urandom(32)) + b"\n").decode()
SIGNATURE = base64.b64encode(
    b"untrusted comment: e2e\n" + base64.b64encode(b"ED" + KEY_ID + os.urandom(64)) +
    b"\ntrusted comment: e2e\n" + base64.b64encode(os.urandom(64)) + b"\n").decode()
ARTIFACT = b"\x1f\x8b" + os.urandom(150000)
REQUESTS = []


class UpdateServer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _bytes(self, data, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        REQUESTS.append(self.path)
        if self.path == "/latest.json":
            base = "http://127.0.0.1:%d" % self.server.server_address[1]
            self._bytes(json.dumps({
                "version": "1.27.0", "notes": "e2e", "pub_date": "2026-12-01T10:00:00Z",
                "platforms": {"linux-x86_64": {"url": base + "/artifact.tar.gz", "signature": SIGNATURE}},
            }).encode(), "application/json")
        elif self.path == "/artifact.tar.gz":
            self._bytes(ARTIFACT, "application/octet-stream")
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *a):
        pass


# The page checks for updates on its own at start; on a busy machine that
# check may still run, so a check refused as "already running" is asked again.
CHECK_AND_INSTALL = """
  const done = arguments[0];
  const B = window.__BRIVOK__, msgs = [];
  const until = Date.now() + 60000;
  const check = () => B.invoke('updater:check', {}).catch((e) =>
    String(e).includes('already running') && Date.now() < until
      ? new Promise((r) => setTimeout(r, 200)).then(check) : Promise.reject(e));
  check().then((u) => {
    const id = B.registerChannel((m) => msgs.push(m));
    return B.invoke('updater:download_and_install', {onEvent: {__brivokChannel: id}})
      .then((v) => done({u, ok: v}), (e) => setTimeout(() => done({u, err: e, msgs}), 100));
  }, (e) => done({checkErr: e}));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), UpdateServer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = {"BRIVOK_UPDATER_ENDPOINT": "http://127.0.0.1:%d/latest.json" % server.server_address[1],
           "BRIVOK_UPDATER_PUBKEY": PUBKEY}
    runner = Runner()

    with Program(opts, workspace=True, env=env) as app:
        def release_ignores_environment():
            got = app.session.execute_async("""
              const done = arguments[0];
              window.__BRIVOK__.invoke('updater:check', {}).then((u) => done({u}), (e) => done({err: e}));
            """)
            check(not REQUESTS, f"the program asked the server named in its environment: {REQUESTS}")
            check("err" in got, f"the check answered from somewhere: {got}")

        runner.case("the program's updater ignores an endpoint and key in its environment",
                    release_ignores_environment)

    test_opts = argparse.Namespace(**vars(opts))
    test_opts.exe = os.path.join(os.path.dirname(os.path.abspath(opts.exe)), "brivok-desktop-updater-test")
    with Program(test_opts, workspace=True, env=env) as app:
        def refuses_unverified_update():
            got = app.session.execute_async(CHECK_AND_INSTALL)
            check("checkErr" not in got, f"check failed: {got}")
            check(got["u"] == {"version": "1.27.0", "currentVersion": "1.26.8", "notes": "e2e",
                               "date": "2026-12-01T10:00:00Z"}, f"check answered {got['u']}")
            check("ok" not in got, "an update whose signature does not verify was installed")
            check("does not verify" in got["err"], f"refusal: {got['err']}")
            kinds = [m["event"] for m in got["msgs"]]
            check(kinds[0] == "Started" and kinds[-1] == "Finished" and set(kinds[1:-1]) == {"Progress"},
                  f"events: {kinds}")
            check(got["msgs"][0]["data"]["contentLength"] == len(ARTIFACT), f"started: {got['msgs'][0]}")
            check(sum(m["data"]["chunkLength"] for m in got["msgs"] if m["event"] == "Progress") == len(ARTIFACT),
                  "the chunks do not add up to the artifact")
            check("/artifact.tar.gz" in REQUESTS and set(REQUESTS) <= {"/latest.json", "/artifact.tar.gz"},
                  f"requests: {REQUESTS}")

        runner.case("test build: check answers, an unverified download is refused after its events",
                    refuses_unverified_update)
    server.shutdown()
    return runner.finish("suite_updater")


if __name__ == "__main__":
    sys.exit(main())
