"""What the chat holds stays with its server, and a delete is shown done only when the server did
it, in the real window against remote stand-ins. On A, which wants a password, a message sent into
an ended session is put back into the box with its note; under A's login screen the chat does not
say the service is not running. The user leaves the login screen (切换服务器) and connects to B:
the box is empty and nothing of A's message reaches B; back on A, logged in again, the message and
its note are in the box and go to A once. On D, a conversation whose delete D fails stays listed,
open, with a word that it was not deleted, and D still has it; once D deletes, it goes."""
import json
import sys
import urllib.request

from harness import Program, Runner, check, parse_args, wait_until
from suite_connection import (CHAT_SEND, CHAT_TEXT, CLICK_DISCONNECT, CLICK_REFRESH, CONFIRM, CONNECT_STATE, LAST_ANSWER_DONE,
                              LEAVE_LOGIN, LOGIN_SHOWN, ON_NONE, OPEN_CONV, ROUND_TRIP, SET_FIELD, RemoteService, connect,
                              connect_with_login, end_sessions)
from suite_session_keep import BOX, CLICK, NOT_SENT

PASSWORD = "pw-of-a"
SENT = "给 A 的消息，会话已结束"
ON_B = "B 上自己的问题"
CHAT_INPUT = "[data-testid=chat-input]"
ENTER = """
  const ta = document.querySelector('[data-testid=chat-input]');
  if (!ta) return false;
  ta.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
  return true;
"""
# The chat under the ended session's login: shown as the user left it, never as a stopped service.
CHAT_UNDER_LOGIN = """
  const c = document.querySelector('.chat');
  return {sessionEnded: !!document.querySelector('[data-testid=chat-session-ended]'),
          serviceDown: !!document.querySelector('.chat [data-service-down]') || /后端服务未启动/.test(c ? c.innerText : '')};
"""
CONV_IDS = "return [...document.querySelectorAll('.chat-conv[data-conv-id]')].map((e) => e.dataset.convId);"
# The word shown with conversation `arguments[0]` that its delete was not done (null: none).
DELETE_WORD = """
  const w = document.querySelector('.chat-conv[data-conv-id="' + arguments[0] + '"] [data-testid=chat-delete-failed]');
  return w ? w.innerText.trim() : null;
"""
DELETE_CONV = """
  const b = document.querySelector('.chat-conv[data-conv-id="' + arguments[0] + '"] [data-testid=chat-delete]');
  if (!b || b.disabled) return false;
  b.click();
  return true;
"""


def posted_chats(service):
    """The messages posted to `service`'s chat, with the status of each answer, in order."""
    asked = [json.loads(r.get("body") or "{}").get("message") for r in service.requests()
             if r.get("method") == "POST" and r.get("path") == "/api/chat"]
    answered = [x.get("status") for x in service.answers() if x.get("method") == "POST" and x.get("path") == "/api/chat"]
    return list(zip(asked, answered + [None] * (len(asked) - len(answered))))


def listed_by(service):
    """The conversation ids `service` lists now (asked by the test itself; no password)."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    body = json.loads(opener.open(service.base + "/api/sessions?channel=desktop", timeout=10).read())
    return [s["id"] for s in body.get("sessions", [])]


def deletes_answered(service):
    return [x.get("status") for x in service.answers() if x.get("method") == "DELETE" and x.get("path", "").startswith("/api/sessions/")]


def put_back_stays_on_its_server(opts, runner):
    """A wants a password and answers at once; B wants none; the program's local backend is not running."""
    with RemoteService(knobs={"password": PASSWORD, "chat_piece_delay": 0}, version="7.7.7-a") as a, \
            RemoteService(knobs={"chat_piece_delay": 0}, version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:

        def put_back_not_on_b():
            connect_with_login(app, a, PASSWORD)
            app.navigate("#/chat")
            wait_until(lambda: app.execute(SET_FIELD, CHAT_INPUT, SENT), timeout=30, what="the message typed on A")
            # A's sessions end; the user presses 发送 before the page knows.
            end_sessions(a)
            wait_until(lambda: app.execute(CLICK, "[data-testid=chat-send]"), what="the chat's 发送")
            wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=60, what="A's login screen")
            wait_until(lambda: app.execute(BOX) == {"box": SENT, "note": NOT_SENT}, timeout=30, what="the message back in the box on A")
            under = app.execute(CHAT_UNDER_LOGIN)
            if under != {"sessionEnded": True, "serviceDown": False}:
                app.screenshot("chat_servers_under_login")
            check(under == {"sessionEnded": True, "serviceDown": False}, f"the chat under A's login screen: {under}")
            check(all(status == 401 for _, status in posted_chats(a)), f"A's answers to the chat: {posted_chats(a)}")

            # 切换服务器 on the login screen, then B.
            wait_until(lambda: app.execute(LEAVE_LOGIN), what="the login screen's 切换服务器")
            wait_until(lambda: not app.execute(LOGIN_SHOWN) and app.execute(ON_NONE), timeout=30, what="no service in use")
            connect(app, b.base, b.version)
            wait_until(lambda: any(r.get("path") == "/api/sessions" for r in b.requests()), timeout=30,
                       what="B asked for its conversations")
            on_b = app.execute(BOX)
            if on_b != {"box": "", "note": None}:
                app.screenshot("chat_servers_a_message_on_b")
            check(on_b == {"box": "", "note": None}, f"the box on B: {on_b}")
            # Enter in the box on B sends nothing; a message typed on B goes to B alone.
            check(app.execute(ENTER), "no chat input on B")
            check(app.execute_async(ROUND_TRIP, b.base) is True, "the page's own request to B after the Enter")
            check(posted_chats(b) == [], f"B received messages: {posted_chats(b)}")
            wait_until(lambda: app.execute(CHAT_SEND, ON_B), what="the chat's input on B")
            wait_until(lambda: app.execute(LAST_ANSWER_DONE, f"我收到了：{ON_B}"), timeout=30, what="B's answer")
            check(posted_chats(b) == [(ON_B, 200)], f"B received: {posted_chats(b)}")

            # Back on A, logged in again: the message and its note are there, and go to A once.
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            wait_until(lambda: app.execute(ON_NONE), what="no service in use")
            connect_with_login(app, a, PASSWORD)
            wait_until(lambda: app.execute(BOX) == {"box": SENT, "note": NOT_SENT}, timeout=30,
                       what=f"the message back in the box on A (the box: {app.execute(BOX)})")
            wait_until(lambda: app.execute(CLICK, "[data-testid=chat-send]"), what="the chat's 发送 on A")
            wait_until(lambda: app.execute(LAST_ANSWER_DONE, f"我收到了：{SENT}"), timeout=30, what="A's answer")
            delivered = [x for x in posted_chats(a) if x[1] == 200]
            check(delivered == [(SENT, 200)], f"A's answers to the chat: {posted_chats(a)}")
            check(posted_chats(b) == [(ON_B, 200)], f"B received: {posted_chats(b)}")

        runner.case("a message put back on A is not in B's box nor sent to B; back on A it is in the box and goes to A",
                    put_back_not_on_b)


def refused_delete_stays(opts, runner):
    """D wants no password, answers at once, and fails every delete of a conversation until told otherwise."""
    with RemoteService(knobs={"chat_piece_delay": 0, "chat_delete_status": 500}, version="7.7.9-d") as d, \
            Program(opts, workspace=True, backend=False) as app:

        def delete_refused():
            connect(app, d.base, d.version)
            app.navigate("#/chat")
            wait_until(lambda: app.execute(CHAT_SEND, "D 上的问题"), timeout=30, what="the chat's input on D")
            wait_until(lambda: app.execute(LAST_ANSWER_DONE, "我收到了：D 上的问题"), timeout=30, what="D's answer")
            conv = wait_until(lambda: app.execute(OPEN_CONV), what="the new conversation open")
            check(listed_by(d) == [conv], f"D lists {listed_by(d)}")

            wait_until(lambda: app.execute(DELETE_CONV, conv), what="the conversation's delete button")
            wait_until(lambda: app.execute(CONFIRM), what="the delete confirmed")
            word = wait_until(lambda: app.execute(DELETE_WORD, conv), timeout=30, what="the word that the delete was not done")
            if "未删除" not in word or "HTTP 500" not in word:
                app.screenshot("chat_servers_delete_word")
            check("未删除" in word and "HTTP 500" in word, f"the word with the conversation: {word!r}")
            check(deletes_answered(d) == [500], f"D's answers to the delete: {deletes_answered(d)}")
            check(app.execute(CONV_IDS) == [conv] and app.execute(OPEN_CONV) == conv, f"listed: {app.execute(CONV_IDS)}")
            check("我收到了：D 上的问题" in app.execute(CHAT_TEXT), "the conversation's messages are gone")
            check(listed_by(d) == [conv], f"D lists {listed_by(d)}")
            # After a view change and 刷新 it is still listed.
            app.navigate("#/status")
            wait_until(lambda: app.execute(CLICK_REFRESH), what="the top bar's 刷新")
            app.navigate("#/chat")
            wait_until(lambda: app.execute(OPEN_CONV) == conv, timeout=30, what="the chat again, the conversation open")
            check(app.execute(CONV_IDS) == [conv], f"listed after a view change and 刷新: {app.execute(CONV_IDS)}")

            # D deletes now: the conversation goes, here and on D.
            d.set_knobs(chat_delete_status=None)
            wait_until(lambda: app.execute(DELETE_CONV, conv), what="the conversation's delete button again")
            wait_until(lambda: app.execute(CONFIRM), what="the delete confirmed")
            wait_until(lambda: conv not in app.execute(CONV_IDS), timeout=30,
                       what=f"the conversation gone (the page: {app.execute(CONNECT_STATE)})")
            check(deletes_answered(d) == [500, 200], f"D's answers to the deletes: {deletes_answered(d)}")
            check(listed_by(d) == [], f"D lists {listed_by(d)}")

        runner.case("a conversation whose delete D fails stays listed with a word, and goes once D deletes it", delete_refused)


def main():
    opts = parse_args()
    runner = Runner()
    put_back_stays_on_its_server(opts, runner)
    refused_delete_stays(opts, runner)
    return runner.finish("suite_chat_servers")


if __name__ == "__main__":
    sys.exit(main())
