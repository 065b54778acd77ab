// Binds the organisation editor to the page: backend requests, toasts,
// confirmations, the save dialog, file picks and the pop-up window. The view
// itself loads on first use.
import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { t } from "../../i18n";
import { apiFetch, boundToConnection, getAccessToken, linkBase, rememberedRemoteBase, storedTokenFor } from "../../service/backend";
import { normalizeServerUrl } from "../../platform/servers";
import { useConnection } from "../../service/hooks";
import { ServiceDown } from "../../ui/ServiceDown";
import {
  askConfirm,
  canOpenPopupWindow,
  IS_DESKTOP,
  openPopupWindow,
  saveFileDialog,
  toastDismiss,
  toastError,
  toastSuccess,
  writeTextFile,
} from "../../platform";
import { getConfirm, subscribeNotify } from "../../platform/notify";
import type { Request } from "./api";
import { hashParam } from "../../shell/routes";

const OrgEditorView = lazy(() => import("./OrgEditorView"));


/** Requests to `apiBase`; `auth` gives the headers that go with each (the pop-up's token for its remote). */
export function makeRequest(apiBase: string, auth: () => Record<string, string> = () => ({})): Request {
  // Bound to the connection in use now: what the editor read under it is never sent under another.
  const send = boundToConnection(apiFetch);
  return async (path, init = {}) => {
    const headers: Record<string, string> = { ...auth() };
    let body: BodyInit | undefined;
    if (init.form) body = init.form;
    else if (init.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(init.body);
    }
    const resp = await send(`${apiBase}${path}`, { method: init.method ?? "GET", headers, body });
    const text = await resp.text();
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  };
}

/** The page's confirm dialog as a promise: true only when its confirm button was pressed. */
export function confirm(text: string): Promise<boolean> {
  return new Promise((resolve) => {
    let settled = false;
    const done = (v: boolean) => {
      if (settled) return;
      settled = true;
      stop();
      resolve(v);
    };
    askConfirm(text, () => done(true));
    const mine = getConfirm();
    // Closed (or replaced) without its confirm button: "no".
    const stop = subscribeNotify(() => {
      if (getConfirm() !== mine) queueMicrotask(() => done(false));
    });
  });
}

function pickFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = accept;
    input.onchange = () => resolve(input.files?.[0] ?? null);
    input.click();
  });
}

async function exportPackage(fileName: string, text: string): Promise<string | null> {
  if (IS_DESKTOP) {
    const path = await saveFileDialog({ title: t("org.exportTitle"), defaultPath: fileName, filters: [{ name: "JSON", extensions: ["json"] }] });
    if (!path) return null;
    await writeTextFile(path, text);
    return t("org.exportedTo", { path });
  }
  const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  a.rel = "noopener";
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return t("org.exportedWeb", { name: fileName.replace(/\.json$/, ""), file: fileName });
}

/**
 * The address of the second window: the editor with the organisation open here, and, while this
 * window is connected to a remote service, that service (`server`), so the pop-up opens it there.
 */
export function popupUrl(href: string, orgId: string | null, remote: string | null): string {
  const base = href.split("#")[0].split("?")[0];
  const q = new URLSearchParams();
  if (orgId) q.set("org", orgId);
  if (remote) q.set("server", remote);
  const query = q.toString();
  return `${base}#/org-editor${query ? `?${query}` : ""}`;
}

function openPopup(orgId: string | null, remote: string | null) {
  void openPopupWindow(popupUrl(window.location.href, orgId, remote), "org-editor-popup", { width: 1400, height: 900, title: "组织编排" });
}

/**
 * The remote service a pop-up was opened for: the address's `server`, taken only when it is the
 * remote the main window connected to (the stored remote address), so an address cannot send the
 * token anywhere else. Null otherwise.
 */
export function popupServer(hash: string, remembered: string): string | null {
  const asked = hashParam(hash, "server");
  if (!asked || !remembered) return null;
  const a = normalizeServerUrl(asked);
  return a && a === normalizeServerUrl(remembered) ? a : null;
}

const ORG_TOAST_MS = 3000;
/** Organisation toasts go after 3 s. */
const brief = (show: (text: string) => string) => (text: string) => {
  const id = show(text);
  setTimeout(() => toastDismiss(id), ORG_TOAST_MS);
};
export const orgNotify = { success: brief(toastSuccess), error: brief((s) => toastError(s)) };

/**
 * What the address asks the editor to open, and on which remote (a pop-up of a window connected to
 * one); each time it asks (again) the request counts anew.
 */
function useOrgRequest(): { org: string | null; seq: number; remote: string | null } {
  const read = () => ({
    org: hashParam(window.location.hash, "org"),
    remote: IS_DESKTOP ? popupServer(window.location.hash, rememberedRemoteBase()) : null,
  });
  const [req, setReq] = useState(() => ({ ...read(), seq: 0 }));
  useEffect(() => {
    const on = () => setReq((r) => ({ ...read(), seq: r.seq + 1 }));
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return req;
}

export function OrgEditorHost() {
  const conn = useConnection();
  const openRequest = useOrgRequest();
  // A pop-up opened by a window connected to a remote works on that remote.
  const remote = openRequest.remote;
  const p = remote
    ? { apiBase: remote, serviceRunning: true, localDesktop: false, visible: true }
    : {
        apiBase: conn.httpApiBase,
        serviceRunning: conn.shouldUseHttpApi,
        localDesktop: IS_DESKTOP && conn.dataMode === "local",
        visible: true,
      };
  const token = remote ? () => storedTokenFor(remote) : getAccessToken;
  const request = useCallback(
    makeRequest(p.apiBase, (): Record<string, string> => {
      const tk = remote ? storedTokenFor(remote) : null;
      return tk ? { Authorization: `Bearer ${tk}` } : {};
    }),
    [p.apiBase, remote],
  );
  const openHere = (orgId: string | null) =>
    openPopup(orgId, remote ?? (conn.dataMode === "remote" ? linkBase(conn.httpApiBase) : null));
  return (
    <Suspense fallback={<div className="panel muted">…</div>}>
      <OrgEditorView
        request={request}
        apiBase={p.apiBase}
        localDesktop={p.localDesktop}
        token={token}
        serviceRunning={p.serviceRunning}
        visible={p.visible}
        canPopup={canOpenPopupWindow()}
        openPopup={openHere}
        openRequest={openRequest}
        notify={orgNotify}
        confirm={confirm}
        exportPackage={exportPackage}
        pickFile={pickFile}
        serviceDown={<ServiceDown title={t("org.title")} />}
      />
    </Suspense>
  );
}
