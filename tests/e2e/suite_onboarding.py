"""First run from an empty data root: the whole wizard in the real window of
the build as a user runs it, with its own Python runtime. The wizard makes the
data root's venv from that runtime, installs the platform package from a
loopback package index (the program's BRIVOK_PYPI_MIRROR setting) and ends on
the status panel with the backend running. Then Ctrl+Shift+O opens the wizard
again. With the index unreachable the install ends on a page that names the
failed step with pip's error and the install log; the wizard run again on that
data root (`--first-run`) with the index reachable installs the package and
ends with the backend running; the state the wizard wrote is of the current
version, so that start migrates nothing. `--first-run` opens the wizard even
when a workspace exists."""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

from harness import SRC, Program, Runner, check, free_port, parse_args, wait_until

FIXTURES = os.path.join(SRC, "tests", "fixtures")
sys.path.insert(0, FIXTURES)
from pypi_index import serve_fake_package  # noqa: E402
SECRET = "123456:onboarding-secret-token"

SET_VALUE = """
const [sel, value] = arguments;
const el = document.querySelector(sel);
if (!el) return false;
const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""




def main():
    opts = parse_args()
    runner = Runner()
    work = tempfile.mkdtemp(prefix="brivok-ob-")
    index, mirror = serve_fake_package(os.path.join(work, "index"))
    try:
        # Each run registers its commands beside its own copy of the program.
        with Program(opts, workspace=False, env={"BRIVOK_PYPI_MIRROR": mirror}) as app:
            run_cases(app, runner, app.app_dir)
            run_registered_commands(app, runner)
            app.invoke("unregister_cli")
        # Nothing listens on this port: connections are refused. The second
        # run keeps the data root and home the failed one left.
        kept = os.path.join(work, "kept")
        os.makedirs(kept)
        with ProgramIn(kept, opts, workspace=False, env={"BRIVOK_PYPI_MIRROR": f"http://127.0.0.1:{free_port()}"}) as app:
            run_unreachable_index(app, runner)
            app.invoke("unregister_cli")
        with ProgramIn(kept, opts, workspace=False, args=["--first-run"],
                       env={"BRIVOK_PYPI_MIRROR": mirror, "XDG_RUNTIME_DIR": os.path.join(kept, "run2")}) as app:
            run_wizard_again_after_failure(app, runner)
            app.invoke("unregister_cli")
        with Program(opts, workspace=True, args=["--first-run"]) as app:
            runner.case("--first-run opens the wizard with a workspace present", lambda: wait_until(
                lambda: page(app) == "ob-welcome", timeout=30, what="the wizard from --first-run"))
    finally:
        index.terminate()
        index.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    return runner.finish("suite_onboarding")


class ProgramIn(Program):
    """The program on the data root and home kept in `folder`, which stays for
    the next run with its copy of the program."""

    def __init__(self, folder, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.folder = folder

    def make_folder(self):
        return self.folder

    def remove_folder(self):
        pass


def page(app):
    return app.execute("const s = document.querySelector('.ob-screen'); return s ? s.dataset.page : null;")


def snapshot(app, name):
    """A screenshot for the artifacts; a slow one does not fail the case."""
    try:
        app.screenshot(name)
    except Exception as e:  # noqa: BLE001
        print(f"screenshot {name} skipped: {e}", flush=True)


def set_value(app, selector, value):
    check(app.execute(SET_VALUE, selector, value), f"no input at {selector}")


def walk_to_cli(app):
    """welcome → agreement (a wrong phrase first) → LLM (skipped) → IM (a Telegram token) → CLI."""
    wait_until(lambda: page(app) == "ob-welcome", timeout=30, what="the welcome page")
    app.click("#ob-start")
    wait_until(lambda: page(app) == "ob-agreement", what="the agreement page")
    # "开始配置" made the workspace; the fake server reports the package's version as the real one does.
    check(os.path.isdir(app.workspace_dir()), "workspace created by 开始配置")
    with open(os.path.join(app.workspace_dir(), "fake_backend.json"), "w") as f:
        f.write('{"version": "1.26.8"}')
    placeholder = app.execute("return document.querySelector('#ob-ack').placeholder;")
    phrase = "我已知晓" if "我已知晓" in placeholder else "I ACKNOWLEDGE"
    set_value(app, "#ob-ack", phrase[:-1] + "x")
    app.click("#ob-ack-confirm")
    check(app.execute("return !!document.querySelector('#ob-ack-error');"), "a wrong phrase is refused")
    check(page(app) == "ob-agreement", "still on the agreement")
    set_value(app, "#ob-ack", f"  {phrase} ")
    app.click("#ob-ack-confirm")
    wait_until(lambda: page(app) == "ob-llm", what="the LLM page")
    app.click("#ob-next")  # skip: no endpoint
    wait_until(lambda: page(app) == "ob-im", what="the IM page")
    app.execute("document.querySelector('.ob-im-creds').open = true;")
    set_value(app, "input[data-key='TELEGRAM_BOT_TOKEN']", SECRET)
    app.click("input[data-key='TELEGRAM_ENABLED']")
    app.click("#ob-next")
    wait_until(lambda: page(app) == "ob-cli", what="the CLI page")
    check(app.text("#ob-cli-examples") and "bv serve" in app.text("#ob-cli-examples"), "examples card")


def run_cases(app, runner, app_dir):
    def welcome_to_cli():
        walk_to_cli(app)

    def install_runs_to_done():
        app.click("#ob-install")
        wait_until(lambda: page(app) in ("ob-progress", "ob-done"), what="the progress page")
        wait_until(lambda: page(app) == "ob-done", timeout=420, interval=1, what="the install to finish")
        check(app.text("#ob-done").find("配置完成") >= 0 or "Setup complete" in app.text("#ob-done"), "done title")
        if app.execute("return !!document.querySelector('#ob-done-warn');"):
            logs = glob.glob(os.path.join(app.root, "logs", "onboarding-*.log"))
            raise AssertionError("a step failed: " + (open(logs[0], encoding="utf-8").read()[-3000:] if logs else "no log"))
        check(app.execute("return document.querySelector('#ob-done').dataset.result;") == "ok", "the check mark")

    def files_after_install():
        root = app.root
        check(os.path.exists(os.path.join(root, "venv", "bin", "python")), "venv in the data root in use")
        # The venv was made from the build's own runtime, which the program reports.
        shipped = app.invoke("install_bundled_python")
        check(shipped["ok"] and shipped["value"]["pythonPath"].startswith(app_dir + os.sep), f"the build's runtime: {shipped}")
        cfg = dict(line.split(" = ", 1) for line in open(os.path.join(root, "venv", "pyvenv.cfg")).read().splitlines() if " = " in line)
        check(cfg.get("home") == os.path.dirname(shipped["value"]["pythonPath"]), f"venv home: {cfg}")
        for name in ("brivok", "bv"):
            check(os.path.exists(os.path.join(app_dir, "bin", name)), f"shim {name}")
        conf = os.path.join(app.home, ".config", "environment.d", "brivok.conf")
        check(os.path.exists(conf) and os.path.join(app_dir, "bin") in open(conf).read(), "PATH entry")
        check(glob.glob(os.path.join(app.home, ".config", "autostart", "*.desktop")), "log-on entry")
        # The state the wizard wrote is of the current version: nothing for the next start to migrate.
        state = json.load(open(os.path.join(root, "state.json"), encoding="utf-8"))
        check(state["configVersion"] == 1 and state["currentWorkspaceId"], f"state.json: {state}")
        logs = glob.glob(os.path.join(root, "logs", "onboarding-*.log"))
        check(len(logs) == 1, f"one install log: {logs}")
        text = open(logs[0], encoding="utf-8").read()
        # The program's title line, then the page's header.
        title, rest = text.split("\n", 1)
        check(title.startswith("Brivok 安装配置日志"), title)
        check(rest.startswith("\n=== LLM 配置 ===\n  (无)\n\n=== IM 配置（仅键名，不记录密钥值）===\n"), rest[:200])
        check("  - TELEGRAM_BOT_TOKEN: (已设置)" in text, "IM key listed as set")
        check("=== 流程日志 ===" in text and "[任务]" in text, "flow lines")
        check(SECRET not in text, "the secret never reaches the log")
        env = open(os.path.join(app.workspace_dir(), ".env"), encoding="utf-8").read()
        check(f"TELEGRAM_BOT_TOKEN={SECRET}" in env, "the secret went to the workspace .env")

    def enter_shows_status():
        app.click("#ob-enter")
        wait_until(lambda: app.execute("return !document.querySelector('.ob-screen') && !!document.querySelector('.shell');"),
                   what="the application shell")
        check(app.backend_healthy(), "backend answers")
        wait_until(lambda: "1.26.8" in (app.text(".content") or ""), timeout=30, what="the package version on the status panel")
        ver = app.invoke("brivok_version", {"venvDir": os.path.join(app.root, "venv")})
        check(ver["ok"] and ver["value"] == "1.26.8", f"installed package version: {ver}")
        got = app.invoke("brivok_service_status", {"workspaceId": "default"})
        check(got["ok"] and got["value"]["running"], f"service running: {got}")
        snapshot(app, "onboarding-status")

    def shortcut_reopens_wizard():
        app.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'O', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true}));")
        wait_until(lambda: page(app) == "ob-welcome", what="the wizard's welcome page")
        # The page looks for a running service when the wizard opens.
        wait_until(lambda: app.text("#ob-existing") is not None, timeout=30, what="the running service offered")

    runner.case("welcome, agreement, LLM skipped, IM, CLI", welcome_to_cli)
    runner.case("install runs to the done page", install_runs_to_done)
    runner.case("venv, shims, PATH, log-on entry and the install log", files_after_install)
    runner.case("进入 Brivok shows the status panel with the backend running", enter_shows_status)
    runner.case("Ctrl+Shift+O opens the wizard at the welcome page", shortcut_reopens_wizard)


def run_registered_commands(app, runner):
    """After the wizard, `bv` found through the registered PATH folder runs the
    installed backend's command line: the venv's console script, run by the
    venv's python."""
    def bv_runs_the_backend():
        script = os.path.join(app.root, "venv", "bin", "brivok")
        check(os.path.exists(script), "the package's console script in the venv")
        logs = glob.glob(os.path.join(app.root, "logs", "onboarding-*.log"))
        python = os.path.join(app.root, "venv", "bin", "python")
        check(logs and f"将运行: {python} {script}" in open(logs[0], encoding="utf-8").read(),
              "registration names what the shims run")
        cli = app.invoke("get_cli_status")
        check(cli["ok"] and cli["value"]["inPath"] and "bv" in cli["value"]["registeredCommands"], f"registered: {cli}")
        env = {k: v for k, v in os.environ.items() if k != "BRIVOK_ROOT"}
        env["HOME"] = app.home

        def bv(*args):
            return subprocess.run(["/bin/sh", "-c", 'PATH="$1:$PATH"; shift; exec bv "$@"', "sh", cli["value"]["binDir"], *args],
                                  cwd=app.home, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)

        helped = bv("--help")
        check(helped.returncode == 0 and "usage: brivok" in helped.stdout and "serve" in helped.stdout, f"bv --help: {helped}")
        status = app.invoke("brivok_service_status", {"workspaceId": "default"})
        check(status["ok"] and status["value"]["running"], f"service running: {status}")
        answered = bv("status")
        check(answered.returncode == 0 and f"backend: running (port 18901, pid {status['value']['pid']}," in answered.stdout,
              f"bv status: {answered}")

    runner.case("the registered bv runs the installed backend's command line", bv_runs_the_backend)


def run_unreachable_index(app, runner):
    def install_fails_and_says_so():
        walk_to_cli(app)
        app.click("#ob-install")
        wait_until(lambda: page(app) == "ob-done", timeout=420, interval=1, what="the install to finish")
        check(app.execute("return document.querySelector('#ob-done').dataset.result;") == "warn", "a warning mark")
        warn = app.text("#ob-done-warn") or ""
        failed = app.execute("return [...document.querySelectorAll('#ob-done-warn li')].map((li) => li.dataset.task);")
        check("backend-check" in failed, f"the failed tasks: {failed}")
        # pip's own reason, not a retry warning of its self-upgrade.
        row = app.text("#ob-done-warn li[data-task='backend-check']") or ""
        check(("检查后端环境" in row or "Check the backend environment" in row)
              and "ERROR: No matching distribution found for brivok" in row and "Connection refused" in row
              and "Retrying" not in row, f"the backend check with pip's error: {row!r}")
        # The start names the missing package, not an exit at once or a dangling log marker.
        start = app.text("#ob-done-warn li[data-task='service-start']") or ""
        check("后端未安装" in start and "---" not in start, f"the service start with its error: {start!r}")
        logs = glob.glob(os.path.join(app.root, "logs", "onboarding-*.log"))
        check(len(logs) == 1 and logs[0] in warn, f"the log path {logs} in {warn!r}")
        text = open(logs[0], encoding="utf-8").read()
        check("[任务] 检查后端环境: error" in text, "the log names the failed step")
        check(os.path.exists(os.path.join(app.root, "venv", "bin", "python")), "the venv was made offline")
        check(not glob.glob(os.path.join(app.root, "venv", "lib", "python3.*", "site-packages", "brivok")), "nothing installed")
        snapshot(app, "onboarding-unreachable-index")

    runner.case("an unreachable index: the done page names the failed step, its error and the log", install_fails_and_says_so)


def run_wizard_again_after_failure(app, runner):
    """The data root of the failed install: a venv without the package and a workspace."""

    def auto_start_says_not_installed():
        # The program's standard error goes to the driver's log.
        def said():
            with open(app.driver_log.name, encoding="utf-8", errors="replace") as f:
                return [line for line in f if "[backend] auto-start failed:" in line]
        lines = wait_until(said, timeout=30, what="the auto-start's failure line")
        check("后端未安装" in lines[0] and "-m pip install brivok" in lines[0] and "立即退出" not in lines[0], lines[0])
        # The launch found the state the wizard wrote as it is.
        check(not os.path.exists(os.path.join(app.root, "state.json.backup-v0")), "the wizard's state.json was migrated")

    def install_again_runs_to_done():
        walk_to_cli(app)
        app.click("#ob-install")
        wait_until(lambda: page(app) == "ob-done", timeout=420, interval=1, what="the install to finish")
        logs = sorted(glob.glob(os.path.join(app.root, "logs", "onboarding-*.log")))
        text = open(logs[-1], encoding="utf-8").read() if logs else "no log"
        check(app.execute("return document.querySelector('#ob-done').dataset.result;") == "ok",
              "a step failed: " + text[-3000:])
        # The venv was not taken for a ready backend: the package was installed into it.
        check("✓ 已自动安装后端环境" in text and "✓ 使用 venv 后端" not in text, text[-3000:])
        check(glob.glob(os.path.join(app.root, "venv", "lib", "python3.*", "site-packages", "brivok")), "package installed")

    def backend_runs_with_its_version():
        app.click("#ob-enter")
        wait_until(lambda: app.execute("return !document.querySelector('.ob-screen') && !!document.querySelector('.shell');"),
                   what="the application shell")
        app.wait_backend()
        wait_until(lambda: "1.26.8" in (app.text(".content") or ""), timeout=30, what="the package version on the status panel")
        got = app.invoke("brivok_service_status", {"workspaceId": "default"})
        check(got["ok"] and got["value"]["running"], f"service running: {got}")
        snapshot(app, "onboarding-after-failed-install")

    runner.case("the launch's auto-start says the backend is not installed", auto_start_says_not_installed)
    runner.case("the wizard again after a failed install installs the package", install_again_runs_to_done)
    runner.case("then the backend runs and the status panel shows its version", backend_runs_with_its_version)


if __name__ == "__main__":
    sys.exit(main())
