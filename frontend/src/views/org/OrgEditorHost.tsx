// Binds the organisation editor to the page: backend requests, toasts,
// confirmations, the save dialog, file picks and the pop-up window. The view
// itself loads on first use.
import { Activity, lazy, Suspense, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { t } from "../../i18n";
import { apiFetch, attemptUnderWay, boundToConnection, currentRecord, getAccessToken, subscribeAttempt } from "../../service/backend";
import { useConnection, useConnectionRecord } from "../../service/hooks";
import { isOn, serverParamOf, windowServerOf, type WindowServer } from "../../service/windowServer";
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


/** Requests to `apiBase`, bound to the connection in use now: what the editor read under it is never sent under another. */
export function makeRequest(apiBase: string): Request {
  const send = boundToConnection(apiFetch);
  return async (path, init = {}) => {
    const headers: Record<string, string> = {};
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
 * The address of the second window: the editor with the organisation open here, and the server
 * this window works on (`server`: see service/windowServer.ts), which the second window connects to.
 */
export function popupUrl(href: string, orgId: string | null, server: string | null): string {
  const base = href.split("#")[0].split("?")[0];
  const q = new URLSearchParams();
  if (orgId) q.set("org", orgId);
  if (server) q.set("server", server);
  const query = q.toString();
  return `${base}#/org-editor${query ? `?${query}` : ""}`;
}

function openPopup(orgId: string | null, server: string | null) {
  void openPopupWindow(popupUrl(window.location.href, orgId, server), "org-editor-popup", { width: 1400, height: 900, title: "组织编排" });
}

const ORG_TOAST_MS = 3000;
/** Organisation toasts go after 3 s. */
const brief = (show: (text: string) => string) => (text: string) => {
  const id = show(text);
  setTimeout(() => toastDismiss(id), ORG_TOAST_MS);
};
export const orgNotify = { success: brief(toastSuccess), error: brief((s) => toastError(s)) };

/**
 * What the address asks the editor to open, and on which server (on the desktop: the server of the
 * window that opened this one); each time it asks (again) the request counts anew.
 */
function useOrgRequest(): { org: string | null; seq: number; server: WindowServer | null } {
  const read = () => ({
    org: hashParam(window.location.hash, "org"),
    server: IS_DESKTOP ? windowServerOf(hashParam(window.location.hash, "server")) : null,
  });
  const [req, setReq] = useState(() => ({ ...read(), seq: 0 }));
  useEffect(() => {
    const on = () => setReq((r) => ({ ...read(), seq: r.seq + 1 }));
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return req;
}

/**
 * The editor works on this window's own connection, the server its top bar shows. An organisation
 * the address asks for opens only on the server the address names; while the window connects to
 * that server, the editor waits for it instead of showing the server it leaves.
 */
export function OrgEditorHost() {
  const conn = useConnection();
  const record = useConnectionRecord();
  const attempt = useSyncExternalStore(subscribeAttempt, attemptUnderWay, attemptUnderWay);
  const openRequest = useOrgRequest();
  const asked = openRequest.server;
  const here = !asked || isOn(asked, record);
  const connecting = !here && asked.kind === "remote" && attempt?.address === asked.address ? asked.address : null;
  const request = useMemo(() => makeRequest(conn.httpApiBase), [conn.httpApiBase]);
  const openHere = (orgId: string | null) => openPopup(orgId, IS_DESKTOP ? serverParamOf(currentRecord()) : null);
  return (
    <>
      {connecting && (
        <div className="panel card-center" data-connecting={connecting}>
          {t("connect.connecting")} {connecting}
        </div>
      )}
      <Activity mode={connecting ? "hidden" : "visible"}>
        <Suspense fallback={<div className="panel muted">…</div>}>
          <OrgEditorView
            request={request}
            apiBase={conn.httpApiBase}
            localDesktop={IS_DESKTOP && conn.dataMode === "local"}
            token={getAccessToken}
            serviceRunning={conn.shouldUseHttpApi}
            visible
            canPopup={canOpenPopupWindow()}
            openPopup={openHere}
            openRequest={here ? openRequest : undefined}
            notify={orgNotify}
            confirm={confirm}
            exportPackage={exportPackage}
            pickFile={pickFile}
            serviceDown={<ServiceDown title={t("org.title")} />}
          />
        </Suspense>
      </Activity>
    </>
  );
}
