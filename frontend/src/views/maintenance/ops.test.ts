import { describe, expect, it } from "vitest";
import {
  CLI_INITIAL,
  backupSizeText,
  boxesFromStatus,
  cliLineColour,
  downloadsPath,
  exportDiagnostic,
  freeSpaceText,
  loadBackupHistory,
  loadSystemInfo,
  openFolder,
  readCliStatus,
  registerCli,
  resetConfirmEnabled,
  restoreBackup,
  restoreDefaultRoot,
  runBackup,
  runFactoryReset,
  runPreflight,
  startMigration,
  unregisterCli,
  workspacePaths,
  type MaintDeps,
  type MigratePreflight,
} from "./ops";

type Answer = unknown | { reject: string };

/** Program commands answered from a table; records every call, toast, confirmation and dialog. */
function fake(answers: Record<string, Answer | Answer[]> = {}, o: { confirm?: boolean; folder?: string | null; file?: string | null; save?: string | null; http?: Record<string, unknown> } = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const log: string[] = [];
  const saveDefaults: Array<string | undefined> = [];
  const deps: MaintDeps = {
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      let a = answers[name];
      if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
      if (a === undefined) throw `command ${name} not in table`;
      if (a && typeof a === "object" && "reject" in (a as object)) throw (a as { reject: string }).reject;
      return a as T;
    },
    getJson: async (url, ms) => {
      log.push(`GET ${url} ${ms}`);
      const path = new URL(url).pathname;
      if (!o.http || !(path in o.http)) throw new Error("HTTP 500: down");
      return o.http[path];
    },
    confirm: async (m) => {
      log.push(`confirm:${m}`);
      return o.confirm ?? true;
    },
    pickFolder: async () => {
      log.push("pickFolder");
      return o.folder ?? null;
    },
    pickFile: async (f) => {
      log.push(`pickFile:${JSON.stringify(f)}`);
      return o.file ?? null;
    },
    saveFile: async (d, f) => {
      saveDefaults.push(d);
      log.push(`save:${JSON.stringify(f)}`);
      return o.save ?? null;
    },
    loading: (t) => {
      log.push(`loading:${t}`);
      return "L";
    },
    success: (t, r) => log.push(`success:${t}${r ? ` [${r}]` : ""}`),
    error: (t, r) => log.push(`error:${t}${r ? ` [${r}]` : ""}`),
    now: () => 1_700_000_000_123,
  };
  return { deps, calls, log, saveDefaults, names: () => calls.map((c) => c[0]) };
}

const BASE = "http://127.0.0.1:18901";

describe("numbers shown", () => {
  it("free space switches to GB at 1024 MB; sizes to one decimal", () => {
    const cases: Array<[number, string]> = [
      [2048, "2.0 GB"],
      [1024, "1.0 GB"],
      [1023.6, "1024 MB"],
      [512, "512 MB"],
      [0, "0 MB"],
    ];
    for (const [mb, want] of cases) expect(freeSpaceText(mb), String(mb)).toBe(want);
    expect(backupSizeText(1572864)).toBe("1.5 MB");
    expect(backupSizeText(0)).toBe("0.0 MB");
  });

  it("the save dialog starts in Downloads joined with the home's own separator", () => {
    expect(downloadsPath("/home/u", "a.zip")).toBe("/home/u/Downloads/a.zip");
    expect(downloadsPath("/home/u/", "a.zip")).toBe("/home/u/Downloads/a.zip");
    expect(downloadsPath("C:\\Users\\u", "a.zip")).toBe("C:\\Users\\u\\Downloads\\a.zip");
    expect(downloadsPath("", "a.zip")).toBeUndefined();
  });

  it("workspace paths fall back to the workspace default under the root", () => {
    expect(workspacePaths([{ id: "w1", path: "/r/workspaces/w1" }], "w1", "/r")).toEqual({
      workspace: "/r/workspaces/w1",
      logs: "/r/workspaces/w1/logs",
      identity: "/r/workspaces/w1/identity",
    });
    expect(workspacePaths([], null, "/r").workspace).toBe("/r/workspaces/default");
  });
});

describe("data root", () => {
  const pf = (over: Partial<MigratePreflight> = {}): MigratePreflight => ({
    sourcePath: "/home/u/.brivok",
    sourceSizeMb: 12.34,
    targetPath: "/mnt/d/brivok",
    targetFreeMb: 2048,
    entries: [],
    canMigrate: true,
    reason: "可以迁移",
    ...over,
  });

  it("preflight: an empty target is an error without a call; the target is trimmed; a failure is shown", async () => {
    let f = fake();
    expect(await runPreflight(f.deps, "   ")).toBeNull();
    expect(f.calls).toEqual([]);
    expect(f.log).toEqual(["error:输入目标路径或点击浏览选择"]);

    f = fake({ preflight_migrate_root: pf() });
    expect(await runPreflight(f.deps, "  /mnt/d/brivok ")).toEqual(pf());
    expect(f.calls).toEqual([["preflight_migrate_root", { targetPath: "/mnt/d/brivok" }]]);

    f = fake({ preflight_migrate_root: { reject: "目标路径必须是绝对路径" } });
    expect(await runPreflight(f.deps, "rel")).toBeNull();
    expect(f.log).toEqual(["error:目标路径必须是绝对路径"]);
  });

  it("migration: refused verdict calls nothing, confirmation first, failure says the configuration is unchanged", async () => {
    let f = fake({ set_custom_root_dir: { defaultRoot: "/h/.brivok", currentRoot: "/mnt/d/brivok", customRoot: "/mnt/d/brivok" } });
    expect(await startMigration(f.deps, pf({ canMigrate: false, reason: "目标磁盘空间不足（需要 200 MB，可用 10 MB）" }), "/mnt/d/brivok")).toBeNull();
    expect(f.calls).toEqual([]);
    expect(f.log).toEqual([]);

    f = fake({ set_custom_root_dir: { reject: "x" } }, { confirm: false });
    expect(await startMigration(f.deps, pf(), "/mnt/d/brivok")).toBeNull();
    expect(f.calls).toEqual([]);

    f = fake({ set_custom_root_dir: { defaultRoot: "/h/.brivok", currentRoot: "/mnt/d/brivok", customRoot: "/mnt/d/brivok" } });
    const r = await startMigration(f.deps, pf(), " /mnt/d/brivok ");
    expect(r?.currentRoot).toBe("/mnt/d/brivok");
    expect(f.calls).toEqual([["set_custom_root_dir", { path: "/mnt/d/brivok", migrate: true }]]);
    expect(f.log).toEqual([
      "confirm:确认将数据从\n/home/u/.brivok\n迁移到\n/mnt/d/brivok\n？\n\n迁移完成后原路径数据将被自动清理。迁移过程中请勿关闭应用。",
      "loading:正在迁移...",
      "success:迁移完成！数据目录已切换到新路径，原路径数据已清理。 [L]",
    ]);

    f = fake({ set_custom_root_dir: { reject: "复制失败: disk full" } });
    expect(await startMigration(f.deps, pf(), "/mnt/d/brivok")).toBeNull();
    expect(f.log.at(-1)).toBe("error:迁移失败：复制失败: disk full\n配置未更改，数据安全。 [L]");
  });

  it("back to the default root passes null and names the new root", async () => {
    const f = fake({ set_custom_root_dir: { defaultRoot: "/h/.brivok", currentRoot: "/h/.brivok", customRoot: null } });
    expect((await restoreDefaultRoot(f.deps))?.customRoot).toBeNull();
    expect(f.calls).toEqual([["set_custom_root_dir", { path: null, migrate: true }]]);
    expect(f.log[0]).toBe("confirm:确认恢复为默认路径？数据将从当前自定义路径迁移回默认路径，迁移完成后原路径数据将被自动清理。");
    expect(f.log.at(-1)).toBe("success:已恢复默认路径：/h/.brivok [L]");
  });

  it("a move that left items in the old root names them", async () => {
    const kept = ["workspaces: 1 个条目无法复制（/h/.brivok/workspaces/w/pipe: FIFO），原目录完整保留为 /h/.brivok/workspaces.brivok-kept-1"];
    let f = fake({ set_custom_root_dir: { defaultRoot: "/h/.brivok", currentRoot: "/mnt/d/brivok", customRoot: "/mnt/d/brivok", kept } });
    await startMigration(f.deps, pf(), "/mnt/d/brivok");
    expect(f.log.at(-1)).toBe(`success:迁移完成！数据目录已切换到新路径，原路径数据已清理。\n以下数据未完整迁移，已保留在原位置：\n${kept[0]} [L]`);
    f = fake({ set_custom_root_dir: { defaultRoot: "/h/.brivok", currentRoot: "/h/.brivok", customRoot: null, kept } });
    await restoreDefaultRoot(f.deps);
    expect(f.log.at(-1)).toBe(`success:已恢复默认路径：/h/.brivok\n以下数据未完整迁移，已保留在原位置：\n${kept[0]} [L]`);
  });
});

describe("backups", () => {
  it("manual backup: arguments from the draft with their defaults; an empty path asks and keeps the choice", async () => {
    const cases: Array<{ draft: Record<string, string>; folder?: string | null; want: Record<string, unknown> | null; kept?: string }> = [
      { draft: { BACKUP_PATH: "/b" }, want: { workspaceId: "w", outputDir: "/b", includeUserdata: true, includeMedia: false, apiPort: 18901 } },
      {
        draft: { BACKUP_PATH: "/b", BACKUP_INCLUDE_USERDATA: "false", BACKUP_INCLUDE_MEDIA: "true" },
        want: { workspaceId: "w", outputDir: "/b", includeUserdata: false, includeMedia: true, apiPort: 18901 },
      },
      { draft: { BACKUP_INCLUDE_USERDATA: "True" }, folder: "/picked", kept: "/picked",
        want: { workspaceId: "w", outputDir: "/picked", includeUserdata: false, includeMedia: false, apiPort: 18901 } },
      { draft: {}, folder: null, want: null },
    ];
    for (const c of cases) {
      const f = fake({ export_workspace_backup: { filename: "/b/brivok-backup-1.zip" } }, { folder: c.folder });
      const kept: Record<string, string> = {};
      const ok = await runBackup(f.deps, { workspaceId: "w", draft: c.draft, setDraftKey: (k, v) => (kept[k] = v) });
      expect(ok).toBe(c.want !== null);
      expect(f.calls).toEqual(c.want ? [["export_workspace_backup", c.want]] : []);
      expect(kept.BACKUP_PATH).toBe(c.kept);
      if (c.want) expect(f.log.at(-1)).toBe("success:备份完成：/b/brivok-backup-1.zip [L]");
    }
  });

  it("the backup answer's path is used when there is no filename; a failure shows its text", async () => {
    let f = fake({ export_workspace_backup: { path: "/b/x.zip" } });
    await runBackup(f.deps, { workspaceId: "w", draft: { BACKUP_PATH: "/b" }, setDraftKey: () => {} });
    expect(f.log.at(-1)).toBe("success:备份完成：/b/x.zip [L]");
    f = fake({ export_workspace_backup: { reject: "create output dir failed: denied" } });
    expect(await runBackup(f.deps, { workspaceId: "w", draft: { BACKUP_PATH: "/b" }, setDraftKey: () => {} })).toBe(false);
    expect(f.log.at(-1)).toBe("error:create output dir failed: denied [L]");
  });

  it("restore: file picker, then confirmation, then the import", async () => {
    let f = fake({ import_workspace_backup: { restored_count: 7 } }, { file: "/b/x.zip", confirm: false });
    expect(await restoreBackup(f.deps, "w")).toBe(false);
    expect(f.calls).toEqual([]);
    expect(f.log).toEqual(['pickFile:[{"name":"Backup","extensions":["zip"]}]', "confirm:导入备份将覆盖当前工作区数据，确定继续？"]);

    f = fake({ import_workspace_backup: { restored_count: 7 } }, { file: null });
    expect(await restoreBackup(f.deps, "w")).toBe(false);
    expect(f.log.some((l) => l.startsWith("confirm"))).toBe(false);

    const answers: Array<[unknown, string]> = [
      [{ restored_count: 7 }, "success:已恢复 7 个文件，建议重启服务以加载新数据 [L]"],
      [{}, "success:已恢复 0 个文件，建议重启服务以加载新数据 [L]"],
      [{ reject: "Backup file not found" }, "error:Backup file not found [L]"],
    ];
    for (const [a, want] of answers) {
      f = fake({ import_workspace_backup: a }, { file: "/b/x.zip" });
      await restoreBackup(f.deps, "w");
      expect(f.calls).toEqual([["import_workspace_backup", { workspaceId: "w", zipPath: "/b/x.zip", apiPort: 18901 }]]);
      expect(f.log.at(-1)).toBe(want);
    }
  });

  it("history only from a reachable backend; a failed read is an error, never an empty list", async () => {
    let f = fake({}, { http: { "/api/workspace/backups": { backups: [{ filename: "a.zip", size_bytes: 1048576 }, null] } } });
    expect(await loadBackupHistory(f.deps, true, BASE)).toEqual([{ filename: "a.zip", size_bytes: 1048576 }]);
    expect(f.log).toEqual([`GET ${BASE}/api/workspace/backups 5000`]);
    expect(await loadBackupHistory(f.deps, false, BASE)).toEqual([]);
    f = fake();
    await expect(loadBackupHistory(f.deps, true, BASE)).rejects.toThrow("HTTP 500: down");
  });
});

describe("system information and diagnostics", () => {
  it("the button needs a reachable backend and labels the values", async () => {
    let f = fake({}, { http: { "/api/system-info": { os: "Linux-6.1", brivok_version: "1.26.8", python: "3.11" } } });
    expect(await loadSystemInfo(f.deps, true, BASE)).toEqual([["操作系统", "Linux-6.1"], ["后端版本", "1.26.8"]]);
    expect(f.log).toEqual([`GET ${BASE}/api/system-info 8000`]);
    f = fake();
    expect(await loadSystemInfo(f.deps, false, BASE)).toBeNull();
    expect(f.log).toEqual(["error:需要后端服务运行中"]);
  });

  it("bundle: cancelled dialog ends silently; stopped service passes null; running passes the info pretty-printed", async () => {
    let f = fake({ export_diagnostic_bundle: "/x.zip" }, { save: null });
    expect(await exportDiagnostic(f.deps, { workspaceId: "w", homeDir: "/home/u", reachable: true, base: BASE })).toBeNull();
    expect(f.calls).toEqual([]);
    expect(f.saveDefaults).toEqual(["/home/u/Downloads/brivok-diagnostic-1700000000.zip"]);
    expect(f.log).toEqual(['save:[{"name":"ZIP Archive","extensions":["zip"]}]']);

    const info = { os: "Linux", brivok_version: "1.0" };
    const cases: Array<[boolean, Record<string, unknown> | undefined, string | null]> = [
      [false, { "/api/system-info": info }, null],
      [true, { "/api/system-info": info }, JSON.stringify(info, null, 2)],
      [true, undefined, null],
    ];
    for (const [reachable, http, want] of cases) {
      f = fake({ export_diagnostic_bundle: "/d/out.zip", show_item_in_folder: null }, { save: "/d/out.zip", http });
      expect(await exportDiagnostic(f.deps, { workspaceId: "w", reachable, base: BASE })).toBe("/d/out.zip");
      expect(f.calls).toEqual([
        ["export_diagnostic_bundle", { workspaceId: "w", systemInfoJson: want, destPath: "/d/out.zip" }],
        ["show_item_in_folder", { path: "/d/out.zip" }],
      ]);
      expect(f.log.at(-1)).toBe("success:诊断包已导出至：/d/out.zip [L]");
    }

    f = fake({ export_diagnostic_bundle: { reject: "Cannot determine Downloads directory" } }, { save: "/d/out.zip" });
    expect(await exportDiagnostic(f.deps, { workspaceId: "w", reachable: false, base: BASE })).toBeNull();
    expect(f.log.at(-1)).toBe("error:Cannot determine Downloads directory [L]");
  });

  it("opening a folder falls back to opening it, then to the workspace folder", async () => {
    const cases: Array<{ show: Answer; open: Answer | Answer[]; path: string; calls: Array<[string, string]>; err?: string }> = [
      { show: null, open: null, path: "/w/logs", calls: [["show_item_in_folder", "/w/logs"]] },
      { show: { reject: "s" }, open: null, path: "/w/logs", calls: [["show_item_in_folder", "/w/logs"], ["open_file_with_default", "/w/logs"]] },
      {
        show: { reject: "s" }, open: [{ reject: "File does not exist: /w/logs" }, null], path: "/w/logs",
        calls: [["show_item_in_folder", "/w/logs"], ["open_file_with_default", "/w/logs"], ["open_file_with_default", "/w"]],
      },
      {
        show: { reject: "s" }, open: { reject: "Failed to open file: x" }, path: "/w",
        calls: [["show_item_in_folder", "/w"], ["open_file_with_default", "/w"]], err: "error:Failed to open file: x",
      },
    ];
    for (const c of cases) {
      const f = fake({ show_item_in_folder: c.show, open_file_with_default: c.open });
      await openFolder(f.deps, c.path, "/w");
      expect(f.calls.map(([n, a]) => [n, a?.path])).toEqual(c.calls);
      expect(f.log).toEqual(c.err ? [c.err] : []);
    }
  });
});

describe("factory reset", () => {
  it("the confirm button needs exactly RESET", () => {
    for (const [typed, ok] of [["RESET", true], ["reset", false], ["RESET ", false], [" RESET", false], ["", false]] as const)
      expect(resetConfirmEnabled(typed), JSON.stringify(typed)).toBe(ok);
  });

  it("success shows the answer, clears storage and starts over after 1500 ms; failure does neither", async () => {
    const steps: string[] = [];
    const after = {
      clearStorage: () => {
        steps.push("clear");
        throw new Error("storage unavailable");
      },
      delay: async (ms: number) => void steps.push(`wait ${ms}`),
      startOver: () => steps.push("onboarding"),
    };
    let f = fake({ factory_reset: "已清理: workspaces, venv" });
    expect(await runFactoryReset(f.deps, after)).toBe(true);
    expect(f.log).toEqual(["loading:正在重置系统...", "success:已清理: workspaces, venv [L]"]);
    expect(steps).toEqual(["clear", "wait 1500", "onboarding"]);

    steps.length = 0;
    f = fake({ factory_reset: { reject: "部分重置失败: venv: busy" } });
    expect(await runFactoryReset(f.deps, after)).toBe(false);
    expect(f.log.at(-1)).toBe("error:部分重置失败: venv: busy [L]");
    expect(steps).toEqual([]);
  });
});

describe("CLI card", () => {
  it("boxes follow the status; the line colour follows its mark", () => {
    expect(CLI_INITIAL).toEqual({ brivok: true, bv: true, path: true });
    expect(boxesFromStatus({ registeredCommands: ["bv"], inPath: false, binDir: "/b" })).toEqual({ brivok: false, bv: true, path: false });
    expect(boxesFromStatus({ registeredCommands: ["brivok", "bv"], inPath: true, binDir: "/b" })).toEqual({ brivok: true, bv: true, path: true });
    expect([cliLineColour("✓ ok"), cliLineColour("✗ no"), cliLineColour("请至少选择一个命令名称")]).toEqual(["ok", "fail", "warn"]);
  });

  it("register passes the ticked names in order and the PATH box; nothing ticked calls nothing", async () => {
    const cases: Array<[{ brivok: boolean; bv: boolean; path: boolean }, Answer, unknown, string]> = [
      [{ brivok: false, bv: false, path: true }, "x", null, "请至少选择一个命令名称"],
      [{ brivok: true, bv: true, path: true }, "CLI 命令已注册: brivok, bv (已添加到 PATH)", { commands: ["brivok", "bv"], addToPath: true },
        "✓ CLI 命令已注册: brivok, bv (已添加到 PATH)"],
      [{ brivok: false, bv: true, path: false }, "CLI 命令已注册: bv", { commands: ["bv"], addToPath: false }, "✓ CLI 命令已注册: bv"],
      [{ brivok: true, bv: false, path: false }, { reject: "write shim failed: denied" }, { commands: ["brivok"], addToPath: false },
        "✗ 注册失败: write shim failed: denied"],
    ];
    for (const [boxes, answer, args, line] of cases) {
      const f = fake({ register_cli: answer });
      const r = await registerCli(f.deps, boxes);
      expect(r.line).toBe(line);
      expect(f.calls).toEqual(args ? [["register_cli", args]] : []);
    }
  });

  it("unregister and status failures become the result line", async () => {
    expect(await unregisterCli(fake({ unregister_cli: "CLI 命令已注销" }).deps)).toBe("✓ CLI 命令已注销");
    expect(await unregisterCli(fake({ unregister_cli: { reject: "未找到 CLI 配置" } }).deps)).toBe("✗ 注销失败: 未找到 CLI 配置");
    expect(await readCliStatus(fake({ get_cli_status: { reject: "boom" } }).deps)).toEqual({ status: null, line: "查询 CLI 状态失败: boom" });
  });
});
