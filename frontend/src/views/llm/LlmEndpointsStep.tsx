// The LLM step: the main, compiler and STT endpoint lists with their dialogs.
import { useCallback, useEffect, useMemo, useState } from "react";
import { IS_DESKTOP, invoke, logger, proxyFetch } from "../../platform";
import { askConfirm, errorText, toastDismiss, toastError, toastLoading, toastSuccess } from "../../platform/notify";
import { useT } from "../../i18n";
import { Button, EmptyState } from "../../ui";
import type { ConfigPageProps } from "../../ui/configFields";
import { BackendApi, backendRequest } from "../../service/backend";
import { currentStamp, isCurrent, isStale, type ConnectionStamp } from "../../service/backend/connection";
import { ConfigReadError, mayWriteWorkspace, standInWorkspace, type ConfigTarget } from "../../service/configSource";
import {
  EMPTY_LISTS,
  ENDPOINTS_FILE,
  backendDelete,
  backendSave,
  localRemove,
  parseEndpointsFile,
  primaryOrder,
  reachingFetch,
  saveEndpoint,
  saveOrder,
  toggleEnabled,
  viaBackendOrFile,
  wholeFileText,
  type EndpointLists,
  type EndpointRecord,
  type FileDeps,
  type ListName,
} from "./endpoints";
import { BUILTIN_PROVIDERS, loadProviders, orderProviders, type DiscoveryDeps, type Provider } from "./providers";
import "./llm.css";
import { EndpointDialog, type Kind } from "./EndpointDialog";

const LIST_OF: Record<Kind, ListName> = { main: "endpoints", compiler: "compiler_endpoints", stt: "stt_endpoints" };

const warn = (m: string) => logger.warn("llm", m);

interface DialogState {
  kind: Kind;
  editing: EndpointRecord | null;
  /** The connection the lists it was opened from were read under. */
  stamp: ConnectionStamp;
}

/** Stops a change of lists read under another connection than the one in use. */
function sameConnection(stamp: ConnectionStamp | null, t: (k: "config.otherConnection") => string): void {
  if (!isCurrent(stamp)) throw new Error(t("config.otherConnection"));
}

export function LlmEndpointsStep(cp: ConfigPageProps) {
  const t = useT();
  const props = cp.view;
  const ws = props.currentWorkspaceId;
  const remote = props.dataMode === "remote";
  const running = !!props.serviceStatus?.running;
  const [lists, setLists] = useState<EndpointLists>(EMPTY_LISTS);
  const [providers, setProviders] = useState<Provider[]>([]);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [secretShown, setSecretShown] = useState(false);
  /** Why the connected remote server's endpoints could not be read (no list is shown or changed then). */
  const [loadError, setLoadError] = useState<string | null>(null);
  /** The connection the lists shown were read under: changes are made only while it is in use. */
  const [readUnder, setReadUnder] = useState<ConnectionStamp | null>(null);
  const envDraft = cp.envDraft;
  const { readWorkspaceFile, writeWorkspaceFile, env } = cp;
  const target: ConfigTarget = {
    isDesktop: IS_DESKTOP,
    dataMode: props.dataMode,
    httpApiBase: props.httpApiBase,
    shouldUseHttpApi: props.shouldUseHttpApi,
    workspaceId: ws,
  };
  // Keys go to the workspace's `.env` only where its files stand in for the server (the local backend).
  const standIn = standInWorkspace(target);

  const discovery: DiscoveryDeps = useMemo(
    () => ({
      shouldUseHttpApi: props.shouldUseHttpApi,
      httpApiBase: props.httpApiBase,
      // The venv of the data root in use (a custom root has its own).
      venvDir: props.venvDir,
      invoke,
      request: (path, init) => new BackendApi(props.httpApiBase).raw(path, init),
      proxyFetch: (u, o) => proxyFetch(u, o),
      warn,
    }),
    [props.shouldUseHttpApi, props.httpApiBase, props.venvDir],
  );
  const setDraftKey = useCallback((k: string, v: string) => env.setKey(k, v), [env]);
  const httpOn = props.shouldUseHttpApi;
  // After the wizard's early start the page is in remote mode at the local base: when that backend
  // has gone, changes go to the workspace file as they do while it is stopped.
  const fallback = mayWriteWorkspace(target);
  // A rewrite starts from the whole file: over HTTP only an answer that carries it (`raw`) will do.
  const readWhole = useCallback(
    async (path: string) => {
      if (!httpOn) return readWorkspaceFile(path);
      let answer: Record<string, unknown>;
      try {
        answer = await new BackendApi(props.httpApiBase).configEndpoints();
      } catch (e) {
        if (isStale(e) || !fallback) throw e;
        return readWorkspaceFile(path);
      }
      return wholeFileText(answer);
    },
    [httpOn, fallback, props.httpApiBase, readWorkspaceFile],
  );
  const files: FileDeps = useMemo(
    () => ({
      readWorkspaceFile: readWhole,
      writeWorkspaceFile,
      updateEnv: standIn ? async (key, value) => void (await invoke("workspace_update_env", { workspaceId: standIn, entries: [{ key, value }] })) : undefined,
      setDraftKey,
    }),
    [readWhole, writeWorkspaceFile, standIn, setDraftKey],
  );

  const reload = useCallback(async () => {
    const stamp = currentStamp();
    if (!ws && !remote) {
      setLoadError(null);
      setReadUnder(stamp);
      return setLists(EMPTY_LISTS);
    }
    try {
      const next = parseEndpointsFile(await readWorkspaceFile(ENDPOINTS_FILE));
      // An answer for a connection no longer in use is not shown.
      if (!isCurrent(stamp)) return;
      setLists(next);
      setReadUnder(stamp);
      setLoadError(null);
      cp.onListsLoaded?.(next);
    } catch (e) {
      if (isStale(e) || !isCurrent(stamp)) return;
      setLists(EMPTY_LISTS);
      setReadUnder(stamp);
      setLoadError(e instanceof ConfigReadError ? e.message : null);
    }
  }, [readWorkspaceFile, ws, remote]);

  useEffect(() => {
    void reload();
  }, [reload, running, props.dataMode]);

  const ensureProviders = useCallback(async () => {
    if (providers.length) return providers;
    const id = toastLoading(t("llm.loadingProviders"));
    let list: Provider[];
    try {
      list = await loadProviders(discovery);
    } catch {
      list = orderProviders(BUILTIN_PROVIDERS);
    }
    toastDismiss(id);
    setProviders(list);
    return list;
  }, [providers, discovery]);

  const ensureEnv = useCallback(() => env.ensureEnvLoaded(ws), [env, ws]);

  const open = async (kind: Kind, editing: EndpointRecord | null = null) => {
    const stamp = readUnder ?? currentStamp();
    await ensureProviders();
    if (editing) await ensureEnv().catch(() => {});
    setDialog({ kind, editing, stamp });
  };

  const run = async (loading: string, body: () => Promise<void>, success?: string) => {
    const id = toastLoading(loading);
    try {
      await body();
      toastDismiss(id);
      if (success) toastSuccess(success);
    } catch (e) {
      toastDismiss(id);
      if (!isStale(e)) toastError(errorText(e));
    }
    await reload();
  };

  const reach = reachingFetch(backendRequest);
  const under = readUnder;
  const remove = (kind: Kind, name: string) => {
    const list = LIST_OF[kind];
    const loading = t(`llm.deleting.${kind}`);
    const done = t(`llm.deleted.${kind}`, { name });
    (props.askConfirm ?? askConfirm)(t("llm.confirmDelete", { name }), () =>
      void run(
        loading,
        async () => {
          sameConnection(under, t);
          await viaBackendOrFile(httpOn, fallback, () => backendDelete(reach, props.httpApiBase, name, list), () => localRemove(files, name, list));
        },
        done,
      ),
    );
  };
  const toggle = (kind: Kind, name: string) =>
    void (async () => {
      try {
        sameConnection(under, t);
        await toggleEnabled(files, name, LIST_OF[kind]);
      } catch (e) {
        if (!isStale(e)) toastError(errorText(e));
      }
      await reload();
    })();
  const makePrimary = (name: string) =>
    void run(
      t("llm.savingOrder"),
      async () => {
        sameConnection(under, t);
        await saveOrder(files, primaryOrder(lists.endpoints.map((e) => e.name), name));
      },
      t("llm.orderSaved"),
    );

  const row = (kind: Kind, e: EndpointRecord, i: number) => (
    <li key={e.name} className={`llm-row${e.enabled ? "" : " llm-row-off"}`} data-name={e.name}>
      <span className="llm-name">{e.name}</span>
      {kind === "main" && i === 0 && e.enabled && <span className="llm-badge">{t("llm.primary")}</span>}
      <span className="llm-meta" title={`${e.provider} · ${e.model}`}>{e.provider} · {e.model}</span>
      <span className="llm-actions">
        {kind === "main" && i > 0 && <Button className="llm-act" onClick={() => makePrimary(e.name)}>{t("llm.makePrimary")}</Button>}
        {kind === "main" && <Button className="llm-act" icon="edit" onClick={() => void open("main", e)}>{t("llm.edit")}</Button>}
        <Button className="llm-act" onClick={() => toggle(kind, e.name)}>{t(e.enabled ? "llm.disable" : "llm.enable")}</Button>
        <Button className="llm-act" icon="delete" onClick={() => remove(kind, e.name)}>{t("llm.delete")}</Button>
      </span>
    </li>
  );

  return (
    <section className="panel llm-step" data-testid="llm-step">
      <div className="llm-head">
        <h3>{t("llm.main")}</h3>
        <Button variant="primary" onClick={() => void open("main")}>{t("llm.addMain")}</Button>
      </div>
      {loadError ? (
        <EmptyState icon="error" className="llm-load-error" title={loadError}
          action={<Button icon="refresh" onClick={() => void reload()}>{t("config.readAgain")}</Button>} />
      ) : lists.endpoints.length === 0 ? (
        <EmptyState icon="chat" title={t("llm.noEndpoints")} text={t("llm.noEndpointsText")} />
      ) : (
        <ul className="llm-list">{lists.endpoints.map((e, i) => row("main", e, i))}</ul>
      )}
      <div className="llm-head">
        <h3>{t("llm.compiler")}</h3>
        <Button onClick={() => void open("compiler")}>{t("llm.addCompiler")}</Button>
      </div>
      <ul className="llm-list">{lists.compiler_endpoints.map((e, i) => row("compiler", e, i))}</ul>
      <div className="llm-head">
        <h3>{t("llm.stt")}</h3>
        <Button onClick={() => void open("stt")}>{t("llm.addStt")}</Button>
      </div>
      <ul className="llm-list">{lists.stt_endpoints.map((e, i) => row("stt", e, i))}</ul>
      {dialog && (
        <EndpointDialog
          key={`${dialog.kind}-${dialog.editing?.name ?? "new"}`}
          kind={dialog.kind}
          editing={dialog.editing}
          providers={providers.length ? providers : orderProviders(BUILTIN_PROVIDERS)}
          mainList={lists.endpoints}
          workspaceOk={!!ws || remote}
          envDraft={envDraft}
          secretShown={secretShown}
          setSecretShown={setSecretShown}
          discovery={discovery}
          close={() => setDialog(null)}
          save={async (record, key, mode) => {
            sameConnection(dialog.stamp, t);
            const list = LIST_OF[dialog.kind];
            const conflict = t(dialog.kind === "main" && !dialog.editing ? "llm.conflict" : "llm.saveFailed");
            const base = props.httpApiBase;
            const deps = (viaBackend: boolean) => ({
              ...files,
              backend: viaBackend
                ? {
                    save: (r: Partial<EndpointRecord> & { name: string }, k: string | null, l: ListName) => backendSave(reach, base, r, k, l, conflict),
                    remove: (n: string, l: ListName) => backendDelete(reach, base, n, l),
                  }
                : null,
              knownNames: lists[list].map((e) => e.name),
            });
            let saved: Awaited<ReturnType<typeof saveEndpoint>> | undefined;
            await viaBackendOrFile(
              httpOn,
              fallback,
              async () => {
                saved = await saveEndpoint(deps(true), record, key, list, mode);
              },
              async () => {
                saved = await saveEndpoint(deps(false), record, key, list, mode);
              },
            );
            setDialog(null);
            await reload();
            return saved!;
          }}
        />
      )}
    </section>
  );
}
