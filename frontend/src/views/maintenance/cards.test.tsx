// @vitest-environment happy-dom
import { act } from "react";
import { mount } from "../../ui/testMount";
import { describe, expect, it } from "vitest";
import { setLanguage, t } from "../../i18n";
import { closeConfirm } from "../../platform/notify";
import { CliCard } from "./CliCard";
import { MaintenanceCards, ResetDialog, pageDeps } from "./Maintenance";
import type { MaintDeps } from "./ops";
import { startServer } from "../../service/testServer";
import { untilRendered } from "../../service/testWait";
import { get } from "node:http";
import { changeConnection, resetConnectionForTests } from "../../service/backend/connection";

/** A GET through Node's own HTTP client (the page's fetch here is the test DOM's). */
function fetchNode(url: string): Promise<{ ok: boolean; status: number; json(): unknown }> {
  return new Promise((resolve, reject) => {
    get(url, (res) => {
      let body = "";
      res.on("data", (c: Buffer) => (body += c));
      res.on("end", () => resolve({ ok: (res.statusCode ?? 0) < 400, status: res.statusCode ?? 0, json: () => JSON.parse(body) }));
    }).on("error", reject);
  });
}

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
setLanguage("zh");

function deps(answers: Record<string, unknown>, calls: string[]): MaintDeps {
  return {
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push(`${name} ${JSON.stringify(args ?? {})}`);
      if (!(name in answers)) throw `no ${name}`;
      return answers[name] as T;
    },
    getJson: async () => Promise.reject(new Error("down")),
    confirm: async () => true,
    pickFolder: async () => null,
    pickFile: async () => null,
    saveFile: async () => null,
    loading: () => "L",
    success: () => {},
    error: (t) => calls.push(`error ${t}`),
    now: () => 0,
  };
}


/** The cards with a backup folder set, on the backend at `base`, read over Node's HTTP client. */
function cardsOn(base: string, d: MaintDeps) {
  d.getJson = async (url) => {
    const r = await fetchNode(url);
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    return r.json();
  };
  return mount(
    <MaintenanceCards deps={d} workspaces={[]} currentWorkspaceId="w" serviceRunning shouldUseHttpApi httpApiBase={base}
      desktopVersion="1.0" envDraft={{ BACKUP_PATH: "/backups" }} setEnvDraftKey={() => {}} refreshAll={async () => {}}
      restartService={async () => {}} startOver={() => {}} />,
  );
}

const button = (host: HTMLElement, text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text)!;

async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("maintenance cards", () => {
  it("the reset confirm button is enabled by exactly RESET", async () => {
    await mount(<ResetDialog onCancel={() => {}} onConfirm={() => {}} />);
    const host = document.querySelector<HTMLElement>("#reset-dialog")!; // dialogs render into the document body
    const input = host.querySelector("input")!;
    for (const [typed, enabled] of [["reset", false], ["RESET ", false], ["RESET", true]] as const) {
      await type(input, typed);
      expect(button(host, "确认重置").disabled, typed).toBe(!enabled);
    }
  });

  it("CLI card: status ticks the boxes; unticking both and registering calls nothing", async () => {
    const calls: string[] = [];
    const d = deps({ get_cli_status: { registeredCommands: ["bv"], inPath: true, binDir: "/opt/brivok/bin" } }, calls);
    const host = await mount(<CliCard deps={d} />);
    const boxes = [...host.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
    expect(boxes.map((b) => b.checked)).toEqual([false, true, true]);
    expect(host.textContent).toContain("已在 PATH 中");
    expect(host.textContent).toContain("目录: /opt/brivok/bin");
    await act(async () => boxes[1].click());
    await act(async () => button(host, "更新注册").click());
    expect(host.querySelector(".maint-cli-line")?.textContent).toBe("请至少选择一个命令名称");
    expect(calls).toEqual(['get_cli_status {}']);
  });

  it("a refused preflight shows its reason in the error colour and keeps the move disabled", async () => {
    const calls: string[] = [];
    const d = deps(
      {
        get_root_dir_info: { defaultRoot: "/h/.brivok", currentRoot: "/h/.brivok", customRoot: null },
        preflight_migrate_root: {
          sourcePath: "/h/.brivok", sourceSizeMb: 300, targetPath: "/t", targetFreeMb: 512, canMigrate: false,
          entries: [{ name: "workspaces", sizeMb: 2.26, existsAtTarget: true, isDir: true }],
          reason: "目标磁盘空间不足（需要 430 MB，可用 512 MB）",
        },
      },
      calls,
    );
    const host = await mount(
      <MaintenanceCards deps={d} workspaces={[]} currentWorkspaceId="w" serviceRunning={false} shouldUseHttpApi={false}
        httpApiBase="" desktopVersion="1.0" envDraft={{}} setEnvDraftKey={() => {}} refreshAll={async () => {}}
        restartService={async () => {}} startOver={() => {}} />,
    );
    expect(host.textContent).toContain("/h/.brivok");
    await type(host.querySelector<HTMLInputElement>(".maint-card input")!, " /t ");
    await act(async () => button(host, "检查").click());
    const pf = host.querySelector("[data-testid=preflight]")!;
    expect(pf.textContent).toContain("300.0 MB");
    expect(pf.textContent).toContain("512 MB");
    expect(pf.textContent).toContain("workspaces (已存在) 2.3 MB");
    expect(pf.querySelector(".error-text")?.textContent).toBe("目标磁盘空间不足（需要 430 MB，可用 512 MB）");
    expect(button(host, "开始迁移").disabled).toBe(true);
    expect(calls).toContain('preflight_migrate_root {"targetPath":"/t"}');
    // Any change of the target clears the verdict.
    await type(host.querySelector<HTMLInputElement>(".maint-card input")!, "/t2");
    expect(host.querySelector("[data-testid=preflight]")).toBeNull();
  });

  it("the page's confirmation answers false on cancel and true on confirm", async () => {
    for (const ok of [false, true]) {
      const answer = pageDeps.confirm("确认恢复为默认路径？");
      closeConfirm(ok);
      expect(await answer).toBe(ok);
    }
  });
});

describe("results that stay shown", () => {
  it.each([
    ["a failed status read after registering keeps the result line", { reject: "status: permission denied" }, "✓ CLI 命令已注册: brivok, bv"],
    ["a fresh status after registering shows the registration", { registeredCommands: ["brivok", "bv"], inPath: true, binDir: "/b" }, "✓ CLI 命令已注册: brivok, bv"],
  ])("%s", async (_n, second, line) => {
    const statuses: unknown[] = [{ registeredCommands: ["brivok", "bv"], inPath: true, binDir: "/b" }, second];
    const d = deps({}, []);
    d.invoke = (async (name: string) => {
      if (name === "register_cli") return "CLI 命令已注册: brivok, bv";
      if (name !== "get_cli_status") throw `no ${name}`;
      const s = statuses.shift() as { reject?: string };
      if (s.reject) throw s.reject;
      return s;
    }) as MaintDeps["invoke"];
    const host = await mount(<CliCard deps={d} />);
    await act(async () => button(host, "更新注册").click());
    expect(host.querySelector(".maint-cli-line")?.textContent).toBe(line);
    expect(host.querySelector(".maint-cli-line")?.className).toContain("ok");
  });

  it("a backup reloads the backup history from the backend", async () => {
    const srv = await startServer({ "GET /api/workspace/backups": () => ({ json: { backups: [{ filename: "b1.zip", size_bytes: 1048576 }] } }) });
    try {
      const host = await cardsOn(srv.base, deps({ export_workspace_backup: { filename: "b2.zip" } }, []));
      srv.routes["GET /api/workspace/backups"] = () => ({ json: { backups: [{ filename: "b1.zip", size_bytes: 1048576 }, { filename: "b2.zip", size_bytes: 2097152 }] } });
      await act(async () => button(host, "立即备份").click());
      await untilRendered(() => host.querySelector("details")!.textContent!.includes("b2.zip"), "the new backup listed");
      expect(srv.hits.filter((h) => h.includes("backups"))).toEqual(["GET /api/workspace/backups"]);
      expect(host.querySelector("details")!.textContent).toContain("2.0 MB");
    } finally {
      await srv.close();
    }
  });

  it.each([
    ["a 500", 500],
    ["a 401", 401],
  ])("a backup history the server refuses (%s) says it could not be read, and the retry lists it", async (_n, status) => {
    const srv = await startServer({ "GET /api/workspace/backups": () => ({ status, json: { detail: "refused" } }) });
    try {
      const host = await cardsOn(srv.base, deps({}, []));
      const details = host.querySelector("details")!;
      await act(async () => {
        details.open = true;
        details.dispatchEvent(new Event("toggle"));
      });
      await untilRendered(() => !!details.querySelector("[data-read-failed]"), "the history's failed read");
      expect(details.textContent).not.toContain(t("maint.noHistory"));
      srv.routes["GET /api/workspace/backups"] = () => ({ json: { backups: [{ filename: "b1.zip", size_bytes: 1048576 }] } });
      await act(async () => details.querySelector<HTMLButtonElement>("[data-action=read-retry]")!.click());
      await untilRendered(() => details.textContent!.includes("b1.zip") && !details.querySelector("[data-read-failed]"), "the history listed");
    } finally {
      await srv.close();
    }
  });
});

describe("the local backend after a move", () => {
  // The move stops the local backend of the root before it copies; the page brings it back.
  it.each([
    ["a move that succeeded restarts the service", "local", "ok", [true, true], 1],
    ["a failed move that stopped the local backend restarts it", "local", "fail", [true, false], 1],
    ["a failed move that stopped nothing leaves the backend", "local", "fail", [true, true], 0],
    ["a failed move with the local backend down starts nothing", "local", "fail", [false, false], 0],
    ["a failed move while a remote is in use restarts nothing", "remote", "fail", [true, false], 0],
  ] as const)("%s", async (_n, kind, outcome, running, restarts) => {
    resetConnectionForTests();
    changeConnection(kind === "local" ? { kind: "local" } : { kind: "remote", address: "http://127.0.0.1:9" });
    const statuses = [...running];
    let moved = false;
    const calls: string[] = [];
    const d = deps({ get_root_dir_info: { defaultRoot: "/h/.brivok", currentRoot: "/h/.brivok", customRoot: null } }, calls);
    const answer = d.invoke;
    d.invoke = (async (name: string, args?: Record<string, unknown>) => {
      if (name === "preflight_migrate_root")
        return { sourcePath: "/h/.brivok", sourceSizeMb: 1, targetPath: "/t", targetFreeMb: 512, canMigrate: true, entries: [], reason: "可以迁移" };
      if (name === "brivok_service_status") return { running: statuses.shift() ?? false, pid: null, pidFile: "" };
      if (name === "set_custom_root_dir") {
        moved = true;
        if (outcome === "fail") throw "迁移期间数据目录仍在被写入";
        return { defaultRoot: "/h/.brivok", currentRoot: "/t", customRoot: "/t" };
      }
      return answer(name as Parameters<typeof answer>[0], args as never);
    }) as MaintDeps["invoke"];
    let restarted = 0;
    const host = await mount(
      <MaintenanceCards deps={d} workspaces={[]} currentWorkspaceId="w" serviceRunning shouldUseHttpApi={false}
        httpApiBase="" desktopVersion="1.0" envDraft={{}} setEnvDraftKey={() => {}} refreshAll={async () => {}}
        restartService={async () => void restarted++} startOver={() => {}} />,
    );
    await type(host.querySelector<HTMLInputElement>(".maint-card input")!, "/t");
    await act(async () => button(host, "检查").click());
    await act(async () => button(host, "开始迁移").click());
    expect(moved).toBe(true);
    // What follows the answer runs on answered promises only.
    for (let i = 0; i < 5; i++) await act(async () => {});
    expect(restarted).toBe(restarts);
    resetConnectionForTests();
  });
});
