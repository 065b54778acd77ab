"""Server events in desktop remote mode, in the real window: connected to a
remote service with the chat open, the remote holds one `/ws/events` socket
that stays open and carries its events to the chat; a disconnect closes it,
and the next server gets a socket of its own while the first one gets none.
A connect to an address where nothing answers, tried while the connected
remote is down, changes nothing: when the remote comes back, the page holds
one socket on it again and its events reach the chat."""
import json
import os
import sys
import urllib.request

from harness import Program, Runner, check, parse_args, wait_until
from suite_connection import CLICK_CONNECT, CLICK_REFRESH, CLICK_DISCONNECT, CONFIRM_ADDRESS, RemoteService, connect as connect_to

CONNECTED = "return !!document.querySelector('.topbar .pill.remote');"
DISCONNECTED = ("return !document.querySelector('.topbar .pill.remote') &&"
                " [...document.querySelectorAll('.topbar-right button')]"
                ".some((x) => /^(连接服务|Connect)$/.test(x.textContent.trim()));")
CHAT_UP = "return !!document.querySelector(\"[data-testid='chat-view']\");"
CONV_SHOWN = "return !!document.querySelector(`.chat-conv[data-conv-id='${arguments[0]}']`);"


def socket_log(remote):
    """The remote's socket records: [{"op": "open" | "close", "id": n, "token": ...}]."""
    try:
        with open(os.path.join(remote.dir, "data", "fake_ws_events.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def open_sockets(remote):
    """Ids of the remote's sockets opened and not yet closed."""
    log = socket_log(remote)
    closed = {r["id"] for r in log if r["op"] == "close"}
    return [r["id"] for r in log if r["op"] == "open" and r["id"] not in closed]


def send_event(remote, event, data):
    """Has the remote send one event on its open sockets; answers how many sockets it reached."""
    req = urllib.request.Request(remote.base + "/api/_test/ws-event", method="POST",
                                 data=json.dumps({"event": event, "data": data}).encode(),
                                 headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return json.loads(opener.open(req, timeout=5).read())["sent"]


def env_reads(remote):
    return sum(1 for r in remote.requests() if r.get("method") == "GET" and r.get("path") == "/api/config/env")


def connect(app, remote):
    """Connects the page to `remote` through the top bar's dialog."""
    connect_to(app, remote.base)


OFFERS_CONNECT = ("return [...document.querySelectorAll('.topbar-right button')]"
                  ".some((x) => /^(连接服务|Connect)$/.test(x.textContent.trim()));")
OFFERS_DISCONNECT = ("return [...document.querySelectorAll('.topbar-right button')]"
                     ".some((x) => /^(断开连接|断开|Disconnect)$/.test(x.textContent.trim()));")
CONNECT_FAILED = ("return [...document.querySelectorAll('.toast.toast-error')]"
                  ".some((x) => /无法连接到服务|Cannot connect/.test(x.innerText));")
CANCEL_CONNECT = """
  const b = [...document.querySelectorAll('#connect-dialog button')].find((x) => /^(取消|Cancel)$/.test(x.textContent.trim()));
  if (!b) return !document.getElementById('connect-dialog');
  b.click();
  return false;
"""


def message_update(conv, text):
    return {"conversation_id": conv, "last_message_preview": text, "timestamp": 1767225600, "client_id": "elsewhere"}


def failed_connect_while_down(opts, runner):
    """Connected to A with the chat open; A goes down, a connect to a dead address fails, A comes back."""
    with RemoteService(version="6.6.8-a") as a, Program(opts, workspace=True, backend=False) as app:

        def socket_back_on_a():
            app.navigate("#/chat")
            wait_until(lambda: app.execute("return !!document.querySelector('.chat');"), what="the chat")
            connect(app, a)
            wait_until(lambda: app.execute(CHAT_UP), what="the chat of the connected service")
            wait_until(lambda: open_sockets(a), timeout=30, what="A's event socket")
            # A goes down: the heartbeat finds it gone and the top bar offers the connect dialog.
            a.stop()
            wait_until(lambda: app.execute(OFFERS_CONNECT), timeout=90, what="the top bar offering 连接服务 while A is down")
            # What A records from here on is the new run's (the stopped run left its socket unclosed).
            os.replace(os.path.join(a.dir, "data", "fake_ws_events.jsonl"), os.path.join(a.dir, "data", "fake_ws_events.before.jsonl"))
            # A connect to an address where nothing answers fails and says so.
            wait_until(lambda: app.execute(CLICK_CONNECT), what="the top bar's connect button")
            wait_until(lambda: app.execute(CONFIRM_ADDRESS, "http://127.0.0.1:1"),
                       what="the dead address typed into the connect dialog and confirmed")
            wait_until(lambda: app.execute(CONNECT_FAILED), timeout=30, what="无法连接到服务…")
            wait_until(lambda: app.execute(CANCEL_CONNECT), what="the connect dialog closed")
            check(app.execute(CONNECTED), "the page left A at the failed connect")
            # A comes back: the page uses A again, with one socket that carries A's events to the chat.
            a.start()
            wait_until(lambda: app.execute(OFFERS_DISCONNECT), timeout=60, what="the top bar offering 断开 with A back")
            opened = wait_until(lambda: open_sockets(a), timeout=90, what="A's event socket after A came back")
            check(len(opened) == 1, f"A holds {len(opened)} sockets of the page: {socket_log(a)}")
            check(send_event(a, "chat:message_update", message_update("ws-after-outage", "A 回来后的事件")) == 1,
                  f"A's event reached no socket of the page: {socket_log(a)}")
            wait_until(lambda: app.execute(CONV_SHOWN, "ws-after-outage"), what="A's event in the chat's list")
            check(app.execute(CONNECTED), "the page is no longer connected to A")
            check(len(open_sockets(a)) == 1, f"A holds more than one socket of the page: {socket_log(a)}")

        runner.case("a failed connect while A is down changes nothing: back, A holds one socket that reaches the chat",
                    socket_back_on_a)


def main():
    opts = parse_args()
    runner = Runner()
    failed_connect_while_down(opts, runner)
    # No local backend: after a disconnect the top bar offers the connect dialog at once.
    with RemoteService(version="6.6.6-a") as a, RemoteService(version="6.6.7-b") as b, \
            Program(opts, workspace=True, backend=False) as app:

        def socket_stays_open():
            app.navigate("#/chat")
            wait_until(lambda: app.execute("return !!document.querySelector('.chat');"), what="the chat")
            check(socket_log(a) == [], f"A had a socket before the page connected: {socket_log(a)}")
            connect(app, a)
            wait_until(lambda: app.execute(CHAT_UP), what="the chat of the connected service")
            opened = wait_until(lambda: open_sockets(a), timeout=30, what="A's event socket")
            check(len(opened) == 1, f"A holds {len(opened)} sockets of the page")
            # Other views and a full refresh later, the same socket is still the one open.
            app.navigate("#/status")
            wait_until(lambda: app.execute("return !!document.getElementById('service-badge');"), what="the status panel")
            seen = env_reads(a)
            wait_until(lambda: app.execute(CLICK_REFRESH), what="the top bar's refresh button")
            wait_until(lambda: env_reads(a) > seen, timeout=30, what="the refresh's reads on A")
            app.navigate("#/chat")
            wait_until(lambda: app.execute("return !!document.querySelector('.chat-conv-items');"), what="the chat again")
            check(app.execute(CHAT_UP), "the chat is not up on A")
            check(open_sockets(a) == opened, f"A's socket did not stay open: {socket_log(a)}")
            check(len(socket_log(a)) == 1, f"the page opened A's socket more than once: {socket_log(a)}")

        def event_reaches_the_chat():
            check(send_event(a, "chat:message_update", message_update("ws-from-a", "来自 A 的事件")) == 1,
                  "A's event reached no socket")
            wait_until(lambda: app.execute(CONV_SHOWN, "ws-from-a"), what="A's event in the chat's list")

        def disconnect_and_next_server():
            check(open_sockets(a), "A's socket is not open before the disconnect")
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            wait_until(lambda: app.execute(DISCONNECTED), what="the page disconnected")
            wait_until(lambda: not open_sockets(a), timeout=30, what="A's socket closed at the disconnect")
            check(socket_log(b) == [], f"B had a socket before the page connected to it: {socket_log(b)}")
            connect(app, b)
            opened = wait_until(lambda: open_sockets(b), timeout=30, what="B's event socket")
            check(len(opened) == 1, f"B holds {len(opened)} sockets of the page")
            check(not open_sockets(a), f"A's socket was opened again while connected to B: {socket_log(a)}")

        def events_of_the_next_server_only():
            # B's events reach the chat; A, left behind, reaches nobody.
            check(send_event(a, "chat:message_update", message_update("ws-late-a", "A 的迟到事件")) == 0,
                  "A's event still reached a socket of the page")
            check(send_event(b, "chat:message_update", message_update("ws-from-b", "来自 B 的事件")) == 1,
                  "B's event reached no socket")
            wait_until(lambda: app.execute(CONV_SHOWN, "ws-from-b"), what="B's event in the chat's list")
            check(not app.execute(CONV_SHOWN, "ws-late-a"), "A's event after the disconnect is in the chat")

        runner.case("connected to a remote with the chat open, the remote holds one event socket that stays open",
                    socket_stays_open)
        runner.case("an event the remote sends reaches the chat", event_reaches_the_chat)
        runner.case("a disconnect closes the remote's socket; the next server gets its own, the first none",
                    disconnect_and_next_server)
        runner.case("after the switch the chat gets B's events and none of A's", events_of_the_next_server_only)
    return runner.finish("suite_events")


if __name__ == "__main__":
    sys.exit(main())
