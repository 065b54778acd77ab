"""Organisation editor in the real window against the fake backend: create from
a template, add and connect nodes (saved with the new edge), the pop-up window,
and live mode with an event that flashes an edge and enters the feed; connected
to a remote service, the pop-up opened again connects itself to that service, shows
it in its top bar and opens the remote's organisation, not a local one."""
import json
import os
import sys
import urllib.request

from harness import Program, Runner, check, parse_args, wait_until
from suite_connection import CLICK_DISCONNECT, CLICK_REFRESH, CONNECT_STATE, ON_REMOTE, RemoteService, connect

SET_INPUT = """
const [sel, value] = arguments;
const el = document.querySelector(sel);
if (!el) return false;
const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""

# The top bar's service buttons (connect, start, disconnect), by their text.
TOPBAR_BUTTONS = """
return [...document.querySelectorAll('.topbar-right button')].map((b) => b.textContent.trim())
  .filter((x) => /^(连接服务|启动服务|断开)$/.test(x));
"""

RECT = """
const e = document.querySelector(arguments[0]);
if (!e) return null;
const r = e.getBoundingClientRect();
return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
"""


def post(path, body, base="http://127.0.0.1:18901", method="POST"):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    return json.loads(opener.open(req, timeout=5).read())


def health_checks(app):
    """How many health requests the local backend answered (the page's heartbeats among them)."""
    try:
        with open(os.path.join(app.workspace_dir(), "data", "fake_health_checks"), encoding="utf-8") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def to_popup(app):
    """Switches the WebDriver session to the pop-up window; returns the main window's handle."""
    main = app.session.cmd("GET", "/window")
    handles = wait_until(lambda: (lambda h: h if len(h) > 1 else None)(app.session.cmd("GET", "/window/handles")),
                         what="the pop-up among the session's windows")
    app.session.cmd("POST", "/window", {"handle": [h for h in handles if h != main][0]})
    return main


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True, backend=True, knobs={"multi_agent": True}) as app:
        app.wait_backend()
        state = {}

        def drag(src, dst):
            a = app.execute(RECT, src)
            b = app.execute(RECT, dst)
            check(a and b, f"handles not found: {src} {a} / {dst} {b}")
            app.session.cmd("POST", "/actions", {"actions": [{
                "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                "actions": [
                    {"type": "pointerMove", "duration": 0, "x": a["x"], "y": a["y"]},
                    {"type": "pointerDown", "button": 0},
                    {"type": "pointerMove", "duration": 200, "x": (a["x"] + b["x"]) // 2, "y": (a["y"] + b["y"]) // 2},
                    {"type": "pointerMove", "duration": 200, "x": b["x"], "y": b["y"]},
                    {"type": "pointerUp", "button": 0},
                ]}]})
            app.session.cmd("DELETE", "/actions")

        def create_from_template():
            app.navigate("#/org-editor")
            try:
                wait_until(lambda: app.execute("return !!document.querySelector('[data-template=startup]');"),
                           what="the template list", timeout=60)
            except AssertionError:
                app.screenshot("org-open")
                print("open:", app.text(".content"), flush=True)
                raise
            app.click("[data-template=startup]")
            try:
                wait_until(lambda: app.execute("return document.querySelectorAll('.org-node').length === 3;"),
                           what="three nodes on the canvas", timeout=60)
            except AssertionError:
                app.screenshot("org-template")
                print("template:", app.text(".content")[:800], flush=True)
                raise
            state["org"] = app.execute("return document.querySelector('.org-list li.active').dataset.orgId;")
            check(state["org"], "no organisation is open")

        def add_and_connect_node():
            submits = []

            def added():
                """The new node's id once it is drawn; submits the form again only when it refused an empty title."""
                nid = app.execute("return [...document.querySelectorAll('.org-node')]"
                                  ".find(e => e.innerText.includes('测试工程师'))?.dataset.nodeId || null;")
                if nid:
                    return nid
                if not submits or app.execute("return !!document.querySelector('.org-add .field-error');"):
                    check(app.execute(SET_INPUT, ".org-add input", "测试工程师"), "no add form")
                    app.execute("document.querySelector('.org-add').requestSubmit();")
                    submits.append(1)
                return None
            new_id = wait_until(added, timeout=60, what="the added node")
            check(app.execute("return document.querySelectorAll('.org-node').length;") == 4, "not one node was added")
            app.execute("document.querySelector('.react-flow__controls-fitview')?.click();")
            src = ".react-flow__node[data-id='dev'] .react-flow__handle.source"
            dst = f".react-flow__node[data-id='{new_id}'] .react-flow__handle.target"
            # The canvas has settled: both handles stand where they stood at the last look.
            seen = []

            def settled():
                now = (app.execute(RECT, src), app.execute(RECT, dst))
                still = bool(now[0] and now[1]) and seen[-1:] == [now]
                seen.append(now)
                return still
            wait_until(settled, what="the canvas fitted to the view")
            drag(src, dst)

            def put_with_edge():
                for r in app.requests():
                    if r["method"] == "PUT" and r["path"] == f"/api/orgs/{state['org']}":
                        edges = json.loads(r["body"]).get("edges", [])
                        if any(e["source"] == "dev" and e["target"] == new_id and e["edge_type"] == "hierarchy"
                               for e in edges):
                            return True
                return False
            try:
                wait_until(put_with_edge, timeout=10, what="a PUT with the new edge")
            except AssertionError:
                app.screenshot("org-connect")
                print("connect: requests", [(r["method"], r["path"]) for r in app.requests()][-8:], flush=True)
                print("connect: edges", app.execute("return document.querySelectorAll('.react-flow__edge').length;"), flush=True)
                raise

        def popup_window():
            name = app.execute("return document.querySelector('.org-toolbar .org-name').value;")
            app.execute("[...document.querySelectorAll('.org-toolbar button')].find(b => b.innerText.includes('在独立窗口中打开')).click();")
            got = wait_until(lambda: (lambda r: r if r["ok"] and "org-editor-popup" in r["value"] else None)(
                app.invoke("window:get_all_windows")), what="the pop-up window")
            check("main" in got["value"], f"windows: {got}")
            # The pop-up is a window of the program's WebDriver session like the main one.
            main = to_popup(app)
            try:
                shown = wait_until(lambda: app.execute(
                    "const li = document.querySelector('.org-list li.active');"
                    "const n = document.querySelector('.org-toolbar .org-name');"
                    "return li && n ? {org: li.dataset.orgId, name: n.value, hash: location.hash,"
                    " nodes: document.querySelectorAll('.org-node').length} : null;"),
                    timeout=40, what="an organisation open in the pop-up")
                app.screenshot("org-popup")
                check(shown["org"] == state["org"] and shown["name"] == name,
                      f"the pop-up shows {shown}, the main window {state['org']} {name!r}")
                check(shown["hash"].startswith("#/org-editor"), f"pop-up address: {shown}")
                wait_until(lambda: app.execute("return document.querySelectorAll('.org-node').length;") == 4,
                           what="the organisation's four nodes in the pop-up")
            finally:
                app.session.cmd("POST", "/window", {"handle": main})

        def live_event_flashes_edge():
            app.execute("[...document.querySelectorAll('.org-toolbar button')].find(b => b.innerText.trim() === '启动').click();")
            wait_until(lambda: app.execute("return !!document.querySelector('.org-feed');"), what="live mode")
            # The desktop page has no socket in local mode: it picks the stored event up.
            post("/api/_test/org-event", {"event": "org:task_delegated", "event_type": "task_assigned", "actor": "ceo",
                                          "data": {"org_id": state["org"], "from_node": "ceo", "to_node": "cto"}})
            wait_until(lambda: app.execute("return !!document.querySelector('.org-feed li[data-event=\"org:task_delegated\"]');"),
                       what="the event in the feed")
            wait_until(lambda: app.execute("return document.querySelectorAll('.react-flow__edge.flashing').length > 0;"),
                       what="a flashing edge")
            app.screenshot("org-live")

        def preset_avatar():
            app.execute("document.querySelector(\".react-flow__node[data-id='dev'] .org-node\").click();")
            wait_until(lambda: app.execute("return !!document.querySelector('.org-panel [data-avatar=preset-code]');"),
                       what="the node panel's preset avatars")
            app.click(".org-panel [data-avatar=preset-code]")

            def saved():
                for r in app.requests():
                    if r["method"] == "PUT" and r["path"] == f"/api/orgs/{state['org']}":
                        nodes = json.loads(r["body"]).get("nodes", [])
                        if any(n["id"] == "dev" and n.get("avatar") == "preset-code" for n in nodes):
                            return True
                return False
            app.execute("[...document.querySelectorAll('.org-toolbar button')].find(b => b.innerText.includes('保存')).click();")
            wait_until(saved, timeout=10, what="a PUT with the preset avatar")
            check(app.execute("return !!document.querySelector(\".react-flow__node[data-id='dev'] .org-avatar-preset\");"),
                  "the card does not draw the preset avatar")

        def narrow_drawer():
            # The main window keeps 800 px at least: the shell's narrow-screen state is set as the mobile shell sets it.
            app.execute("document.querySelector('.shell').classList.add('mobile');")
            try:
                hidden = ("const v = document.querySelector('.org-view').getBoundingClientRect();"
                          "const r = document.querySelector('.org-list').getBoundingClientRect(); return r.right <= v.left + 1;")
                wait_until(lambda: app.execute(hidden), what="the list off screen")
                app.click(".org-toolbar .org-list-toggle")
                wait_until(lambda: app.execute(
                    "const v = document.querySelector('.org-view').getBoundingClientRect();"
                    "const r = document.querySelector('.org-list').getBoundingClientRect(); return r.left >= v.left - 1 && r.right > v.left + 100;"),
                    what="the drawer open")
                app.click(f".org-list li[data-org-id='{state['org']}'] span")
                wait_until(lambda: app.execute(hidden), what="the drawer closed after the choice")
            finally:
                app.execute("document.querySelector('.shell').classList.remove('mobile');")

        def console_histories_apart():
            oid = state["org"]
            talk = "[...document.querySelectorAll('.org-panel button')].find(b => b.innerText.includes('与该节点对话'))"

            def open_console(node):
                app.execute("document.querySelector(\".react-flow__node[data-id='%s'] .org-node\").click();" % node)
                wait_until(lambda: app.execute("return !!%s;" % talk), what=f"the talk button of {node}")
                app.execute("%s.click();" % talk)
                wait_until(lambda: (app.text(".org-console header") or "").strip().endswith(node), what=f"the console of {node}")

            def send(text):
                # Typed again until the button takes it: the console may still be loading its history.
                wait_until(lambda: app.execute(SET_INPUT, ".org-console textarea", text) and app.execute(
                    "return !document.querySelector('.org-console footer button').disabled;"),
                           what="the send button enabled")
                app.execute("document.querySelector('.org-console footer button').click();")
                wait_until(lambda: text in (app.text(".org-console-list") or ""), what=f"{text} shown in the console")

            def stored(conv):
                """Each history the page stored for a conversation, as lists of message texts."""
                return [[m["content"] for m in json.loads(r["body"])["messages"]] for r in app.requests()
                        if r["method"] == "POST" and r["path"] == f"/api/sessions/{conv}/messages"]

            cto, dev, whole = f"org_{oid}_node_cto", f"org_{oid}_node_dev", f"org_{oid}"
            open_console("cto")
            send("e2e-cto 计划")
            wait_until(lambda: any(any("已完成：e2e-cto 计划" in c for c in h) for h in stored(cto)), timeout=30,
                       what="the cto console's exchange stored under cto")
            # A command sent from dev's console, and the console turned to cto before its answer came.
            open_console("dev")
            wait_until(lambda: "e2e-cto" not in (app.text(".org-console-list") or "x"), what="dev's own (empty) history")
            send("e2e-dev 检查")
            open_console("cto")
            # dev's command goes on after its console turned away: its result is stored with it, under dev.
            def dev_stored():
                return any("e2e-dev 检查" in h and any("已完成：e2e-dev 检查" in c for c in h) for h in stored(dev))
            wait_until(dev_stored, timeout=30, what="dev's exchange and its result stored under dev")

            def every_run_stored():
                """Each command the page posted has ended and had its exchange stored, every store answered:
                nothing else is left to be stored under either id."""
                reqs, answers = app.requests(), app.answers()
                posted = [r for r in reqs if r["method"] == "POST" and r["path"] == f"/api/orgs/{oid}/command"]
                stores = [r for r in reqs if r["method"] == "POST" and r["path"].endswith("/messages")]
                done = [r for r in answers if r["method"] == "POST" and r["path"].endswith("/messages")]
                return len(stores) >= len(posted) and len(done) == len(stores)
            wait_until(every_run_stored, timeout=30, what="every command's exchange stored")
            for h in stored(dev):
                check(not any("e2e-cto" in c for c in h), f"dev's history holds cto's messages: {h}")
            for h in stored(cto):
                check(not any("e2e-dev" in c for c in h), f"cto's history holds dev's messages: {h}")
            wait_until(lambda: "e2e-cto 计划" in (app.text(".org-console-list") or ""), what="cto's history shown again")
            check("e2e-dev" not in app.text(".org-console-list"), "cto's console shows dev's command")
            # The whole organisation's console has a history of its own.
            app.execute("[...document.querySelectorAll('.org-console header button')].at(-1).click();")
            wait_until(lambda: app.execute("return !!document.querySelector('.org-console-fab');"), what="the console closed")
            app.click(".org-console-fab")
            wait_until(lambda: (app.text(".org-console header") or "").strip().startswith("组织指挥台"), what="the organisation console")
            wait_until(lambda: any(r["method"] == "GET" and r["path"] == f"/api/sessions/{whole}/history" for r in app.answers()),
                       what="the organisation console's history read")
            check("e2e-" not in (app.text(".org-console-list") or ""), "the organisation console shows a node's history")
            check(stored(whole) == [], f"the organisation console stored: {stored(whole)}")

        def wrapped_title_delete_button():
            long = "一个名字很长很长的组织用来测试换行后删除按钮的高度是否保持不变"
            check(app.execute(SET_INPUT, ".org-toolbar .org-name", long), "no name field")
            app.execute("[...document.querySelectorAll('.org-toolbar button')].find(b => b.innerText.includes('保存')).click();")
            sel = f".org-list li[data-org-id='{state['org']}']"
            try:
                wait_until(lambda: app.execute("return document.querySelector(arguments[0] + ' span')?.textContent;", sel) == long,
                           timeout=30, what="the long name in the list")
            except AssertionError:
                app.screenshot("org-long-name")
                print("long name:", app.execute(
                    "return {name: document.querySelector('.org-toolbar .org-name')?.value,"
                    " conflict: document.querySelector('.org-conflict')?.innerText,"
                    " toasts: [...document.querySelectorAll('.toast')].map(t => t.innerText),"
                    " list: [...document.querySelectorAll('.org-list li span')].map(e => e.textContent)};"), flush=True)
                print("long name: requests", [(r["method"], r["path"]) for r in app.requests()][-8:], flush=True)
                raise
            got = app.execute("const li = document.querySelector(arguments[0]);"
                              "const t = li.querySelector('span').getBoundingClientRect();"
                              "const b = li.querySelector('.icon-btn').getBoundingClientRect();"
                              "return {title: t.height, button: b.height, width: b.width};", sel)
            check(got["title"] > 60, f"the title does not wrap: {got}")
            check(got["button"] <= got["width"] + 8, f"the delete button stretches with the wrapped title: {got}")

        def popup_on_the_remote():
            with RemoteService() as remote:
                rid = post("/api/orgs/from-template", {"template_id": "startup"}, base=remote.base)["id"]
                post(f"/api/orgs/{rid}", {"name": "远端组织"}, base=remote.base, method="PUT")
                # The connect dialog offers the remote address stored here.
                app.execute("localStorage.setItem('brivok_apiBaseUrl', arguments[0]);", remote.base)
                # The local backend runs: leaving it puts the page in no service, where the top bar
                # offers the connect dialog until the user chooses one, heartbeats and refreshes
                # to the running local backend notwithstanding.
                wait_until(lambda: app.execute(CLICK_DISCONNECT), what="the top bar's disconnect button")
                checks = health_checks(app)
                wait_until(lambda: app.execute(CLICK_REFRESH), what="the top bar's refresh button")
                wait_until(lambda: health_checks(app) >= checks + 2, timeout=30, what="two heartbeats to the local backend")
                check(app.execute(TOPBAR_BUTTONS) == ["连接服务", "启动服务"],
                      f"the top bar after the disconnect: {app.execute(TOPBAR_BUTTONS)}")
                connect(app, remote.base)
                app.navigate("#/org-editor")
                wait_until(lambda: app.execute("return !!document.querySelector(arguments[0]);",
                                               f".org-list li[data-org-id='{rid}']"), timeout=30,
                           what="the remote's organisation in the list")
                app.click(f".org-list li[data-org-id='{rid}'] span")
                wait_until(lambda: app.execute("return document.querySelector('.org-toolbar .org-name')?.value;") == "远端组织",
                           what="the remote's organisation open")
                local_before = len(app.requests())
                app.execute("[...document.querySelectorAll('.org-toolbar button')]"
                            ".find(b => b.innerText.includes('在独立窗口中打开')).click();")
                main = to_popup(app)
                try:
                    try:
                        shown = wait_until(lambda: (lambda v: v if v and v["org"] == rid else None)(app.execute(
                            "const li = document.querySelector('.org-list li.active');"
                            "const n = document.querySelector('.org-toolbar .org-name');"
                            "return li && n ? {org: li.dataset.orgId, name: n.value, hash: location.hash,"
                            " listed: [...document.querySelectorAll('.org-list li')].map(e => e.dataset.orgId)} : null;")),
                            timeout=40, what="the remote's organisation open in the pop-up")
                    except AssertionError:
                        app.screenshot("org-popup-remote")
                        print("pop-up:", app.execute("return location.hash;"), (app.text(".content") or "")[:600], flush=True)
                        raise
                    app.screenshot("org-popup-remote")
                    check(app.execute(ON_REMOTE), f"the pop-up's top bar does not show the remote: {app.execute(CONNECT_STATE)}")
                    check(shown["name"] == "远端组织", f"the pop-up shows {shown}")
                    check(shown["listed"] == [rid], f"the pop-up lists other organisations than the remote's: {shown}")
                    wait_until(lambda: app.execute("return document.querySelectorAll('.org-node').length;") == 3,
                               what="the remote organisation's three nodes in the pop-up")
                finally:
                    app.session.cmd("POST", "/window", {"handle": main})
                asked = [r["path"] for r in remote.requests() if r.get("method") == "GET"]
                check(f"/api/orgs/{rid}" in asked, f"the remote was not asked for the organisation: {asked[-10:]}")
                local = [r["path"] for r in app.requests()[local_before:] if rid in r["path"]]
                check(local == [], f"the local backend was asked for the remote's organisation: {local}")

        runner.case("create an organisation from a template", create_from_template)
        runner.case("add a node and connect it: saved with the new edge", add_and_connect_node)
        runner.case("a preset avatar is saved and drawn on the card", preset_avatar)
        runner.case("the pop-up window shows the same organisation", popup_window)
        runner.case("on a narrow window the organisation list is a drawer", narrow_drawer)
        runner.case("live mode in desktop local mode flashes an edge and fills the feed", live_event_flashes_edge)
        runner.case("the organisation console keeps each node's history apart", console_histories_apart)
        runner.case("a wrapped title in the list leaves the delete button its own height", wrapped_title_delete_button)
        runner.case("connected to a remote, the pop-up connects to it and opens the remote's organisation", popup_on_the_remote)
    return runner.finish("suite_org")


if __name__ == "__main__":
    sys.exit(main())
