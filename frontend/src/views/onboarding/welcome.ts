// The wizard's pages before the install: the environment card, the custom data
// root, "开始配置" with its background backend start, the existing service and the agreement.
export const PAGES = ["ob-welcome", "ob-agreement", "ob-llm", "ob-im", "ob-cli", "ob-progress", "ob-done"] as const;
export type ObPage = (typeof PAGES)[number];

/** The five progress dots: "current", "done" or "todo" for welcome to cli. */
export function dotStates(page: ObPage): Array<"current" | "done" | "todo"> {
  const idx = PAGES.indexOf(page);
  if (idx >= 5) return ["done", "done", "done", "done", "current"];
  return [0, 1, 2, 3, 4].map((i) => (i < idx ? "done" : i === idx ? "current" : "todo"));
}

export function previousPage(page: ObPage): ObPage | null {
  const idx = PAGES.indexOf(page);
  return idx >= 1 && idx <= 4 ? PAGES[idx - 1] : null;
}

export const PHRASE = { zh: "我已知晓", en: "I ACKNOWLEDGE" } as const;

/** The typed confirmation, trimmed, against the current language's phrase. */
export function phraseAccepted(typed: string, lang: keyof typeof PHRASE): boolean {
  return typed.trim() === PHRASE[lang];
}

export interface EnvironmentCheck {
  conflicts?: unknown;
  brivokRoot?: unknown;
  [k: string]: unknown;
}

/** The environment card: "warn" when a conflict mentions a failure or a process, "ok" otherwise, null without conflicts. */
export function envCardKind(check: EnvironmentCheck | null): "warn" | "ok" | null {
  const list = conflictsOf(check);
  if (!list.length) return null;
  return list.some((c) => c.includes("失败") || c.includes("进程")) ? "warn" : "ok";
}

export function conflictsOf(check: EnvironmentCheck | null): string[] {
  const c = check?.conflicts;
  return Array.isArray(c) ? c.filter((x): x is string => typeof x === "string") : [];
}

export interface WelcomeDeps {
  isDesktop: boolean;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  request(url: string, timeoutMs: number): Promise<Response>;
  sleep(ms: number): Promise<void>;
  localBase: string;
  warn(msg: string, extra?: Record<string, unknown>): void;
}

interface WorkspaceRow {
  id: string;
  isCurrent?: boolean;
}

/**
 * The workspace to configure: the current one, else the first listed; with none,
 * "default" is created and selected. Answers the ids and the chosen one.
 */
export async function prepareWorkspace(
  deps: Pick<WelcomeDeps, "invoke">,
  current: string | null,
  defaultName: string,
): Promise<{ ids: string[]; current: string }> {
  const list = await deps.invoke<WorkspaceRow[]>("list_workspaces");
  if (Array.isArray(list) && list.length) {
    const cur = current && list.some((w) => w.id === current) ? current : (list.find((w) => w.isCurrent)?.id ?? list[0].id);
    return { ids: list.map((w) => w.id), current: cur };
  }
  await deps.invoke("create_workspace", { name: defaultName, id: "default", setCurrent: true });
  await deps.invoke("set_current_workspace", { id: "default" });
  return { ids: ["default"], current: "default" };
}

export const EARLY_ATTEMPTS = 15;

/**
 * The background start of "开始配置": starts the backend when one is installed and
 * waits up to 15 × 2 s for its health; true when it answered.
 */
export async function earlyBackendStart(deps: WelcomeDeps, venvDir: string, workspaceId: string): Promise<boolean> {
  const a = await deps.invoke<{ bundled?: boolean; venvReady?: boolean }>("check_backend_availability", { venvDir });
  if (!a?.bundled && !a?.venvReady) return false;
  await deps.invoke("brivok_service_start", { venvDir, workspaceId });
  for (let i = 0; i < EARLY_ATTEMPTS; i++) {
    await deps.sleep(2000);
    try {
      const r = await deps.request(`${deps.localBase}/api/health`, 3000);
      if (r.ok) return true;
    } catch {
      /* not yet */
    }
  }
  return false;
}

export interface StartConfigHooks {
  setWorkspaces(ids: string[], current: string): void;
  /** The early start's backend answered. */
  onEarlyUp(): void;
  goAgreement(): void;
}

/** "开始配置": the workspace, the early backend start in the background, then the agreement page. */
export async function startConfig(
  deps: WelcomeDeps,
  o: { current: string | null; defaultName: string; venvDir: string },
  hooks: StartConfigHooks,
): Promise<{ background: Promise<void> }> {
  let ws: string | null = null;
  try {
    const r = await prepareWorkspace(deps, o.current, o.defaultName);
    hooks.setWorkspaces(r.ids, r.current);
    ws = r.current;
  } catch (e) {
    deps.warn("ob: create default workspace failed", { error: String(e) });
  }
  let background: Promise<void> = Promise.resolve();
  if (deps.isDesktop && ws) {
    const id = ws;
    background = earlyBackendStart(deps, o.venvDir, id).then(
      (up) => {
        if (up) hooks.onEarlyUp();
      },
      (e) => deps.warn("ob: early backend start failed, will retry in ob-progress", { error: String(e) }),
    );
  }
  hooks.goAgreement();
  return { background };
}

export interface RootDirInfo {
  currentRoot: string;
  customRoot: string | null;
}

/** The custom root panel's buttons: "应用" and the link "使用默认路径". */
export function rootPanelState(field: string, applied: boolean, applying: boolean): { applyEnabled: boolean; defaultLink: boolean } {
  return { applyEnabled: field.trim() !== "" && !applied && !applying, defaultLink: applied && field !== "" };
}
