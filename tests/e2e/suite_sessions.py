"""Sessions in the real window, against remote stand-ins that want a password. Each
window keeps its own session: the organisation editor's pop-up window, opened for an
organisation of A, connects itself to A with A's stored token, shows A in its top bar
and saves the organisation on A with that token; after 断开 there it connects to B
and logs in while the main window stays on A, whose requests still carry A's token;
a new login to A in the main window leaves the pop-up on B with B's token. A login
never loops: a path that A refuses whatever the token (the memory view's statistics,
the endpoint status at 刷新 and at connect) is that request's error, and no login
screen shows. A server whose password is switched off while its expired session's
login screen is up lets the user in."""
import json
import time
import os
import sys
import urllib.request

from harness import Program, Runner, check, parse_args, wait_until
from suite_connection import (CLICK_DISCONNECT, CLICK_REFRESH, CONNECT_STATE, LOGIN_SHOWN, LOGIN_WITH, LOGINS_SINCE, ON_NONE,
                              ON_REMOTE, ROUND_TRIP, STORED_TOKEN, WATCH_LOGINS, RemoteService, connect, connect_with_login,
                              end_sessions, stored, tokenless, tokens_stay_with_their_issuers, until_connect_offered)
from suite_org import SET_INPUT, to_popup

STATS = "/api/memories/stats"
ENDPOINT_STATUS = "/api/config/endpoint-status"
ERROR_TEXT = "const e = document.querySelector('form.login .error-text'); return e ? e.innerText : null;"
POPUP_BUTTON = ("const b = [...document.querySelectorAll('.org-toolbar button')].find((x) => x.innerText.includes('在独立窗口中打开'));"
                "if (!b) return false; b.click(); return true;")
# What the window shows: the remote pill and the backend version, the organisation open and the ones listed.
SHOWN = """
  const li = document.querySelector('.org-list li.active');
  const name = document.querySelector('.org-toolbar .org-name');
  return {remote: !!document.querySelector('.topbar .pill.remote'),
          versions: (document.querySelector('.sidebar-foot .versions') || {}).innerText || '',
          org: li ? li.dataset.orgId : null, name: name ? name.value : null,
          listed: [...document.querySelectorAll('.org-list li[data-org-id]')].map((e) => e.dataset.orgId)};
"""
SAVE = ("const b = [...document.querySelectorAll('.org-toolbar button')].find((x) => x.innerText.includes('保存'));"
        "if (!b) return false; b.click(); return true;")


# The chat view alone is shown (every other view is built afresh when it shows next).
ON_CHAT = ("const s = document.querySelectorAll('.content > .view-slot');"
           "return location.hash === '#/chat' && s.length === 1 && !s[0].hidden;")


def show(app, route):
    """The window shows `route`, built afresh: the chat view first (unless a login screen took the
    page's place), then the route."""
    app.navigate("#/chat")
    wait_until(lambda: app.execute(ON_CHAT) or app.execute(LOGIN_SHOWN), what="the chat view")
    app.navigate(route)


def post(service, path, body):
    """A request of the test's own to `service`, with the token its login issues now."""
    req = urllib.request.Request(service.base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": f"Bearer {service.token()}"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return json.loads(opener.open(req, timeout=10).read())


def asked(service, path, since):
    """The requests of `path` that reached `service` after the first `since`: the token each carried."""
    return [r.get("token") for r in service.requests()[since:] if r.get("path") == path]


def reads_carry(app, service, route, path, token, what):
    """The window moves to `route`; its request of `path` reaches `service`, every one with `token`,
    and no request reaches it without a token meanwhile."""
    since = len(service.requests())
    show(app, route)
    wait_until(lambda: asked(service, path, since) or app.execute(LOGIN_SHOWN), timeout=60, what=f"{what}: its request of {path}")
    check(app.execute_async(ROUND_TRIP, service.base) is True, f"{what}: the page's own request after the answer")
    got, bare, login = asked(service, path, since), tokenless(service, since), app.execute(LOGIN_SHOWN)
    if any(t != token for t in got) or bare or login or not app.execute(ON_REMOTE):
        app.screenshot("sessions_" + what.replace(" ", "_"))
    check(all(t == token for t in got), f"{what}: the tokens its requests of {path} carried: {got}")
    check(bare == [], f"{what}: {service.base} was asked without a token: {bare}")
    check(not login, f"{what}: a login screen shows")
    check(app.execute(ON_REMOTE), f"{what}: the window left its remote service: {app.execute(CONNECT_STATE)}")


def shows_and_saves(app, service, org):
    """The window shows `service` (its top bar's remote pill and `service`'s version) with `service`'s
    organisation `org` open, and that alone listed; a new name saved there reaches `service` with its token."""
    try:
        shown = wait_until(lambda: (lambda v: v if v["org"] == org else None)(app.execute(SHOWN)), timeout=60,
                           what=f"{service.base}'s organisation open")
    except AssertionError:
        app.screenshot("sessions_popup_org")
        raise AssertionError(f"the window shows {app.execute(SHOWN)}; {app.execute(CONNECT_STATE)}") from None
    check(shown["remote"] and f"Backend v{service.version}" in shown["versions"], f"the top bar and versions: {shown}")
    check(shown["listed"] == [org], f"other organisations than {service.base}'s listed: {shown}")
    since = len(service.requests())
    # Under heavy load the organisation was once read again just after it showed, and the typed
    # name was gone before the save: the name is typed again until the shown field keeps it.
    for _ in range(5):
        check(app.execute(SET_INPUT, ".org-toolbar .org-name", "弹窗改名"), "no name field")
        time.sleep(1.5)
        if app.execute(SHOWN)["name"] == "弹窗改名":
            break
    wait_until(lambda: app.execute(SAVE), what="the save button pressed")
    put = f"/api/orgs/{org}"
    got = wait_until(lambda: [r for r in service.requests()[since:] if r.get("method") == "PUT" and r.get("path") == put],
                     timeout=30, what=f"the PUT of {put} on {service.base}")
    check(all(r.get("token") == service.token() for r in got), f"the tokens the save carried: {[r.get('token') for r in got]}")
    check(json.loads(got[-1]["body"]).get("name") == "弹窗改名", f"the saved body: {got[-1]['body'][:200]}")


def windows_keep_their_sessions(opts, runner):
    """A and B want passwords; the main window on A opens the organisation editor's pop-up."""
    with RemoteService(knobs={"password": "pw-of-a"}, version="7.7.7-a") as a, \
            RemoteService(knobs={"password": "pw-of-b"}, version="7.7.8-b") as b, \
            Program(opts, workspace=True, backend=False) as app:

        def popup_login_to_b():
            connect_with_login(app, a, "pw-of-a")
            org = post(a, "/api/orgs/from-template", {"template_id": "startup"})["id"]
            app.navigate("#/org-editor")
            row = f".org-list li[data-org-id='{org}'] span"
            wait_until(lambda: app.execute("return !!document.querySelector(arguments[0]);", row), timeout=60,
                       what="A's organisation in the list")
            app.click(row)
            wait_until(lambda: app.execute(POPUP_BUTTON), timeout=30, what="the pop-up button of A's organisation")
            main = to_popup(app)
            try:
                # The pop-up connects itself to A, the server of the organisation it was opened for.
                shows_and_saves(app, a, org)
                # 断开 there leaves no service in use (none runs here) until it connects to B.
                wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the pop-up's disconnect button")
                until_connect_offered(app)
                connect_with_login(app, b, "pw-of-b")
                check(app.execute(STORED_TOKEN) == stored(b), f"the stored token after the pop-up's login: {app.execute(STORED_TOKEN)}")
                popup = app.session.cmd("GET", "/window")
            finally:
                app.session.cmd("POST", "/window", {"handle": main})
            # The main window's views ask A with A's token, and no login screen shows.
            reads_carry(app, a, "#/skills", "/api/skills", a.token(), "the main window on A")
            reads_carry(app, a, "#/memory", "/api/memories", a.token(), "the main window on A")
            tokens_stay_with_their_issuers(a, b)

            # A's sessions end: a read of the main window's (its next view's, or a poll's) shows A's
            # login screen; A's password.
            end_sessions(a)
            app.navigate("#/skills")
            wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=60, what="A's login screen in the main window")
            wait_until(lambda: app.execute(LOGIN_WITH, "pw-of-a"), what="A's password typed and 登录 pressed")
            wait_until(lambda: not app.execute(LOGIN_SHOWN) and app.execute(ON_REMOTE), timeout=30, what="the main window on A again")
            reads_carry(app, a, "#/memory", "/api/memories", a.token(), "the main window on A after its new login")
            # The pop-up stays on B with B's token.
            app.session.cmd("POST", "/window", {"handle": popup})
            try:
                reads_carry(app, b, "#/skills", "/api/skills", b.token(), "the pop-up on B")
            finally:
                app.session.cmd("POST", "/window", {"handle": main})
            tokens_stay_with_their_issuers(a, b)

        runner.case("the pop-up opened for A's organisation shows A and saves on A with A's token; its login to B leaves"
                    " the main window on A with A's token, and A's new login leaves the pop-up on B",
                    popup_login_to_b)


def refused_path_never_loops(opts, runner):
    """C wants a password, holds an endpoint, and refuses two paths whatever the token."""
    with RemoteService(knobs={"password": "pw-of-c", "refuse_paths": [STATS, ENDPOINT_STATUS]}, version="7.7.9-c") as c, \
            Program(opts, workspace=True, backend=False) as app:
        with open(os.path.join(c.dir, "data", "llm_endpoints.json"), "w", encoding="utf-8") as f:
            json.dump({"endpoints": [{"name": "c-endpoint", "provider": "openai", "base_url": "https://api.example.com/v1",
                                      "model": "m", "api_key_env": "C_KEY"}], "settings": {}}, f)

        def refused_then_checked(path, since, what):
            """C refused `path` with its token after the first `since` answers; the page had the answer in
            hand and asked C's login check after it, or showed a login screen. None has shown."""
            def refusal():
                return next(([since + i] for i, x in enumerate(c.answers()[since:])
                             if x.get("path") == path and x.get("status") == 401 and x.get("token") == c.token()), None)
            [at] = wait_until(lambda: refusal() or (app.execute(LOGINS_SINCE) or app.execute(LOGIN_SHOWN)) and [len(c.answers()) - 1],
                              timeout=60, what=f"C's 401 to {path} ({what})")
            wait_until(lambda: app.execute(LOGINS_SINCE) or any(x.get("path") == "/api/auth/check" for x in c.answers()[at + 1:]),
                       timeout=60, what=f"the page's answer to C's 401 ({what})")
            check(app.execute_async(ROUND_TRIP, c.base) is True, f"the page's own request after C's 401 ({what})")
            logins, shown = app.execute(LOGINS_SINCE), app.execute(LOGIN_SHOWN)
            if logins or shown:
                app.screenshot("sessions_login_loop")
            check(logins == 0 and not shown, f"{logins} login screens showed after C's 401 to {path} ({what})")

        def no_login_loop():
            connect_with_login(app, c, "pw-of-c")
            check(app.execute(WATCH_LOGINS), "the login screens watched")
            for n in range(1, 3):
                since = len(c.answers())
                show(app, "#/memory")
                refused_then_checked(STATS, since, f"记忆管理, round {n}")
                since = len(c.answers())
                show(app, "#/status")
                wait_until(lambda: app.execute(CLICK_REFRESH), what="the top bar's 刷新")
                refused_then_checked(ENDPOINT_STATUS, since, f"刷新, round {n}")
            # 断开 and a connect again: its refresh asks the endpoint status too.
            wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
            wait_until(lambda: app.execute(ON_NONE), what="no service in use")
            since = len(c.answers())
            connect(app, c.base)
            refused_then_checked(ENDPOINT_STATUS, since, "the connect")
            check(app.execute(ON_REMOTE), f"the page left C: {app.execute(CONNECT_STATE)}")
            check(app.execute(STORED_TOKEN) == stored(c), f"the stored token: {app.execute(STORED_TOKEN)}")

        runner.case("a path C refuses whatever the token is that request's error: no login screen, round after round", no_login_loop)


def password_switched_off(opts, runner):
    """D wants a password until the test switches it off."""
    with RemoteService(knobs={"password": "pw-of-d"}, version="7.7.6-d") as d, \
            Program(opts, workspace=True, backend=False) as app:

        def in_without_password():
            connect_with_login(app, d, "pw-of-d")
            # D's sessions end: a read of the page's (its next view's, or a poll's) shows D's login screen.
            end_sessions(d)
            app.navigate("#/memory")
            wait_until(lambda: app.execute(LOGIN_SHOWN), timeout=60, what="D's login screen")
            # D's password is switched off while the screen is up: any password lets the user in.
            d.set_knobs(password=None)
            wait_until(lambda: app.execute(LOGIN_WITH, "not-a-password"), what="a password typed and 登录 pressed")
            try:
                wait_until(lambda: not app.execute(LOGIN_SHOWN) and app.execute(ON_REMOTE), timeout=30, what="the page on D")
            except AssertionError:
                app.screenshot("sessions_password_off_refused")
                raise AssertionError(f"the login screen stays: {app.execute(ERROR_TEXT)!r}") from None
            # D answers the page's reads, which need no token now.
            since = len(d.answers())
            show(app, "#/memory")
            wait_until(lambda: [x for x in d.answers()[since:] if x.get("path") == "/api/memories"], timeout=60,
                       what="D's answer to the memory list")
            got = [x.get("status") for x in d.answers()[since:] if x.get("path") == "/api/memories"]
            check(all(s == 200 for s in got), f"D's answers to the memory list: {got}")
            check(not app.execute(LOGIN_SHOWN), "a login screen shows again")

        runner.case("a password switched off under the expired session's login screen lets the user in", in_without_password)


def main():
    opts = parse_args()
    runner = Runner()
    windows_keep_their_sessions(opts, runner)
    refused_path_never_loops(opts, runner)
    password_switched_off(opts, runner)
    return runner.finish("suite_sessions")


if __name__ == "__main__":
    sys.exit(main())
