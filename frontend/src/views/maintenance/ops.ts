// The maintenance operations of the advanced step and the CLI card: what each
// passes to the program, when it asks first and how it reports.
import type { Invoke } from "../../platform";
import { t } from "../../i18n";
import { formatBytes } from "../../ui/format";
import type { CliStatus, MigrateEntry, MigratePreflight, RootDirInfo } from "../../platform/commands";
export type { CliStatus, MigrateEntry, MigratePreflight, RootDirInfo };

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Everything the operations touch outside themselves. */
export interface MaintDeps {
  invoke: Invoke;
  /** GET of a backend URL answering its JSON; rejects on a failure or a non-OK answer. */
  getJson(url: string, timeoutMs: number): Promise<unknown>;
  /** Resolves true when the user confirms, false when the dialog closes otherwise. */
  confirm(message: string): Promise<boolean>;
  pickFolder(): Promise<string | null>;
  pickFile(filters: DialogFilter[]): Promise<string | null>;
  saveFile(defaultPath: string | undefined, filters: DialogFilter[]): Promise<string | null>;
  loading(text: string): string;
  success(text: string, replaces?: string): void;
  error(text: string, replaces?: string): void;
  now(): number;
}


export const RESET_WORD = "RESET";
export const BACKUP_API_PORT = 18901;

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message || e.name;
  if (e && typeof e === "object" && "message" in e && typeof (e as { message: unknown }).message === "string")
    return (e as { message: string }).message;
  return String(e);
}

// ---- numbers ----

const MIB = 1024 * 1024;

export const mb1 = (mb: number) => formatBytes(mb * MIB, { unit: "MB" });

/** Free space: GB to one decimal from 1024 MB up, else whole MB. */
export function freeSpaceText(mb: number): string {
  return mb >= 1024 ? formatBytes(mb * MIB, { unit: "GB" }) : formatBytes(mb * MIB, { unit: "MB", digits: 0 });
}

export function backupSizeText(bytes: number): string {
  return formatBytes(bytes, { unit: "MB" });
}

// ---- system information ----

export type InfoPair = [label: string, value: string];

/** The pairs of GET /api/system-info, each only when present. */
export function systemInfoPairs(info: unknown, labels: { os: string; backend: string }): InfoPair[] {
  const j = (info && typeof info === "object" ? info : {}) as Record<string, unknown>;
  const out: InfoPair[] = [];
  if (j.os !== undefined && j.os !== null && j.os !== "") out.push([labels.os, String(j.os)]);
  if (j.brivok_version !== undefined && j.brivok_version !== null && j.brivok_version !== "")
    out.push([labels.backend, String(j.brivok_version)]);
  return out;
}

/** The button's request; null after showing the error when the backend is not reachable or fails. */
export async function loadSystemInfo(deps: MaintDeps, reachable: boolean, base: string): Promise<InfoPair[] | null> {
  if (!reachable) {
    deps.error(t("maint.needService"));
    return null;
  }
  try {
    return systemInfoPairs(await deps.getJson(`${base}/api/system-info`, 8000), { os: t("maint.osLabel"), backend: t("maint.backendLabel") });
  } catch (e) {
    deps.error(errorText(e));
    return null;
  }
}

// ---- diagnostic bundle ----

/** `Downloads/<name>` under the home folder, joined with the home path's own separator. */
export function downloadsPath(homeDir: string | undefined, name: string): string | undefined {
  if (!homeDir) return undefined;
  const sep = homeDir.includes("\\") && !homeDir.includes("/") ? "\\" : "/";
  const home = homeDir.endsWith(sep) ? homeDir.slice(0, -1) : homeDir;
  return `${home}${sep}Downloads${sep}${name}`;
}

export async function exportDiagnostic(
  deps: MaintDeps,
  o: { workspaceId: string; homeDir?: string; reachable: boolean; base: string },
): Promise<string | null> {
  const name = `brivok-diagnostic-${Math.floor(deps.now() / 1000)}.zip`;
  let dest: string | null;
  try {
    dest = await deps.saveFile(downloadsPath(o.homeDir, name), [{ name: "ZIP Archive", extensions: ["zip"] }]);
  } catch (e) {
    deps.error(errorText(e));
    return null;
  }
  if (!dest) return null;
  const id = deps.loading(t("maint.packing"));
  let systemInfoJson: string | null = null;
  if (o.reachable) {
    try {
      systemInfoJson = JSON.stringify(await deps.getJson(`${o.base}/api/system-info`, 5000), null, 2);
    } catch {
      systemInfoJson = null;
    }
  }
  try {
    const path = await deps.invoke("export_diagnostic_bundle", { workspaceId: o.workspaceId, systemInfoJson, destPath: dest });
    deps.success(t("maint.bundleDone", { path }), id);
    deps.invoke("show_item_in_folder", { path }).catch(() => {});
    return path;
  } catch (e) {
    deps.error(errorText(e), id);
    return null;
  }
}

// ---- workspace paths ----

/** Opens a folder: selected in the file manager, else opened, else the workspace folder opened. */
export async function openFolder(deps: MaintDeps, path: string, workspaceDir: string): Promise<void> {
  try {
    await deps.invoke("show_item_in_folder", { path });
    return;
  } catch {
    /* next way */
  }
  try {
    await deps.invoke("open_file_with_default", { path });
    return;
  } catch (e) {
    if (path === workspaceDir) {
      deps.error(errorText(e));
      return;
    }
  }
  try {
    await deps.invoke("open_file_with_default", { path: workspaceDir });
  } catch (e) {
    deps.error(errorText(e));
  }
}

/** The workspace folder, its logs and identity folders (the workspace "default" when none is current). */
export function workspacePaths(
  workspaces: Array<{ id: string; path?: string }>,
  currentId: string | null,
  root: string,
): { workspace: string; logs: string; identity: string } {
  const id = currentId ?? "default";
  const sep = root.includes("\\") && !root.includes("/") ? "\\" : "/";
  const ws = workspaces.find((w) => w.id === id)?.path || (root ? `${root}${sep}workspaces${sep}${id}` : "");
  const s = ws.includes("\\") && !ws.includes("/") ? "\\" : "/";
  return { workspace: ws, logs: `${ws}${s}logs`, identity: `${ws}${s}identity` };
}

// ---- manual backup ----

export async function runBackup(
  deps: MaintDeps,
  o: { workspaceId: string; draft: Record<string, string>; setDraftKey: (k: string, v: string) => void },
): Promise<boolean> {
  let dir = (o.draft.BACKUP_PATH ?? "").trim();
  if (!dir) {
    const picked = await deps.pickFolder().catch(() => null);
    if (!picked) return false;
    dir = picked;
    o.setDraftKey("BACKUP_PATH", picked);
  }
  const id = deps.loading(t("maint.backingUp"));
  try {
    const r = await deps.invoke("export_workspace_backup", {
      workspaceId: o.workspaceId,
      outputDir: dir,
      includeUserdata: (o.draft.BACKUP_INCLUDE_USERDATA ?? "true") === "true",
      includeMedia: (o.draft.BACKUP_INCLUDE_MEDIA ?? "false") === "true",
      apiPort: BACKUP_API_PORT,
    });
    const path = (r && (r.filename ?? r.path)) ?? "";
    deps.success(t("maint.backupDone", { path: String(path) }), id);
    return true;
  } catch (e) {
    deps.error(errorText(e), id);
    return false;
  }
}

export async function restoreBackup(deps: MaintDeps, workspaceId: string): Promise<boolean> {
  const zipPath = await deps.pickFile([{ name: "Backup", extensions: ["zip"] }]).catch(() => null);
  if (!zipPath) return false;
  if (!(await deps.confirm(t("maint.importConfirm")))) return false;
  const id = deps.loading(t("maint.backingUp"));
  try {
    const r = await deps.invoke("import_workspace_backup", {
      workspaceId,
      zipPath,
      apiPort: BACKUP_API_PORT,
    });
    const count = typeof r?.restored_count === "number" ? r.restored_count : 0;
    deps.success(t("maint.restored", { count }), id);
    return true;
  } catch (e) {
    deps.error(errorText(e), id);
    return false;
  }
}

export interface BackupEntry {
  filename: string;
  size_bytes: number;
}

/** The backups the backend lists; a failed read rejects (it is no empty history). */
export async function loadBackupHistory(deps: MaintDeps, reachable: boolean, base: string): Promise<BackupEntry[]> {
  if (!reachable) return [];
  const j = (await deps.getJson(`${base}/api/workspace/backups`, 5000)) as { backups?: unknown };
  if (!Array.isArray(j?.backups)) return [];
  return j.backups
    .filter((b): b is Record<string, unknown> => !!b && typeof b === "object")
    .map((b) => ({ filename: String(b.filename ?? ""), size_bytes: Number(b.size_bytes ?? 0) || 0 }));
}

// ---- data root ----

export async function runPreflight(deps: MaintDeps, target: string): Promise<MigratePreflight | null> {
  const path = target.trim();
  if (!path) {
    deps.error(t("maint.noTarget"));
    return null;
  }
  try {
    return await deps.invoke("preflight_migrate_root", { targetPath: path });
  } catch (e) {
    deps.error(errorText(e));
    return null;
  }
}

/** What a move left in the old root, as a paragraph after the success text ("" when nothing). */
function keptText(info: RootDirInfo): string {
  return info.kept?.length ? "\n" + t("maint.keptNote", { items: info.kept.join("\n") }) : "";
}

/** Moves the data root after confirmation; answers the new root information on success. */
export async function startMigration(
  deps: MaintDeps,
  preflight: MigratePreflight,
  target: string,
): Promise<RootDirInfo | null> {
  if (!preflight.canMigrate) return null;
  const msg = t("maint.migrateConfirm", { from: preflight.sourcePath, to: preflight.targetPath });
  if (!(await deps.confirm(msg))) return null;
  const id = deps.loading(t("maint.migrating"));
  try {
    const info = await deps.invoke("set_custom_root_dir", { path: target.trim(), migrate: true });
    deps.success(t("maint.migrated") + keptText(info), id);
    return info;
  } catch (e) {
    deps.error(t("maint.migrateFailed", { error: errorText(e) }), id);
    return null;
  }
}

export async function restoreDefaultRoot(deps: MaintDeps): Promise<RootDirInfo | null> {
  if (!(await deps.confirm(t("maint.resetDefaultConfirm")))) return null;
  const id = deps.loading(t("maint.migrating"));
  try {
    const info = await deps.invoke("set_custom_root_dir", { path: null, migrate: true });
    deps.success(t("maint.resetDefaultDone", { path: info.currentRoot }) + keptText(info), id);
    return info;
  } catch (e) {
    deps.error(errorText(e), id);
    return null;
  }
}

// ---- factory reset ----

export const resetConfirmEnabled = (typed: string) => typed === RESET_WORD;

/** Runs the reset; on success clears the page storage and, after 1500 ms, starts over. */
export async function runFactoryReset(
  deps: MaintDeps,
  after: { clearStorage: () => void; startOver: () => void; delay: (ms: number) => Promise<void> },
): Promise<boolean> {
  const id = deps.loading(t("maint.resetting"));
  let answer: string;
  try {
    answer = await deps.invoke("factory_reset");
  } catch (e) {
    deps.error(errorText(e), id);
    return false;
  }
  deps.success(String(answer), id);
  try {
    after.clearStorage();
  } catch {
    /* storage unavailable */
  }
  await after.delay(1500);
  after.startOver();
  return true;
}

// ---- CLI card ----

export interface CliBoxes {
  brivok: boolean;
  bv: boolean;
  path: boolean;
}

export const CLI_INITIAL: CliBoxes = { brivok: true, bv: true, path: true };

export function boxesFromStatus(s: CliStatus): CliBoxes {
  const reg = Array.isArray(s.registeredCommands) ? s.registeredCommands : [];
  return { brivok: reg.includes("brivok"), bv: reg.includes("bv"), path: !!s.inPath };
}

export type CliLineColour = "ok" | "fail" | "warn";

export function cliLineColour(line: string): CliLineColour {
  return line.startsWith("✓") ? "ok" : line.startsWith("✗") ? "fail" : "warn";
}

/** Reads the status; a failure becomes the result line. */
export async function readCliStatus(deps: MaintDeps): Promise<{ status: CliStatus | null; line: string | null }> {
  try {
    return { status: await deps.invoke("get_cli_status"), line: null };
  } catch (e) {
    return { status: null, line: t("maint.cliStatusFailed", { error: errorText(e) }) };
  }
}

/** Registers the ticked names; answers the result line. */
export async function registerCli(deps: MaintDeps, boxes: CliBoxes): Promise<{ line: string; called: boolean }> {
  const commands = [boxes.brivok && "brivok", boxes.bv && "bv"].filter((x): x is string => !!x);
  if (commands.length === 0) return { line: t("maint.cliNone"), called: false };
  try {
    const answer = await deps.invoke("register_cli", { commands, addToPath: boxes.path });
    return { line: `✓ ${answer}`, called: true };
  } catch (e) {
    return { line: t("maint.cliRegisterFailed", { error: errorText(e) }), called: true };
  }
}

/**
 * A registration or removal, then a fresh status when the program was called. The result line is the
 * operation's: a failed status read after it leaves the status as it was and never replaces the line.
 */
export async function cliOpThenStatus(
  deps: MaintDeps,
  op: () => Promise<{ line: string; called: boolean }>,
): Promise<{ line: string; status: CliStatus | null }> {
  const r = await op();
  if (!r.called) return { line: r.line, status: null };
  return { line: r.line, status: (await readCliStatus(deps)).status };
}

export async function unregisterCli(deps: MaintDeps): Promise<string> {
  try {
    return `✓ ${await deps.invoke("unregister_cli")}`;
  } catch (e) {
    return t("maint.cliUnregisterFailed", { error: errorText(e) });
  }
}
