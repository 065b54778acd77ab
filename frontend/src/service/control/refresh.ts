// The status refresh: health, then the `.env` values, endpoint rows, skills, status and IM health
// from the backend while it answers, else from the workspace files and the program's commands.
import { parseEnv } from "../backend/env";
import type { BackendApi } from "../backend/routes";
import { loadDraftPatchUnder, type DataMode, type EndpointSummary, type ProcessInfo, type SkillSource } from "../store";
import { errorText } from "../backend/errors";
import { StaleAnswerError, currentRecord, currentStamp, isCurrent, isStale, type ConnectionStamp } from "../backend/connection";
import type { ServiceState } from "../store";
import { draftOwner, readConfig, standInWorkspace, type ConfigTarget } from "../configSource";
import type { ServiceController } from "./controller";
import { buildImHealth, endpointRow, endpointRowsFromFile, modelRows, skillSummaryOf, text, type Rec } from "./wire";

const UNKNOWN_DOWN = { running: false, pid: null, pidFile: "" };
const UNKNOWN_UP = { running: true, pid: null, pidFile: "" };

/**
 * The store writes of one refresh, bound to the connection it started under: once that changed,
 * a write rejects with `StaleAnswerError` and the refresh ends without a trace.
 */
interface Put {
  (patch: Partial<ServiceState> | ((s: ServiceState) => Partial<ServiceState>)): void;
  stamp: ConnectionStamp;
}

function putFor(ctl: ServiceController, stamp: ConnectionStamp): Put {
  const put = ((patch: Partial<ServiceState> | ((s: ServiceState) => Partial<ServiceState>)) => {
    if (!isCurrent(stamp)) throw new StaleAnswerError();
    ctl.store.set(patch);
  }) as Put;
  put.stamp = stamp;
  return put;
}

export async function refreshStatus(ctl: ServiceController, mode?: DataMode, base?: string, force = false): Promise<void> {
  const put = putFor(ctl, currentStamp());
  const s0 = ctl.store.get();
  const m = mode ?? ctl.dataMode();
  const w = ctl.ws();
  const { isDesktop, invoke } = ctl.deps;
  // In desktop local mode every refresh addresses the local backend, whatever remote base is about.
  const b = isDesktop && m === "local" ? ctl.localBase : (base ?? ctl.httpApiBase());
  const running = s0.serviceStatus?.running === true;
  if (!force && !w.platformLoaded && !running && m !== "remote") return;
  const remote = m === "remote";
  // While no service is in use (after a disconnect) the local backend is not asked, nor marked running.
  const noService = isDesktop && !remote && currentRecord().kind === "none";
  const wsId = w.currentWorkspaceId;
  try {
    if (isDesktop) {
      const [a, u] = await Promise.all([
        invoke("autostart_is_enabled").then((v) => v, () => null),
        invoke("get_auto_update").then((v) => v, () => null),
      ]);
      put({ autostartEnabled: a, autoUpdateEnabled: u });
    } else put({ autostartEnabled: null, autoUpdateEnabled: null });

    let healthy = false;
    if (!noService && (force || running || remote)) {
      try {
        const h = await ctl.api.at(b).health(5000);
        if (h.ok) {
          healthy = true;
          const version = text(h.body.version) || null;
          put((s) => ({
            backendVersion: version ?? s.backendVersion,
            serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: true } : UNKNOWN_UP,
          }));
        }
      } catch {
        put((s) => ({
          backendVersion: null,
          ...(remote ? {} : { serviceStatus: s.serviceStatus ? { ...s.serviceStatus, running: false } : UNKNOWN_DOWN }),
        }));
      }
    }

    const target: ConfigTarget = {
      isDesktop,
      dataMode: m,
      httpApiBase: b || ctl.httpApiBase(),
      shouldUseHttpApi: healthy,
      workspaceId: wsId,
    };
    if (healthy) await refreshHealthy(ctl, put, ctl.api.at(b), target);
    else await refreshDown(ctl, put, target, noService);
    put({ refreshError: null });
  } catch (e) {
    if (isStale(e) || !isCurrent(put.stamp)) return;
    put({ refreshError: errorText(e) });
  }
}

/** False once the user moved to another workspace: a late answer must not land in the new one's draft. */
function stillCurrent(ctl: ServiceController, wsId: string | null): boolean {
  return ctl.ws().currentWorkspaceId === wsId;
}

/** Endpoint rows: the backend's endpoint list, else its model list, else (local backend only) the workspace file. */
async function endpointSources(
  ctl: ServiceController,
  put: Put,
  api: BackendApi,
  env: Record<string, string>,
  target: ConfigTarget,
): Promise<EndpointSummary[]> {
  try {
    const eps = await api.configEndpoints();
    let keyStatus = new Map<string, boolean>();
    try {
      keyStatus = new Map((await api.endpointStatus()).filter((e) => text(e.name)).map((e) => [text(e.name), e.key_present === true]));
    } catch {
      /* keys from the env map */
    }
    const rows = (Array.isArray(eps.endpoints) ? (eps.endpoints as Rec[]) : [])
      .filter((e) => e && text(e.name))
      .map((e) => endpointRow(e, env, keyStatus));
    if (rows.length) return rows;
  } catch {
    /* next source */
  }
  try {
    const { rows, health } = modelRows(await api.models());
    if (rows.length) {
      put((s) => ({ endpointHealth: { ...health, ...s.endpointHealth } }));
      return rows;
    }
  } catch {
    /* next source */
  }
  const ws = standInWorkspace(target);
  if (!ws) return [];
  try {
    return endpointRowsFromFile(await ctl.readWorkspaceFile(ws, "data/llm_endpoints.json"), env);
  } catch {
    return [];
  }
}

async function refreshHealthy(ctl: ServiceController, put: Put, api: BackendApi, target: ConfigTarget): Promise<void> {
  const { invoke } = ctl.deps;
  const wsId = target.workspaceId;
  const remote = target.dataMode === "remote";
  try {
    const { env } = await api.configEnv();
    const id = draftOwner(target);
    // Another owner's draft (a remote service's, another workspace's) is never merged into this one.
    if (stillCurrent(ctl, wsId))
      put((s) =>
        loadDraftPatchUnder(s, { ...((s.envLoadedFor === "" || s.envLoadedFor === id) && (!s.envStamp || isCurrent(s.envStamp)) ? s.envDraft : {}), ...env }, id),
      );
  } catch {
    /* skipped */
  }
  const rows = await endpointSources(ctl, put, api, ctl.store.get().envDraft, target);
  put({ endpointSummary: rows });

  try {
    const got = await readConfig<{ list: Rec[]; from: SkillSource } | null>(target, "skills", {
      http: async () => ({ list: await api.skills(), from: "service" }),
      local: async (ws) => ({ list: await ctl.listSkillsByBridge(ws), from: "bridge" }),
      none: () => null,
    });
    if (got) {
      put(() => ({}));
      ctl.setSkills(got.list, got.from);
    }
  } catch {
    /* skipped */
  }

  if (!remote && wsId && ctl.deps.isDesktop) {
    try {
      const st = await invoke("brivok_service_status", { workspaceId: wsId });
      put((s) => ({
        serviceStatus: {
          ...(s.serviceStatus ?? UNKNOWN_UP),
          ...(st?.pid !== undefined ? { pid: st.pid } : {}),
          ...(st?.pidFile !== undefined ? { pidFile: st.pidFile } : {}),
        },
      }));
    } catch {
      /* skipped */
    }
  }

  try {
    const chans = await api.imChannels(5000);
    if (chans.length) put({ imHealth: buildImHealth(chans) });
  } catch {
    /* skipped */
  }
}

async function refreshDown(ctl: ServiceController, put: Put, target: ConfigTarget, noService = false): Promise<void> {
  const { invoke } = ctl.deps;
  const remote = target.dataMode === "remote";
  // Channel states come from the running service only: stopped, they are unknown.
  put({ imHealth: {} });
  // Only the local backend's workspace stands in for it; a remote server that does not answer has
  // nothing local shown for it.
  const ws = standInWorkspace(target);
  if (!ws) {
    put({ skillSummary: null, skills: null, skillsFrom: null });
    return;
  }
  try {
    const env = parseEnv(await ctl.readWorkspaceFile(ws, ".env"));
    if (stillCurrent(ctl, ws)) put((s) => loadDraftPatchUnder(s, env, draftOwner(target)));
  } catch {
    /* keys read as missing */
  }
  // The endpoint file decides: one that cannot be read or parsed ends the refresh.
  const rows = endpointRowsFromFile(await ctl.readWorkspaceFile(ws, "data/llm_endpoints.json"), ctl.store.get().envDraft);
  put({ endpointSummary: rows });
  try {
    const list = await ctl.listSkillsByBridge(ws);
    put(() => ({}));
    ctl.setSkills(list, "bridge");
  } catch {
    // Counts from before the stop would be stale: unknown until the bridge or the service answers.
    put({ skillSummary: null, skills: null, skillsFrom: null });
  }
  if (!remote && ctl.deps.isDesktop && !noService) {
    try {
      put({ serviceStatus: await invoke("brivok_service_status", { workspaceId: ws }) });
    } catch {
      /* skipped */
    }
  }
  let procs: ProcessInfo[] = [];
  if (!remote && ctl.deps.isDesktop) {
    try {
      const list = await invoke("brivok_list_processes");
      procs = Array.isArray(list) ? list : [];
    } catch {
      procs = [];
    }
  }
  put({ detectedProcesses: procs });
}

export { skillSummaryOf };
