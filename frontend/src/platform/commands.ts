// The program's commands: name → argument object and answer. `invoke` takes only these names
// and these arguments, so a misspelt command or argument fails the type check.

/** The service commands' answer. */
export interface ServiceStatus {
  running: boolean;
  pid: number | null;
  pidFile: string;
  heartbeatPhase?: string;
  heartbeatStale?: boolean | null;
  heartbeatAgeSecs?: number | null;
}

export interface TextFileContent {
  path: string;
  content: string;
  truncated: boolean;
}

export interface ProcessInfo {
  pid: number;
  cmd: string;
}

export interface PlatformInfo {
  os: string;
  arch: string;
  homeDir: string;
  brivokRootDir: string;
  [k: string]: unknown;
}

export interface WorkspaceInfo {
  id: string;
  name: string;
  path?: string;
  isCurrent?: boolean;
}

export interface EnvEntry {
  key: string;
  value: string;
}

/** A per-call channel as it travels in an argument object. */
export interface ChannelArg {
  toJSON(): { __brivokChannel: number };
}

export interface RootDirInfo {
  defaultRoot: string;
  currentRoot: string;
  customRoot: string | null;
  /** After a move: items that stayed (in part) in the old root, and why. */
  kept?: string[];
}

export interface MigrateEntry {
  name: string;
  sizeMb: number;
  existsAtTarget: boolean;
  isDir: boolean;
}

export interface MigratePreflight {
  sourcePath: string;
  sourceSizeMb: number;
  targetPath: string;
  targetFreeMb: number;
  entries: MigrateEntry[];
  canMigrate: boolean;
  reason: string;
}

export interface CliStatus {
  registeredCommands: string[];
  inPath: boolean;
  binDir: string;
}

type None = Record<string, never>;
type Venv = { venvDir: string };
type WorkspaceArg = { workspaceId: string };
/** Bridge commands answer the bridge's JSON output as text. */
type BridgeText = string;

export interface Commands {
  // ---- application state ----
  is_first_run: [None, boolean];
  get_auto_update: [None, boolean];
  set_auto_update: [{ enabled: boolean }, void];
  get_auto_start_backend: [None, boolean];
  set_auto_start_backend: [{ enabled: boolean }, void];
  is_backend_auto_starting: [None, boolean];
  get_current_workspace_id: [None, string | null];
  get_platform_info: [None, PlatformInfo];
  get_root_dir_info: [None, RootDirInfo];
  set_custom_root_dir: [{ path: string | null; migrate: boolean }, RootDirInfo];
  preflight_migrate_root: [{ targetPath: string }, MigratePreflight];
  // ---- workspaces ----
  list_workspaces: [None, WorkspaceInfo[]];
  create_workspace: [{ id: string; name: string; setCurrent: boolean }, unknown];
  set_current_workspace: [{ id: string }, void];
  workspace_read_file: [WorkspaceArg & { relativePath: string }, string];
  workspace_write_file: [WorkspaceArg & { relativePath: string; content: string }, void];
  workspace_update_env: [WorkspaceArg & { entries: EnvEntry[] }, void];
  export_workspace_backup: [
    WorkspaceArg & { outputDir: string; includeUserdata: boolean; includeMedia: boolean; apiPort: number },
    { filename?: string; path?: string } | null,
  ];
  import_workspace_backup: [WorkspaceArg & { zipPath: string; apiPort: number }, { restored_count?: number } | null];
  // ---- logs and files ----
  append_frontend_log: [{ lines: string[] }, void];
  start_onboarding_log: [{ dateLabel: string }, string];
  append_onboarding_log: [{ logPath: string; line: string }, void];
  append_onboarding_log_lines: [{ logPath: string; lines: string[] }, void];
  save_log_export: [{ filename: string; content: string }, string];
  export_env_backup: [WorkspaceArg & { destPath?: string | null }, string];
  export_diagnostic_bundle: [WorkspaceArg & { systemInfoJson?: string | null; destPath?: string | null }, string];
  open_external_url: [{ url: string }, void];
  open_file_with_default: [{ path: string }, void];
  show_item_in_folder: [{ path: string }, void];
  read_file_base64: [{ path: string }, string];
  // ---- CLI, reset, environment ----
  register_cli: [{ commands: string[]; addToPath: boolean }, string];
  unregister_cli: [None, string];
  get_cli_status: [None, CliStatus];
  factory_reset: [None, string];
  cleanup_old_environment: [{ cleanVenv: boolean; cleanRuntime: boolean }, unknown];
  check_environment: [None, unknown];
  set_tray_backend_status: [{ status: "alive" | "degraded" | "dead" | "stopped" }, void];
  autostart_is_enabled: [None, boolean];
  autostart_set_enabled: [{ enabled: boolean }, void];
  // ---- backend service ----
  brivok_service_start: [Venv & WorkspaceArg, ServiceStatus];
  brivok_service_stop: [WorkspaceArg, ServiceStatus];
  brivok_service_status: [WorkspaceArg, ServiceStatus];
  brivok_service_log: [WorkspaceArg & { tailBytes?: number | null }, TextFileContent];
  brivok_check_pid_alive: [WorkspaceArg, boolean];
  brivok_list_processes: [None, ProcessInfo[]];
  brivok_stop_all_processes: [None, number[]];
  check_backend_availability: [Venv, unknown];
  // ---- Python ----
  detect_python: [None, unknown];
  check_python_for_pip: [None, string];
  diagnose_python_env: [Venv, unknown];
  export_python_diagnostic_report: [Venv, string];
  create_venv: [Venv & { pythonCommand: string[] }, string];
  install_bundled_python: [{ pythonSeries?: string | null; logPath?: string | null }, unknown];
  pip_install: [Venv & { packageSpec: string; indexUrl?: string | null }, string];
  pip_uninstall: [Venv & { packageName: string }, string];
  fetch_pypi_versions: [{ package: string; indexUrl?: string | null }, unknown];
  brivok_version: [Venv, string];
  // ---- HTTP services ----
  backend_fetch: [
    {
      onEvent: ChannelArg;
      url: string;
      method?: string | null;
      headers?: Record<string, string> | null;
      body?: string | null;
      timeoutSecs?: number | null;
      /** The body as "bytes" messages where the bridge has `bodyStreams`. */
      bodyPipe?: boolean;
    },
    { status: number; headers: Record<string, string>; bodyPipe?: boolean },
  ];
  download_file: [{ url: string; filename: string }, string];
  http_get_json: [{ url: string }, unknown];
  http_proxy_request: [
    { url: string; method?: string | null; headers?: Record<string, string> | null; body?: string | null; timeoutSecs?: number | null },
    string,
  ];
  // ---- bridge ----
  brivok_list_providers: [Venv, BridgeText];
  brivok_list_models: [Venv & { apiType: string; baseUrl: string; providerSlug?: string | null; apiKey: string }, BridgeText];
  brivok_list_skills: [Venv & WorkspaceArg, BridgeText];
  brivok_list_marketplace: [Venv, BridgeText];
  brivok_install_skill: [Venv & WorkspaceArg & { url: string }, BridgeText];
  brivok_uninstall_skill: [Venv & WorkspaceArg & { skillName: string }, BridgeText];
  brivok_get_skill_config: [Venv & WorkspaceArg & { skillName: string }, BridgeText];
  brivok_health_check_endpoint: [Venv & WorkspaceArg & { endpointName?: string | null }, BridgeText];
  brivok_health_check_im: [Venv & WorkspaceArg & { channel?: string | null }, BridgeText];
  brivok_ensure_channel_deps: [Venv & WorkspaceArg, BridgeText];
  brivok_feishu_validate: [Venv & { appId: string; appSecret: string; domain?: string | null }, BridgeText];
  brivok_feishu_onboard_start: [Venv & { domain?: string | null }, BridgeText];
  brivok_feishu_onboard_poll: [Venv & { domain?: string | null; deviceCode: string }, BridgeText];
  brivok_qqbot_validate: [Venv & { appId: string; appSecret: string }, BridgeText];
  brivok_qqbot_onboard_start: [Venv, BridgeText];
  brivok_qqbot_onboard_poll: [Venv & { sessionId: string }, BridgeText];
  brivok_qqbot_onboard_create: [Venv, BridgeText];
  brivok_qqbot_onboard_poll_and_create: [Venv & { sessionId: string }, BridgeText];
  brivok_wecom_onboard_start: [Venv, BridgeText];
  brivok_wecom_onboard_poll: [Venv & { scode: string }, BridgeText];
  brivok_wechat_onboard_start: [Venv, BridgeText];
  brivok_wechat_onboard_poll: [Venv & { qrcode: string }, BridgeText];
}

/** Commands of the framework and its plugins that the page calls. */
export interface FrameworkCommands {
  "app:version": [None, string];
  "event:listen": [{ event: string }, void];
  "event:unlisten": [{ event: string }, void];
  "event:emit_to": [{ target: string; event: string; payload?: unknown }, void];
  "updater:check": [None, { version: string; currentVersion: string; notes: string | null; date: string | null } | null];
  "updater:download_and_install": [{ onEvent: ChannelArg }, void];
  "process:restart": [None, void];
  "process:exit": [{ code: number }, void];
  "dialog:open": [
    { directory: boolean; multiple: boolean; title: string | null; filters: Array<{ name: string; extensions: string[] }> },
    string | string[] | { path: string } | null,
  ];
  "dialog:save": [
    { title: string | null; defaultPath: string | null; filters: Array<{ name: string; extensions: string[] }> },
    string | null,
  ];
  "dialog:message": [{ message: string; title: string | null; kind: "info" | "warning" | "error" }, void];
  "clipboard-manager:write_text": [{ text: string }, void];
  "clipboard-manager:read_text": [None, string | null];
  "fs:write_text_file": [{ path: string; contents: string }, void];
  "fs:write_file": [{ path: string; contents: string }, void];
  "window:get_all_windows": [None, string[]];
  "window:set_focus": [{ label: string }, void];
  "window:set_theme": [{ theme: "dark" | "light" | null }, void];
  "webview:create_webview_window": [
    { label: string; url: string; title: string; width: number; height: number; center: boolean },
    void,
  ];
}

export type CommandTable = Commands & FrameworkCommands;
export type CommandName = keyof CommandTable;
export type CommandArgs<K extends CommandName> = CommandTable[K][0];
export type CommandAnswer<K extends CommandName> = CommandTable[K][1];

/** Argument-less commands may be called without an argument object. */
export type InvokeArgs<K extends CommandName> = CommandArgs<K> extends None ? [args?: None] : [args: CommandArgs<K>];
