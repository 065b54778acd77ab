"""Paths from the page in the real window: a path holding a NUL (or another
control character) is refused as an argument before any check or system
call, by the file-system plugin after a pick in the save dialog, by the
dialog itself, by the program's commands and by the asset protocol; real
paths (Unicode, spaces) keep working."""
import os
import sys

from harness import Program, Runner, check, parse_args, press_in_dialog, wait_until

NUL = "\u0000"
DOOR = ", expected a path without NUL or other control characters"

PNG_1X1 = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201e2a4a96d0000000049454e44ae426082")


def refused(r, command, key):
    """The answer is the argument door's refusal for `key` of `command`."""
    prefix = f"invalid args `{key}` for command `{command}`: invalid value: string "
    check(not r["ok"] and isinstance(r["value"], str) and r["value"].startswith(prefix) and r["value"].endswith(DOOR),
          f"{command} {key}: {r}")


def main():
    opts = parse_args()
    runner = Runner()
    with Program(opts, workspace=True) as app:
        home = app.home
        picked = os.path.join(home, "导出 exports", "报告 1.txt")
        os.makedirs(os.path.dirname(picked))
        autostart = os.path.join(home, ".config", "autostart")
        os.makedirs(autostart)
        decoy = os.path.join(autostart, "evil.desktop")
        # "<decoy>\0/../../…/<picked>" normalises to the picked file; the system sees "<decoy>".
        trick = decoy + NUL + "/.." * decoy.count("/") + picked

        def pick_in_save_dialog():
            app.execute("""
              window.__e2eSave = null;
              window.__BRIVOK__.invoke('dialog:save', {title: 'E2E Paths', defaultPath: arguments[0], filters: []})
                .then((v) => { window.__e2eSave = {ok: true, v}; }, (e) => { window.__e2eSave = {ok: false, v: e}; });
            """, picked)
            press_in_dialog("E2E Paths", ["Return"])
            got = wait_until(lambda: app.execute("return window.__e2eSave;"), timeout=15, what="the save dialog's answer")
            check(got == {"ok": True, "v": picked}, f"save dialog answered {got}")

        def nul_trick_refused_after_a_pick():
            pick_in_save_dialog()
            for command in ("fs:write_text_file", "fs:write_file", "fs:exists"):
                r = app.invoke(command, {"path": trick, "contents": "W0Rlc2t0b3AgRW50cnld"})
                refused(r, command, "path")
            check(not os.path.exists(decoy), "the decoy file was created")
            check(os.listdir(autostart) == [], f"autostart holds {os.listdir(autostart)}")
            # The picked file itself is still written.
            r = app.invoke("fs:write_text_file", {"path": picked, "contents": "导出 ok"})
            check(r == {"ok": True, "value": None}, f"write of the picked file: {r}")
            with open(picked, encoding="utf-8") as f:
                check(f.read() == "导出 ok", "picked file content")
            r = app.invoke("fs:exists", {"path": picked})
            check(r == {"ok": True, "value": True}, f"exists of the picked file: {r}")

        def save_dialog_default_path_refused():
            r = app.invoke("dialog:save", {"title": "E2E Never", "defaultPath": decoy + NUL + ".txt", "filters": []})
            refused(r, "dialog:save", "defaultPath")

        def commands_refuse_paths_with_controls():
            root = app.root
            cases = [
                ("open_file_with_default", {"path": "/etc/hostname" + NUL + "x"}, "path"),
                ("show_item_in_folder", {"path": "/etc/hostname" + NUL + "x"}, "path"),
                ("read_file_base64", {"path": "/etc/hostname" + NUL + ".png"}, "path"),
                ("create_venv", {"pythonCommand": [], "venvDir": os.path.join(root, "nulvenv") + NUL + "/x"}, "venvDir"),
                ("workspace_write_file",
                 {"workspaceId": "default", "relativePath": "data/a\nb.txt", "content": "x"}, "relativePath"),
                ("export_env_backup", {"workspaceId": "default", "destPath": decoy + NUL + "/x"}, "destPath"),
            ]
            for command, args, key in cases:
                refused(app.invoke(command, args), command, key)
            check(not os.path.exists(os.path.join(root, "nulvenv")), "create_venv made the folder before the NUL")
            check(not os.path.exists(os.path.join(app.workspace_dir(), "data", "a")), "a file was written")
            check(not os.path.exists(decoy), "the decoy file was created")

        def asset_protocol_refuses_encoded_nul():
            pic = os.path.join(home, "图片 a", "b.png")
            os.makedirs(os.path.dirname(pic))
            with open(pic, "wb") as f:
                f.write(PNG_1X1)
            got = app.execute_async("""
              const [path, done] = arguments;
              const load = (src) => new Promise((res) => {
                const img = new Image();
                img.onload = () => res('loaded ' + img.naturalWidth);
                img.onerror = () => res('error');
                img.src = src;
              });
              const base = 'asset://localhost' + encodeURI(path);
              Promise.all([load(base), load(base + '%00.png'), load(base + '%0A')]).then(done);
            """, pic)
            check(got == ["loaded 1", "error", "error"], f"asset loads: {got}")

        def asset_protocol_serves_regular_files_only():
            base = os.path.join(home, "asset-kinds")
            os.makedirs(base)
            fifo = os.path.join(base, "fifo.png")
            os.mkfifo(fifo)
            os.symlink(fifo, os.path.join(base, "to-fifo.png"))
            os.makedirs(os.path.join(base, "folder.png"))
            pic = os.path.join(base, "real.png")
            with open(pic, "wb") as f:
                f.write(PNG_1X1)
            paths = [fifo, "/dev/zero", os.path.join(base, "folder.png"), os.path.join(base, "to-fifo.png"), pic]
            # A FIFO nobody writes to or an endless device must fail at once,
            # not hold the window: the loads end and a command still answers.
            got = app.execute_async("""
              const [paths, done] = arguments;
              const load = (src) => new Promise((res) => {
                const img = new Image();
                img.onload = () => res('loaded ' + img.naturalWidth);
                img.onerror = () => res('error');
                img.src = src;
              });
              Promise.all(paths.map((p) => load('asset://localhost' + encodeURI(p)))).then(done);
            """, paths)
            check(got == ["error", "error", "error", "error", "loaded 1"], f"asset loads: {got}")
            answer = app.invoke("get_platform_info", {})
            check(answer["ok"], f"the window stopped answering: {answer}")

        runner.case("after a save-dialog pick, a path with NUL is refused and the picked file is written",
                    nul_trick_refused_after_a_pick)
        runner.case("the save dialog refuses a default path with NUL", save_dialog_default_path_refused)
        runner.case("commands refuse paths with NUL or control characters", commands_refuse_paths_with_controls)
        runner.case("the asset protocol refuses an encoded NUL", asset_protocol_refuses_encoded_nul)
        runner.case("the asset protocol serves regular files only and never holds the window",
                    asset_protocol_serves_regular_files_only)
    return runner.finish("suite_paths")


if __name__ == "__main__":
    sys.exit(main())
