// The identity view: lists, edits, validates, saves and compiles the agent's identity files.
import { useCallback, useEffect, useRef, useState } from "react";
import { askConfirm } from "../../platform";
import { useBackend, useConnection } from "../../service/hooks";
import {
  BADGES, BANNER_KEY, BANNER_TEXT, COMPILED_OUTPUTS, IDENTITY_TEXT, LatestOnly, MEMORY_CHAR_MAX, NO_SERVICE_TEXT,
  compile, estimateTokens, listFiles, readFile, reload, saveFile, warningKey, type IdentityApi, type IdentityFile,
} from "./identity";

export interface IdentityViewProps {
  /** Whether the backend answers (default: the connection's `shouldUseHttpApi`). */
  serviceRunning?: boolean;
  /** Replaces the page's backend client (tests). */
  api?: IdentityApi;
  /** Replaces the confirm dialog (tests). */
  confirmImpl?: (body: string) => Promise<boolean>;
}

const bannerHidden = () => {
  try {
    return localStorage.getItem(BANNER_KEY) === "1";
  } catch {
    return false;
  }
};

export function IdentityView(p: IdentityViewProps) {
  const backend = useBackend();
  const conn = useConnection();
  const api: IdentityApi = p.api ?? backend;
  const serviceRunning = p.serviceRunning ?? conn.shouldUseHttpApi;
  const [files, setFiles] = useState<IdentityFile[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  // The file whose text `loaded`/`edited` hold: only that one may be shown or saved under `open`.
  const [textOf, setTextOf] = useState<string | null>(null);
  const opener = useRef(new LatestOnly());
  const [loaded, setLoaded] = useState("");
  const [edited, setEdited] = useState("");
  const [notice, setNotice] = useState<{ text: string; error?: boolean } | null>(null);
  const [banner, setBanner] = useState(!bannerHidden());
  const [busy, setBusy] = useState(false);

  const refresh = useCallback(() => listFiles(api).then(setFiles, (e) => setNotice({ text: String(e instanceof Error ? e.message : e), error: true })), [api]);
  useEffect(() => {
    if (serviceRunning) void refresh();
  }, [serviceRunning, refresh]);

  const openFile = async (name: string) => {
    setOpen(name);
    setTextOf(null);
    const r = await opener.current.run(() => readFile(api, name));
    if (r.stale) return;
    setTextOf(name);
    if (r.ok) {
      setLoaded(r.value);
      setEdited(r.value);
    } else {
      setLoaded("");
      setEdited("");
      setNotice({ text: `${IDENTITY_TEXT.loadError}: ${r.error instanceof Error ? r.error.message : String(r.error)}`, error: true });
    }
  };

  if (!serviceRunning)
    return (
      <div className="identity-view">
        <h2>身份配置</h2>
        <p className="empty">{NO_SERVICE_TEXT}</p>
      </div>
    );

  const confirm = p.confirmImpl ?? ((body: string) => new Promise<boolean>((res) => askConfirm(body, () => res(true))));
  const onSave = async () => {
    if (!open || textOf !== open) return;
    const r = await saveFile(api, open, loaded, edited, confirm);
    if (r.kind === "invalid" || r.kind === "failed") setNotice({ text: r.text, error: true });
    else if (r.kind === "saved") {
      setLoaded(edited);
      setNotice({ text: "已保存并重载" });
      setTimeout(() => setNotice((n) => (n?.text === "已保存并重载" ? null : n)), 3000);
      void refresh();
    }
  };
  const onCompile = async (mode: "rules" | "llm") => {
    setBusy(true);
    try {
      setNotice({ text: await compile(api, mode) });
      void refresh();
      if (open?.startsWith("runtime/")) await openFile(open);
    } catch (e) {
      setNotice({ text: e instanceof Error ? e.message : String(e), error: true });
    } finally {
      setBusy(false);
    }
  };
  const onReload = () =>
    reload(api).then(
      () => setNotice({ text: IDENTITY_TEXT.reloadSuccess }),
      (e) => setNotice({ text: `${IDENTITY_TEXT.reloadError}: ${e instanceof Error ? e.message : String(e)}`, error: true }),
    );

  const entry = files.find((f) => f.name === open);
  const tokens = estimateTokens(edited);
  const budget = entry?.budget_tokens;
  const chars = [...edited].length;
  const warn = open ? warningKey(open) : null;
  const group = (rt: boolean) => files.filter((f) => !!f.is_runtime === rt).map((f) => (
    <li key={f.name}>
      <button type="button" className={`btn small${f.name === open ? " active" : ""}`} data-file={f.name} onClick={() => void openFile(f.name)}>{f.name}</button>
    </li>
  ));

  return (
    <div className="identity-view">
      <h2>身份配置</h2>
      {banner && (
        <div className="banner" id="identity-banner">
          <span>{BANNER_TEXT}</span>
          <button type="button" className="btn small" onClick={() => { try { localStorage.setItem(BANNER_KEY, "1"); } catch { /* storage off */ } setBanner(false); }}>×</button>
        </div>
      )}
      <div className="cfg-row">
        <button type="button" className="btn small" id="identity-compile-llm" disabled={busy} onClick={() => void onCompile("llm")}>LM 优化</button>
        <button type="button" className="btn small" id="identity-compile-rules" disabled={busy} onClick={() => void onCompile("rules")}>规则编译</button>
        <button type="button" className="btn small" id="identity-reload" onClick={() => void onReload()}>重载</button>
      </div>
      {notice && <div className={`notice${notice.error ? " error" : ""}`} id="identity-notice" style={{ whiteSpace: "pre-wrap" }}>{notice.text}</div>}
      <div className="identity-body" style={{ display: "flex", gap: 12 }}>
        <nav className="identity-files">
          <h4>源文件</h4>
          <ul>{group(false)}</ul>
          <h4>运行时文件</h4>
          <ul>{group(true)}</ul>
        </nav>
        {open && (
          <div className="identity-editor" style={{ flex: 1 }}>
            <div className="cfg-row">
              <strong>{open}</strong>
              {BADGES[open] && <span className="badge">{IDENTITY_TEXT[BADGES[open]]}</span>}
              {(COMPILED_OUTPUTS[open] ?? []).map((o) => (
                <a key={o} href="#" onClick={(e) => { e.preventDefault(); void openFile(o); }}>{o}</a>
              ))}
            </div>
            {warn && <div className="warning" id="identity-warning">{IDENTITY_TEXT[warn]}</div>}
            <textarea id="identity-text" value={textOf === open ? edited : ""} readOnly={textOf !== open} spellCheck={false} rows={24}
              style={{ width: "100%" }} onChange={(e) => setEdited(e.target.value)} />
            <div className="cfg-row identity-counters">
              {open === "MEMORY.md" && (
                <span id="identity-chars" style={chars > MEMORY_CHAR_MAX ? { color: "red" } : undefined}>
                  {`${chars} / ${MEMORY_CHAR_MAX} 字符`}{chars > MEMORY_CHAR_MAX ? ` ${IDENTITY_TEXT.charCountExceeded}` : ""}
                </span>
              )}
              <span id="identity-tokens" style={budget !== undefined && tokens > budget ? { color: "red" } : undefined}>
                {budget !== undefined ? `~${tokens} / ${budget} tokens` : `~${tokens} tokens`}
                {budget !== undefined && tokens > budget ? ` ${IDENTITY_TEXT.tokenOverBudget}` : ""}
              </span>
              <button type="button" className="btn primary" id="identity-save" disabled={textOf !== open || edited === loaded} onClick={() => void onSave()}>保存</button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
