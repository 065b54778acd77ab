// Service control of the page root: start, stop, restart, probe and refresh the
// local backend through the program's commands and the backend's HTTP API.
import {
  HEARTBEAT_TIMEOUT_MS,
  applyTick,
  newCounters,
  startGrace,
  type DataMode,
  type HealthResult,
  type HeartbeatCounters,
  type TrayStatus,
} from "./heartbeat";
import {
  Store,
  initialServiceState,
  type EndpointHealth,
  type EndpointSummary,
  type ImHealth,
  type ProcessInfo,
  type ServiceState,
  type ServiceStatus,
  type SkillSummary,
  type TextFileContent,
} from "./store";

export const LOCAL_BASE = "http://127.0.0.1:18901";

export interface Notifier {
  /** Shows a loading toast until it is replaced or dismissed; answers its id. */
  loading(text: string): string;
  success(text: string, replaces?: string): void;
  error(text: string, replaces?: string): void;
  dismiss(id: string): void;
}

export interface ServiceDeps {
  isDesktop: boolean;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  fetch(url: string, init?: RequestInit): Promise<Response>;
  sleep(ms: number): Promise<void>;
  now(): number;
  notify: Notifier;
  relaunch(): Promise<void>;
  /** The page's origin, the base of the web page's own requests. */
  origin: string;
  /** Told when the service control switches the data mode or base (the root keeps them too). */
  onModeChange?(dataMode: DataMode, apiBaseUrl: string): void;
}

/** What the root knows of the workspaces and the platform. */
export interface WorkspaceView {
  currentWorkspaceId: string | null;
  workspaceIds: string[];
  /** The data root's `venv` folder; empty until the platform information is known. */
  venvDir: string;
  platformLoaded: boolean;
  desktopVersion: string;
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

function text(v: unknown): string {
  return typeof v === "string" ? v : v == null ? "" : String(v);
}

function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** Trims one leading "v" of a version text. */
function bareVersion(v: string): string {
  return v.startsWith("v") ? v.slice(1) : v;
}

export function versionMismatch(backend: string, desktop: string): { backend: string; desktop: string } | null | undefined {
  if (!backend || backend === "0.0.0-dev" || !desktop || desktop === "0.0.0") return undefined;
  const b = bareVersion(backend);
  const d = bareVersion(desktop);
  return b === d ? null : { backend: b, desktop: d };
}

export function healthFromResult(r: Record<string, unknown>): EndpointHealth {
  return {
    status: text(r.status) || "unknown",
    latencyMs: num(r.latency_ms),
    error: r.error == null ? null : text(r.error),
    errorCategory: r.error_category == null ? null : text(r.error_category),
    consecutiveFailures: num(r.consecutive_failures) ?? 0,
    cooldownRemaining: num(r.cooldown_remaining) ?? 0,
    isExtendedCooldown: r.is_extended_cooldown === true,
    lastCheckedAt: r.last_checked_at == null ? null : text(r.last_checked_at),
  };
}

/** The IM health map: by channel key, and also by type unless that would hide an online entry. */
export function buildImHealth(channels: Array<Record<string, unknown>>): Record<string, ImHealth> {
  const map: Record<string, ImHealth> = {};
  for (const ch of channels) {
    const key = text(ch.channel) || text(ch.name);
    if (!key) continue;
    const entry: ImHealth = {
      status: text(ch.status) || "unknown",
      error: ch.error == null ? null : text(ch.error),
      lastCheckedAt: ch.last_checked_at == null ? null : text(ch.last_checked_at),
    };
    map[key] = entry;
    const type = text(ch.channel_type);
    if (type && type !== key) {
      const old = map[type];
      if (!old || (entry.status === "online" && old.status !== "online")) map[type] = entry;
    }
  }
  return map;
}

export function skillSummaryOf(skills: Array<Record<string, unknown>>): SkillSummary {
  const systemCount = skills.filter((s) => s.system === true).length;
  return { count: skills.length, systemCount, externalCount: skills.length - systemCount };
}

/** Parses `.env` text: KEY=VALUE lines, comments and blanks skipped, one pair of quotes removed. */
export function parseEnv(content: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of content.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    const key = line.slice(0, eq).trim();
    let value = line.slice(eq + 1).trim();
    if (value.length >= 2 && (value[0] === '"' || value[0] === "'") && value.endsWith(value[0])) value = value.slice(1, -1);
    env[key] = value;
  }
  return env;
}

/** Summary rows of the endpoints listed in `data/llm_endpoints.json`. */
export function endpointRowsFromFile(content: string, env: Record<string, string>): EndpointSummary[] {
  const parsed = (content.trim() ? JSON.parse(content) : { endpoints: [] }) as { endpoints?: unknown };
  const list = Array.isArray(parsed?.endpoints) ? (parsed.endpoints as Array<Record<string, unknown>>) : [];
  return list
    .filter((e) => e && text(e.name))
    .map((e) => {
      const keyEnv = text(e.api_key_env);
      return {
        name: text(e.name),
        provider: text(e.provider),
        apiType: text(e.api_type),
        baseUrl: text(e.base_url),
        model: text(e.model),
        keyEnv,
        keyPresent: !!keyEnv && (env[keyEnv] ?? "").trim() !== "",
        enabled: e.enabled !== false,
      };
    });
}

export class ServiceController {
  readonly store: Store<ServiceState>;
  readonly counters: HeartbeatCounters = newCounters();
  /** The fixed loopback base of the local service. */
  localBase = LOCAL_BASE;
  /** True while the apply-and-restart overlay is shown: the heartbeat does not tick. */
  overlayShown = false;

  constructor(
    readonly deps: ServiceDeps,
    private readonly ws: () => WorkspaceView,
    initial?: Partial<ServiceState>,
  ) {
    const mode: DataMode = deps.isDesktop ? "local" : "remote";
    this.store = new Store({ ...initialServiceState(mode, deps.isDesktop ? LOCAL_BASE : ""), ...initial });
  }

  private get s(): ServiceState {
    return this.store.get();
  }

  httpApiBase(): string {
    const { dataMode, apiBaseUrl } = this.s;
    if (this.deps.isDesktop) return dataMode === "remote" ? apiBaseUrl : this.localBase;
    return apiBaseUrl || this.deps.origin;
  }

  shouldUseHttpApi(): boolean {
    return this.s.dataMode === "remote" || this.s.serviceStatus?.running === true;
  }

  setMode(dataMode: DataMode, apiBaseUrl: string): void {
    const s = this.s;
    if (s.dataMode === dataMode && s.apiBaseUrl === apiBaseUrl) return;
    this.store.set({ dataMode, apiBaseUrl });
    this.deps.onModeChange?.(dataMode, apiBaseUrl);
  }

  /** Takes the root's data mode and base without telling it back. */
  syncMode(dataMode: DataMode, apiBaseUrl: string): void {
    const s = this.s;
    if (s.dataMode !== dataMode || s.apiBaseUrl !== apiBaseUrl) this.store.set({ dataMode, apiBaseUrl });
  }

  /** A request that rejects when nothing answers within `timeoutMs`. */
  async request(url: string, timeoutMs: number, init: RequestInit = {}): Promise<Response> {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), timeoutMs);
    try {
      const resp = await this.deps.fetch(url, { ...init, signal: ctl.signal });
      return resp;
    } finally {
      clearTimeout(timer);
    }
  }

  private async getJson(url: string, timeoutMs: number, init: RequestInit = {}): Promise<Record<string, unknown>> {
    const resp = await this.request(url, timeoutMs, init);
    if (!resp.ok) throw new Error(`HTTP ${resp.status}`);
    const body = (await resp.json()) as unknown;
    return body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  }

  private postJson(url: string, body: unknown, timeoutMs: number): Promise<Record<string, unknown>> {
    return this.getJson(url, timeoutMs, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  }

  private venvDir(): string {
    return this.ws().venvDir;
  }

  // ---- heartbeat ----

  startGrace(ms: number): void {
    startGrace(this.counters, ms, this.deps.now());
  }

  async heartbeatTick(): Promise<void> {
    if (this.overlayShown) return;
    const workspaceId = this.ws().currentWorkspaceId;
    if (!workspaceId) return;
    let health: HealthResult;
    try {
      const resp = await this.request(`${this.httpApiBase()}/api/health`, HEARTBEAT_TIMEOUT_MS);
      if (resp.ok) {
        let version: string | undefined;
        try {
          const body = (await resp.json()) as { version?: unknown };
          if (typeof body?.version === "string" && body.version) version = body.version;
        } catch {
          /* a body without JSON still counts */
        }
        health = { ok: true, version };
      } else health = { ok: false };
    } catch {
      health = { ok: false };
    }
    const effect = await applyTick(this.counters, health, {
      isDesktop: this.deps.isDesktop,
      mode: this.s.dataMode,
      workspaceId,
      now: this.deps.now(),
      checkPidAlive: (id) => this.deps.invoke<boolean>("brivok_check_pid_alive", { workspaceId: id }),
      reportTray: (status: TrayStatus) => {
        this.deps.invoke("set_tray_backend_status", { status }).catch(() => {});
      },
    });
    const state = this.counters.state;
    switch (effect.kind) {
      case "up":
        this.store.set((s) => ({
          heartbeatState: state,
          serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: true } : { running: true, pid: null, pidFile: "" },
          ...(effect.version ? { backendVersion: effect.version } : {}),
        }));
        break;
      case "degraded":
        this.store.set((s) => ({
          heartbeatState: state,
          serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: true } : { running: true, pid: null, pidFile: "" },
        }));
        break;
      case "down":
        this.store.set((s) => ({
          heartbeatState: state,
          serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: false } : { running: false, pid: null, pidFile: "" },
          backendVersion: null,
        }));
        break;
      default:
        if (this.s.heartbeatState !== state) this.store.set({ heartbeatState: state });
    }
  }

  // ---- waits and probes ----

  async waitForHealth(base: string, timeoutMs = 60000): Promise<boolean> {
    const start = this.deps.now();
    for (;;) {
      try {
        const resp = await this.request(`${base}/api/health`, 3000);
        if (resp.ok) return true;
      } catch {
        /* not up yet */
      }
      if (this.deps.now() - start >= timeoutMs) return false;
      await this.deps.sleep(1000);
      if (this.deps.now() - start >= timeoutMs) return false;
    }
  }

  /** True as soon as a request gets no answer; any answer, whatever its status, means still up. */
  async waitForServiceDown(base: string, timeoutMs = 15000): Promise<boolean> {
    const start = this.deps.now();
    for (;;) {
      try {
        await this.request(`${base}/api/health`, 1000);
      } catch {
        return true;
      }
      if (this.deps.now() - start >= timeoutMs) return false;
      await this.deps.sleep(500);
      if (this.deps.now() - start >= timeoutMs) return false;
    }
  }

  async probeLocalService(): Promise<{ pid: number; version: string; service: string } | null> {
    try {
      const body = await this.getJson(`${this.localBase}/api/health`, 2000);
      if (body.status !== "ok") return null;
      return { pid: num(body.pid) ?? 0, version: text(body.version) || "unknown", service: text(body.service) };
    } catch {
      return null;
    }
  }

  async probeEndpointHealth(base: string): Promise<void> {
    try {
      const body = await this.postJson(`${base}/api/health/check`, {}, 60000);
      const results = Array.isArray(body.results) ? (body.results as Array<Record<string, unknown>>) : [];
      const map: Record<string, EndpointHealth> = {};
      for (const r of results) if (r && text(r.name)) map[text(r.name)] = healthFromResult(r);
      this.store.set({ endpointHealth: map });
    } catch {
      /* the probe never shows errors */
    }
  }

  checkVersionMismatch(backend: string): void {
    const v = versionMismatch(backend, this.ws().desktopVersion);
    if (v !== undefined) this.store.set({ versionMismatch: v });
  }

  // ---- start, stop, restart ----

  async startLocalServiceWithConflictCheck(workspaceId: string): Promise<boolean> {
    const found = await this.probeLocalService();
    if (found) {
      this.store.set({ conflict: { pid: found.pid, version: found.version, workspaceId } });
      return false;
    }
    await this.doStartLocalService(workspaceId);
    return true;
  }

  closeConflict(): void {
    this.store.set({ conflict: null });
  }

  async conflictStopAndRestart(): Promise<void> {
    const c = this.s.conflict;
    if (!c) return;
    this.store.set({ conflict: null });
    const id = this.deps.notify.loading("正在停止...");
    try {
      await this.doStopService(c.workspaceId);
    } catch {
      /* ignored: the wait below decides */
    }
    try {
      await this.waitForServiceDown(this.localBase, 15000);
    } catch {
      /* ignored */
    }
    this.deps.notify.dismiss(id);
    await this.doStartLocalService(c.workspaceId);
  }

  async conflictConnect(): Promise<void> {
    const c = this.s.conflict;
    if (!c) return;
    this.setMode("local", this.localBase);
    this.store.set({ serviceStatus: { running: true, pid: null, pidFile: "" }, conflict: null });
    const id = this.deps.notify.loading("正在测试连接...");
    await this.refreshStatus("local", this.localBase, true);
    await this.probeEndpointHealth(this.localBase);
    this.deps.notify.success("已成功连接到服务", id);
    if (c.version !== "unknown") this.checkVersionMismatch(c.version);
  }

  async doStartLocalService(workspaceId: string): Promise<void> {
    const { notify, invoke } = this.deps;
    const base = this.localBase;
    const id = notify.loading("正在启动服务...");
    try {
      this.setMode("local", base);
      const started = await invoke<ServiceStatus>("brivok_service_start", { venvDir: this.venvDir(), workspaceId });
      this.store.set({ serviceStatus: started });
      let healthy = await this.waitForHealth(base, 60000);
      const status = await invoke<ServiceStatus>("brivok_service_status", { workspaceId });
      this.store.set({ serviceStatus: status });
      if (!status.running) {
        notify.error("服务启动失败，请检查配置", id);
        return;
      }
      if (!healthy) {
        notify.dismiss(id);
        const again = notify.loading("正在启动服务...…");
        healthy = await this.waitForHealth(base, 60000);
        if (!healthy) {
          notify.error("服务启动失败，请检查配置 (HTTP API not reachable)", again);
          await this.refreshStatus("local", base, true);
          return;
        }
        await this.afterHealthyStart(base, again);
        return;
      }
      await this.afterHealthyStart(base, id);
    } catch (e) {
      notify.error(errorText(e), id);
    }
  }

  private async afterHealthyStart(base: string, toastId: string): Promise<void> {
    this.deps.notify.success("已成功连接到服务", toastId);
    await this.refreshStatus("local", base, true);
    await this.probeEndpointHealth(base);
    let version = "";
    try {
      version = text((await this.getJson(`${base}/api/health`, 2000)).version);
    } catch {
      /* no version */
    }
    this.checkVersionMismatch(version);
  }

  /** Stops the service; throws "No workspace" without any, and the still-running text when it keeps answering. */
  async doStopService(workspaceId?: string): Promise<void> {
    const w = this.ws();
    const id = workspaceId || w.currentWorkspaceId || w.workspaceIds[0];
    if (!id) throw new Error("No workspace");
    const base = this.s.apiBaseUrl || this.httpApiBase();
    try {
      const resp = await this.request(`${base}/api/shutdown`, 2000, { method: "POST" });
      if (resp.ok) await this.deps.sleep(1000);
    } catch {
      /* no answer: the program stops it */
    }
    if (this.deps.isDesktop) {
      try {
        this.store.set({ serviceStatus: await this.deps.invoke<ServiceStatus>("brivok_service_stop", { workspaceId: id }) });
      } catch {
        /* ignored */
      }
    }
    await this.deps.sleep(300);
    let stillUp = false;
    try {
      await this.request(`${base}/api/health`, 1500);
      stillUp = true;
    } catch {
      stillUp = false;
    }
    if (this.deps.isDesktop) {
      try {
        this.store.set({ serviceStatus: await this.deps.invoke<ServiceStatus>("brivok_service_status", { workspaceId: id }) });
      } catch {
        /* ignored */
      }
    }
    if (stillUp) throw new Error("服务仍在运行，可能需要手动关闭进程");
  }

  /** The stop button. */
  async stopService(): Promise<void> {
    const id = this.deps.notify.loading("正在停止...");
    try {
      await this.doStopService();
      this.deps.notify.dismiss(id);
    } catch (e) {
      this.deps.notify.error(errorText(e), id);
    }
  }

  /** The restart button: stop, wait for the port, then relaunch the whole program. */
  async restartService(): Promise<void> {
    const id = this.deps.notify.loading("正在重启...");
    try {
      await this.doStopService();
      await this.waitForServiceDown(this.localBase, 15000);
      await this.deps.relaunch();
    } catch (e) {
      this.deps.notify.error(errorText(e), id);
    }
  }

  // ---- panel operations ----

  static readonly NEEDS_SERVICE = "需要先启动或连接服务才能进行检测";

  /** The service log tail; a failure clears it. */
  async fetchServiceLog(workspaceId: string): Promise<void> {
    try {
      let log: TextFileContent;
      if (this.shouldUseHttpApi()) {
        const body = await this.getJson(`${this.httpApiBase()}/api/logs/service?tail_bytes=60000`, 10000);
        log = { path: text(body.path), content: text(body.content), truncated: body.truncated === true };
      } else {
        log = await this.deps.invoke<TextFileContent>("brivok_service_log", { workspaceId, tailBytes: 60000 });
      }
      this.store.set({ serviceLog: log });
    } catch {
      this.store.set({ serviceLog: null });
    }
  }

  async checkAllEndpoints(): Promise<void> {
    if (!this.shouldUseHttpApi()) {
      this.deps.notify.error(ServiceController.NEEDS_SERVICE);
      return;
    }
    try {
      const body = await this.postJson(`${this.httpApiBase()}/api/health/check`, {}, 60000);
      const results = Array.isArray(body.results) ? (body.results as Array<Record<string, unknown>>) : [];
      const map: Record<string, EndpointHealth> = {};
      for (const r of results) if (r && text(r.name)) map[text(r.name)] = healthFromResult(r);
      this.store.set({ endpointHealth: map });
    } catch (e) {
      this.deps.notify.error(errorText(e));
    }
  }

  async checkEndpoint(name: string): Promise<void> {
    if (!this.shouldUseHttpApi()) {
      this.deps.notify.error(ServiceController.NEEDS_SERVICE);
      return;
    }
    try {
      const body = await this.postJson(`${this.httpApiBase()}/api/health/check`, { endpoint_name: name }, 60000);
      const first = Array.isArray(body.results) ? (body.results as Array<Record<string, unknown>>)[0] : undefined;
      if (first) this.store.set((s) => ({ endpointHealth: { ...s.endpointHealth, [name]: healthFromResult(first) } }));
    } catch (e) {
      this.deps.notify.error(errorText(e));
    }
  }

  async checkImChannels(): Promise<void> {
    if (!this.shouldUseHttpApi()) {
      this.deps.notify.error(ServiceController.NEEDS_SERVICE);
      return;
    }
    try {
      const body = await this.getJson(`${this.httpApiBase()}/api/im/channels`, 5000);
      const chans = Array.isArray(body.channels) ? (body.channels as Array<Record<string, unknown>>) : [];
      this.store.set({ imHealth: buildImHealth(chans) });
    } catch (e) {
      this.deps.notify.error(errorText(e));
    }
  }

  async stopAllProcesses(): Promise<void> {
    const id = this.deps.notify.loading("正在停止所有进程...");
    try {
      const pids = await this.deps.invoke<number[]>("brivok_stop_all_processes");
      this.store.set({ detectedProcesses: [] });
      this.deps.notify.success(`已停止 ${Array.isArray(pids) ? pids.length : 0} 个进程`, id);
      await this.refreshStatus();
    } catch (e) {
      this.deps.notify.error(errorText(e), id);
    }
  }

  /** The log-on switch: sets the negated value; throws the command's error text. */
  async toggleAutostart(): Promise<void> {
    const cur = this.s.autostartEnabled;
    if (cur === null) return;
    await this.deps.invoke("autostart_set_enabled", { enabled: !cur });
    this.store.set({ autostartEnabled: !cur });
  }

  /** The auto-update switch; answers the new value. */
  async toggleAutoUpdate(): Promise<boolean | null> {
    const cur = this.s.autoUpdateEnabled;
    if (cur === null) return null;
    await this.deps.invoke("set_auto_update", { enabled: !cur });
    this.store.set({ autoUpdateEnabled: !cur });
    return !cur;
  }

  // ---- workspaces (top bar menu) ----

  /** Switches the current workspace; `reload` re-reads the platform information and the workspace list. */
  async onSwitchWorkspace(id: string, reload: () => Promise<void>): Promise<void> {
    if (id === this.ws().currentWorkspaceId) return;
    const { notify } = this.deps;
    if (!this.deps.isDesktop) {
      notify.error("工作区切换暂不支持 Web 模式，请在桌面端操作");
      return;
    }
    const t = notify.loading("切换工作区...");
    const wasRunning = this.s.serviceStatus?.running === true;
    try {
      await this.deps.invoke("set_current_workspace", { id });
      await reload();
      this.store.set({ envDraft: {} });
      notify.success(
        wasRunning ? `已切换当前工作区：${id}（后端仍在旧工作区运行，请重启服务以应用新工作区）` : `已切换当前工作区：${id}`,
        t,
      );
    } catch (e) {
      notify.error(errorText(e), t);
    }
  }

  /** Creates a workspace and makes it current. */
  async onCreateWorkspace(id: string, name: string, reload: () => Promise<void>): Promise<void> {
    const { notify } = this.deps;
    if (!this.deps.isDesktop) {
      notify.error("工作区管理暂不支持 Web 模式，请在桌面端操作");
      return;
    }
    try {
      await this.deps.invoke("create_workspace", { id, name, setCurrent: true });
      await reload();
      this.store.set({ envDraft: {} });
      notify.success(`${name} (${id})`);
    } catch (e) {
      notify.error(errorText(e));
    }
  }

  // ---- refresh ----

  private async readWorkspaceFile(workspaceId: string, relativePath: string): Promise<string> {
    return this.deps.invoke<string>("workspace_read_file", { workspaceId, relativePath });
  }

  private async listSkillsByBridge(workspaceId: string): Promise<Array<Record<string, unknown>>> {
    const out = await this.deps.invoke<string>("brivok_list_skills", { venvDir: this.venvDir(), workspaceId });
    const parsed = (typeof out === "string" ? JSON.parse(out) : out) as { skills?: unknown };
    if (!Array.isArray(parsed?.skills)) throw new Error("no skills list");
    return parsed.skills as Array<Record<string, unknown>>;
  }

  private setSkills(skills: Array<Record<string, unknown>>): void {
    this.store.set({ skills, skillSummary: skillSummaryOf(skills) });
  }

  async refreshStatus(mode?: DataMode, base?: string, force = false): Promise<void> {
    const m = mode ?? this.s.dataMode;
    const b = base ?? (this.s.apiBaseUrl || this.httpApiBase());
    const w = this.ws();
    const { isDesktop, invoke } = this.deps;
    const running = this.s.serviceStatus?.running === true;
    if (!force && !w.platformLoaded && !running && m !== "remote") return;
    const remote = m === "remote";
    const wsId = w.currentWorkspaceId;
    try {
      if (isDesktop) {
        const [a, u] = await Promise.all([
          invoke<boolean>("autostart_is_enabled").then((v) => v, () => null),
          invoke<boolean>("get_auto_update").then((v) => v, () => null),
        ]);
        this.store.set({ autostartEnabled: a, autoUpdateEnabled: u });
      } else this.store.set({ autostartEnabled: null, autoUpdateEnabled: null });

      let healthy = false;
      if (force || running || remote) {
        try {
          const resp = await this.request(`${b}/api/health`, 5000);
          if (resp.ok) {
            healthy = true;
            let version: string | null = null;
            try {
              const body = (await resp.json()) as { version?: unknown };
              if (typeof body?.version === "string" && body.version) version = body.version;
            } catch {
              /* no body */
            }
            this.store.set((s) => ({
              backendVersion: version ?? s.backendVersion,
              serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: true } : { running: true, pid: null, pidFile: "" },
            }));
          }
        } catch {
          this.store.set((s) => ({
            backendVersion: null,
            ...(remote ? {} : { serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: false } : { running: false, pid: null, pidFile: "" } }),
          }));
        }
      }

      if (healthy) await this.refreshHealthy(b, remote, wsId);
      else await this.refreshDown(remote, wsId);
      this.store.set({ refreshError: null });
    } catch (e) {
      this.store.set({ refreshError: errorText(e) });
    }
  }

  private async refreshHealthy(b: string, remote: boolean, wsId: string | null): Promise<void> {
    const { invoke } = this.deps;
    let env: Record<string, string> = this.s.envDraft;
    try {
      const body = await this.getJson(`${b}/api/config/env`, 10000);
      if (body.env && typeof body.env === "object") {
        const got = Object.fromEntries(Object.entries(body.env as Record<string, unknown>).map(([k, v]) => [k, text(v)]));
        env = { ...this.s.envDraft, ...got };
        this.store.set({ envDraft: env });
      }
    } catch {
      /* skipped */
    }

    let rows: EndpointSummary[] = [];
    try {
      const eps = await this.getJson(`${b}/api/config/endpoints`, 10000);
      let keyStatus = new Map<string, boolean>();
      try {
        const st = await this.getJson(`${b}/api/config/endpoint-status`, 10000);
        const list = Array.isArray(st.endpoints) ? (st.endpoints as Array<Record<string, unknown>>) : [];
        keyStatus = new Map(list.filter((e) => e && text(e.name)).map((e) => [text(e.name), e.key_present === true]));
      } catch {
        /* keys from the env map */
      }
      const list = Array.isArray(eps.endpoints) ? (eps.endpoints as Array<Record<string, unknown>>) : [];
      rows = list
        .filter((e) => e && text(e.name))
        .map((e) => {
          const name = text(e.name);
          const keyEnv = text(e.api_key_env);
          return {
            name,
            provider: text(e.provider),
            apiType: text(e.api_type),
            baseUrl: text(e.base_url),
            model: text(e.model),
            keyEnv,
            keyPresent: keyStatus.has(name) ? keyStatus.get(name)! : !!keyEnv && (env[keyEnv] ?? "").trim() !== "",
            enabled: e.enabled !== false,
          };
        });
    } catch {
      /* next source */
    }
    if (rows.length === 0) {
      try {
        const body = await this.getJson(`${b}/api/models`, 10000);
        const models = Array.isArray(body.models) ? (body.models as Array<Record<string, unknown>>) : [];
        const health: Record<string, EndpointHealth> = {};
        for (const mdl of models) {
          const name = text(mdl.name) || text(mdl.endpoint);
          if (!name) continue;
          rows.push({
            name,
            provider: text(mdl.provider),
            apiType: "",
            baseUrl: "",
            model: text(mdl.model),
            keyEnv: "",
            keyPresent: mdl.has_api_key === true,
            enabled: mdl.enabled !== false,
          });
          const status = text(mdl.status) || "unknown";
          health[name] = healthFromResult({ status, error: status === "unhealthy" ? "endpoint unhealthy" : null });
        }
        if (rows.length) this.store.set((s) => ({ endpointHealth: { ...health, ...s.endpointHealth } }));
      } catch {
        /* next source */
      }
    }
    if (rows.length === 0 && wsId) {
      try {
        rows = endpointRowsFromFile(await this.readWorkspaceFile(wsId, "data/llm_endpoints.json"), env);
      } catch {
        /* skipped */
      }
    }
    this.store.set({ endpointSummary: rows });

    try {
      const body = await this.getJson(`${b}/api/skills`, 10000);
      if (!Array.isArray(body.skills)) throw new Error("no skills list");
      this.setSkills(body.skills as Array<Record<string, unknown>>);
    } catch {
      if (!remote && wsId) {
        try {
          this.setSkills(await this.listSkillsByBridge(wsId));
        } catch {
          /* skipped */
        }
      }
    }

    if (!remote && wsId && this.deps.isDesktop) {
      try {
        const st = await invoke<ServiceStatus>("brivok_service_status", { workspaceId: wsId });
        this.store.set((s) => ({
          serviceStatus: {
            ...(s.serviceStatus ?? { running: true, pid: null, pidFile: "" }),
            ...(st?.pid !== undefined ? { pid: st.pid } : {}),
            ...(st?.pidFile !== undefined ? { pidFile: st.pidFile } : {}),
          },
        }));
      } catch {
        /* skipped */
      }
    }

    try {
      const body = await this.getJson(`${b}/api/im/channels`, 5000);
      const chans = Array.isArray(body.channels) ? (body.channels as Array<Record<string, unknown>>) : [];
      if (chans.length) this.store.set({ imHealth: buildImHealth(chans) });
    } catch {
      /* skipped */
    }
  }

  private async refreshDown(remote: boolean, wsId: string | null): Promise<void> {
    const { invoke } = this.deps;
    if (!wsId) {
      this.store.set({ skillSummary: null, skills: null });
      return;
    }
    let env = this.s.envDraft;
    try {
      env = parseEnv(await this.readWorkspaceFile(wsId, ".env"));
      this.store.set({ envDraft: env });
    } catch {
      /* keys read as missing */
    }
    // The endpoint file decides: one that cannot be read or parsed ends the refresh.
    const rows = endpointRowsFromFile(await this.readWorkspaceFile(wsId, "data/llm_endpoints.json"), env);
    this.store.set({ endpointSummary: rows });
    try {
      this.setSkills(await this.listSkillsByBridge(wsId));
    } catch {
      /* skipped */
    }
    if (!remote) {
      try {
        this.store.set({ serviceStatus: await invoke<ServiceStatus>("brivok_service_status", { workspaceId: wsId }) });
      } catch {
        /* skipped */
      }
    }
    let procs: ProcessInfo[] = [];
    if (!remote) {
      try {
        const list = await invoke<ProcessInfo[]>("brivok_list_processes");
        procs = Array.isArray(list) ? list : [];
      } catch {
        procs = [];
      }
    }
    this.store.set({ detectedProcesses: procs });
  }
}
