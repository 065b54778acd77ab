// Binds the organisation editor to the page: backend requests, toasts,
// confirmations, the save dialog, file picks and the pop-up window. The view
// itself loads on first use.
import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { t } from "../../i18n";
import { apiFetch, getAccessToken } from "../../service/backend";
import { useConnection } from "../../service/hooks";
import { ServiceDown } from "../../ui/ServiceDown";
import {
  askConfirm,
  canOpenPopupWindow,
  IS_DESKTOP,
  openPopupWindow,
  saveFileDialog,
  toastError,
  toastSuccess,
  writeTextFile,
} from "../../platform";
import { getConfirm, subscribeNotify } from "../../platform/notify";
import type { Request } from "./api";
import { hashParam } from "../../shell/routes";

const OrgEditorView = lazy(() => import("./OrgEditorView"));


export function makeRequest(apiBase: string): Request {
  return async (path, init = {}) => {
    const headers: Record<string, string> = {};
    let body: BodyInit | undefined;
    if (init.form) body = init.form;
    else if (init.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(init.body);
    }
    const resp = await apiFetch(`${apiBase}${path}`, { method: init.method ?? "GET", headers, body });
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

/** The second window shows the editor with the organisation open here. */
function openPopup(orgId: string | null) {
  const base = window.location.href.split("#")[0].split("?")[0];
  const hash = orgId ? `#/org-editor?org=${encodeURIComponent(orgId)}` : "#/org-editor";
  void openPopupWindow(`${base}${hash}`, "org-editor-popup", { width: 1400, height: 900, title: "组织编排" });
}

/** What the address asks the editor to open; each time it asks (again) the request counts anew. */
function useOrgRequest(): { org: string | null; seq: number } {
  const [req, setReq] = useState(() => ({ org: hashParam(window.location.hash, "org"), seq: 0 }));
  useEffect(() => {
    const on = () => setReq((r) => ({ org: hashParam(window.location.hash, "org"), seq: r.seq + 1 }));
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return req;
}

export function OrgEditorHost() {
  const conn = useConnection();
  const p = {
    apiBase: conn.httpApiBase,
    serviceRunning: conn.shouldUseHttpApi,
    localDesktop: IS_DESKTOP && conn.dataMode === "local",
    visible: true,
  };
  const request = useCallback(makeRequest(p.apiBase), [p.apiBase]);
  const openRequest = useOrgRequest();
  return (
    <Suspense fallback={<div className="panel muted">…</div>}>
      <OrgEditorView
        request={request}
        apiBase={p.apiBase}
        localDesktop={p.localDesktop}
        token={getAccessToken}
        serviceRunning={p.serviceRunning}
        visible={p.visible}
        canPopup={canOpenPopupWindow()}
        openPopup={openPopup}
        openRequest={openRequest}
        notify={{ success: toastSuccess, error: (s) => void toastError(s) }}
        confirm={confirm}
        exportPackage={exportPackage}
        pickFile={pickFile}
        serviceDown={<ServiceDown title={t("org.title")} />}
      />
    </Suspense>
  );
}
