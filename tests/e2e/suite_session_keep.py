"""What the user holds when a session ends stays theirs, in the real window. Connected to A,
which wants a password: text typed into the chat composer and a 新建任务 dialog filled in; A's
sessions end and the scheduler's own poll meets A's refusal: A's login screen shows over the page,
A is asked nothing without a token meanwhile, and after the login the composer and the dialog
hold what was typed and the task saves with A's new token. A message sent into an ended session
is refused: it is back in the composer with a note that it was not sent, and after the login it
goes to A once. A suite of its own, so that each stays well inside the tier's time for a suite on
a loaded machine."""
import json
import sys

from harness import Program, Runner, check, parse_args, wait_until
from suite_connection import (LAST_ANSWER_DONE, LOGIN_SHOWN, LOGIN_WITH, ON_REMOTE, SET_FIELD, STORED_TOKEN, RemoteService,
                              connect_with_login, end_sessions, stored, tokenless, tokens_stay_with_their_issuers)

PASSWORD = "pw-of-a"
TYPED_CHAT = "会话结束前打了一半的话"
TASK_NAME = "会话结束前的任务"
REMINDER = "记得看一眼"
SENT = "会话结束后才发出的消息"
CHAT_INPUT = "[data-testid=chat-input]"

CLICK = "const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;"
# The login screen over the page (the page's frame still there under it).
LOGIN_OVER_PAGE = "return !!document.querySelector('#login-overlay form.login') && !!document.querySelector('.topbar');"
# What the page holds of what the user typed, and whether the task dialog shows.
HELD = """
  const v = (sel) => { const e = document.querySelector(sel); return e ? e.value : null; };
  const d = document.querySelector('#sch-name');
  return {chat: v('[data-testid=chat-input]'), name: v('#sch-name'), reminder: v('#sch-msg'),
          dialogShown: !!d && d.getClientRects().length > 0};
"""
# The chat box and its note that a message was not sent.
BOX = """
  const e = document.querySelector('[data-testid=chat-input]');
  const n = document.querySelector('[data-testid=chat-not-sent]');
  return {box: e ? e.value : null, note: n ? n.innerText.trim() : null};
"""
NOT_SENT = "登录已失效，消息未发送，已放回输入框：登录后可重新发送"


def answers_to(service, method, path):
    """(status, token) of each answer `service` gave to `method` `path`."""
    return [(x.get("status"), x.get("token")) for x in service.answers() if x.get("method") == method and x.get("path") == path]


def log_in(app, password, what):
    wait_until(lambda: app.execute(LOGIN_WITH, password), what=f"{what}: the password typed and 登录 pressed")
    wait_until(lambda: not app.execute(LOGIN_SHOWN) and app.execute(ON_REMOTE), timeout=30, what=f"{what}: the page on A again")


def session_end_keeps_the_page(opts, runner):
    """A wants a password and answers the chat at once; the program's local backend is not running."""
    with RemoteService(knobs={"password": PASSWORD, "chat_piece_delay": 0}, version="7.7.7-a") as a, \
            Program(opts, workspace=True, backend=False) as app:

        def typed_text_and_dialog_kept():
            connect_with_login(app, a, PASSWORD)
            app.navigate("#/chat")
            wait_until(lambda: app.execute(SET_FIELD, CHAT_INPUT, TYPED_CHAT), timeout=30, what="the chat composer typed into")
            app.navigate("#/scheduler")
            wait_until(lambda: app.execute(CLICK, "[data-action=scheduler-new]"), timeout=30, what="the scheduler's 新建任务")
            wait_until(lambda: app.execute(SET_FIELD, "#sch-name", TASK_NAME), what="the task's name typed")
            wait_until(lambda: app.execute(SET_FIELD, "#sch-mode", "interval"), what="the task's schedule chosen")
            wait_until(lambda: app.execute(SET_FIELD, "#sch-msg", REMINDER), what="the reminder typed")
            want = {"chat": TYPED_CHAT, "name": TASK_NAME, "reminder": REMINDER, "dialogShown": True}
            check(app.execute(HELD) == want, f"typed: {app.execute(HELD)}")
            since = len(a.requests())
            # A's sessions end: the scheduler's poll of every 10 s meets A's refusal.
            end_sessions(a)
            try:
                wait_until(lambda: app.execute(LOGIN_OVER_PAGE), timeout=60, what="A's login screen over the page")
            except AssertionError:
                app.screenshot("session_keep_no_login_over_page")
                raise AssertionError(f"no login screen over the page; it holds {app.execute(HELD)}, "
                                     f"login screens: {app.execute(LOGIN_SHOWN)}") from None
            under = app.execute(HELD)
            check({k: under[k] for k in ("chat", "name", "reminder")} == {k: want[k] for k in ("chat", "name", "reminder")},
                  f"what the page holds under the login screen: {under}")
            log_in(app, PASSWORD, "A's login")
            wait_until(lambda: app.execute(HELD) == want, timeout=30, what="the composer and the dialog as they were")
            check(app.execute(STORED_TOKEN) == stored(a), f"the stored token: {app.execute(STORED_TOKEN)}")
            # The dialog saves now, with the token of the new login; nothing was created before.
            check(answers_to(a, "POST", "/api/scheduler/tasks") == [], "a task was posted while the session was ended")
            wait_until(lambda: app.execute(CLICK, "[data-action=scheduler-save]"), what="the dialog's 保存")
            wait_until(lambda: app.execute("return !!document.querySelector(arguments[0]);", f'[data-task="{TASK_NAME}"]'),
                       timeout=30, what="the new task's card")
            created = answers_to(a, "POST", "/api/scheduler/tasks")
            check(created == [(200, stored(a)["token"])], f"A's answers to the task's creation: {created}")
            body = json.loads([r for r in a.requests() if r.get("method") == "POST" and r.get("path") == "/api/scheduler/tasks"][-1]["body"])
            check(body.get("name") == TASK_NAME and body.get("reminder_message") == REMINDER, f"the task sent: {body}")
            app.navigate("#/chat")
            wait_until(lambda: app.execute(HELD)["chat"] == TYPED_CHAT, timeout=30, what="the chat composer with its text")
            check(tokenless(a, since) == [], f"A was asked without a token: {tokenless(a, since)}")
            tokens_stay_with_their_issuers(a)

        runner.case("typed chat text and a 新建任务 dialog survive an expiry and a new login", typed_text_and_dialog_kept)

        def sent_message_back_in_the_box():
            # The page on A, logged in, whatever the case before left.
            if app.execute(LOGIN_SHOWN):
                log_in(app, PASSWORD, "a login left from before")
            elif not app.execute(ON_REMOTE):
                connect_with_login(app, a, PASSWORD)
            app.navigate("#/chat")
            wait_until(lambda: app.execute(SET_FIELD, CHAT_INPUT, SENT), timeout=30, what="the message typed")
            since = len(a.requests())
            # A's sessions end; the user presses 发送 before the page knows.
            end_sessions(a)
            wait_until(lambda: app.execute(CLICK, "[data-testid=chat-send]"), what="the chat's 发送")
            wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=60, what="A's login screen")
            try:
                wait_until(lambda: app.execute(BOX) == {"box": SENT, "note": NOT_SENT}, timeout=30, what="the message back in the box")
            except AssertionError:
                app.screenshot("session_keep_message_lost")
                raise AssertionError(f"the box under the login screen: {app.execute(BOX)}; "
                                     f"the login screen over the page: {app.execute(LOGIN_OVER_PAGE)}") from None
            check(app.execute(LOGIN_OVER_PAGE), "the login screen is not over the page")
            check(all(status == 401 for status, _ in answers_to(a, "POST", "/api/chat")),
                  f"A's answers to the chat: {answers_to(a, 'POST', '/api/chat')}")
            log_in(app, PASSWORD, "A's login")
            check(app.execute(BOX) == {"box": SENT, "note": NOT_SENT}, f"the box after the login: {app.execute(BOX)}")
            listed = app.execute("return [...document.querySelectorAll('.chat-conv')].map((e) => e.innerText);")
            check(not any(SENT[:20] in x for x in listed), f"the unsent message is listed as a conversation: {listed}")
            # Sent again, it reaches A once, with the new token.
            wait_until(lambda: app.execute(CLICK, "[data-testid=chat-send]"), what="the chat's 发送 again")
            wait_until(lambda: app.execute(LAST_ANSWER_DONE, f"我收到了：{SENT}"), timeout=30, what="A's answer")
            delivered = [x for x in answers_to(a, "POST", "/api/chat") if x[0] == 200]
            check(delivered == [(200, stored(a)["token"])], f"A's answers to the chat: {answers_to(a, 'POST', '/api/chat')}")
            check(app.execute(BOX) == {"box": "", "note": None}, f"the box after the send: {app.execute(BOX)}")
            check(tokenless(a, since) == [], f"A was asked without a token: {tokenless(a, since)}")
            tokens_stay_with_their_issuers(a)

        runner.case("a message sent into an ended session is back in the box, and sent after the login", sent_message_back_in_the_box)


def main():
    opts = parse_args()
    runner = Runner()
    session_end_keeps_the_page(opts, runner)
    return runner.finish("suite_session_keep")


if __name__ == "__main__":
    sys.exit(main())
