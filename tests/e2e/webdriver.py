"""A small W3C WebDriver client over urllib (loopback only)."""
import base64
import json
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, base_url, capabilities, timeout=60):
        self.base = base_url.rstrip("/")
        self.timeout = timeout
        value = self._request("POST", "/session", {"capabilities": capabilities})
        self.id = value["sessionId"]

    def _request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            v = payload.get("value", {})
            raise WebDriverError(f"{v.get('error')}: {v.get('message')}") from None
        return payload.get("value")

    def cmd(self, method, path, body=None):
        return self._request(method, f"/session/{self.id}{path}", body)

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def screenshot(self, path):
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)

    def set_timeouts(self, script_ms):
        self.cmd("POST", "/timeouts", {"script": script_ms})

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}")
        except Exception:
            pass
