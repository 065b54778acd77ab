// Login screen, server manager (mobile shell), remote-connect dialog, password banner.
import { useState } from "react";
import { t as tt, useT } from "../i18n";
import { IS_MOBILE_SHELL, addServer, getServers, removeServer, setActiveServer, updateServer, type SavedServer } from "../platform";
import { letsInAfterRefusal, login, loginErrorKey, remoteAddress, testConnection, type Standing } from "../service/backend";
import { Button, Dialog, Field } from "../ui";

interface LoginProps {
  apiBaseUrl: string;
  /**
   * What this login is for (a connect attempt waiting for it, an ended session's screen): its token
   * is handed to `onLoginSuccess`, not stored, and an answer that comes once it no longer stands is dropped.
   */
  attempt?: Standing;
  onLoginSuccess: (token?: string) => void;
  onSwitchServer?: () => void;
  onPreview?: () => void;
}

function LoginForm(p: LoginProps & { heading: boolean }) {
  const t = useT();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    const r = await login(password, p.apiBaseUrl, p.attempt);
    // The screen was left meanwhile: its login counts for nothing.
    if (r.ended) return;
    // A refused login: the server may no longer want a password at all, and then lets the page in.
    let inAnyway = false;
    if (!r.success) {
      try {
        inAnyway = await letsInAfterRefusal(p.apiBaseUrl, p.attempt);
      } catch {
        return;
      }
    }
    setBusy(false);
    if (r.success || inAnyway) {
      p.onLoginSuccess(r.token);
      return;
    }
    const m = loginErrorKey(r.error);
    setError(m.key ? tt(m.key) : (m.raw ?? tt("login.failed")));
  };
  return (
    <form className="card login" onSubmit={(e) => { e.preventDefault(); if (password.trim()) void submit(); }}>
      {p.heading && <h2>{t("login.title")}</h2>}
      {IS_MOBILE_SHELL && p.apiBaseUrl && <div className="muted">{p.apiBaseUrl.replace(/^https?:\/\//i, "")}</div>}
      <input type="password" autoFocus placeholder={t("login.password")} value={password} onChange={(e) => setPassword(e.target.value)} />
      {error && <div className="error-text">{error}</div>}
      <button type="submit" className="btn primary" disabled={busy || !password.trim()}>{t("login.submit")}</button>
      <div className="row">
        {p.onPreview && <button type="button" className="link" onClick={p.onPreview}>{t("login.preview")}</button>}
        {p.onSwitchServer && <button type="button" className="link" onClick={p.onSwitchServer}>{t("login.switchServer")}</button>}
      </div>
    </form>
  );
}

/** The login screen in place of the page (the web page's and the mobile shell's gate, an expired session). */
export function LoginScreen(p: LoginProps) {
  return (
    <div className="screen-center">
      <LoginForm {...p} heading />
    </div>
  );
}

/**
 * A login screen over the page (a connect's, or that of the session that ended): the page stays
 * mounted under it, so what the user typed there is still there after the login or when it is
 * left. Esc leaves a connect's too; leaving an ended session's leaves its server and what the page
 * holds of it, so that takes the 切换服务器 link (`escapeLeaves` false).
 */
export function LoginOverlay(p: LoginProps & { escapeLeaves?: boolean }) {
  const t = useT();
  const { escapeLeaves = true, ...login } = p;
  return (
    <Dialog id="login-overlay" className="login-overlay" title={t("login.title")} onClose={escapeLeaves ? p.onSwitchServer : undefined}
      closeOnBackdrop={false} size="small">
      <LoginForm {...login} heading={false} />
    </Dialog>
  );
}

type Mode = { kind: "list" } | { kind: "add" } | { kind: "edit"; server: SavedServer };

export function ServerManagerScreen(p: {
  activeServerId: string | null;
  onConnect: (s: SavedServer) => void;
  onDone?: () => void;
  manageModeInit?: boolean;
}) {
  const t = useT();
  const [servers, setServers] = useState(getServers());
  const [mode, setMode] = useState<Mode>(p.manageModeInit && servers.length ? { kind: "list" } : { kind: "add" });
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [tested, setTested] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const startEdit = (m: Mode) => {
    setMode(m);
    setName(m.kind === "edit" ? m.server.name : "");
    setUrl(m.kind === "edit" ? m.server.url : "");
    setTested(null);
    setError(null);
  };
  const test = async () => {
    setError(null);
    const r = await testConnection(url);
    if (r.ok) setTested(r.version ?? "");
    else setError(r.error ?? null);
  };
  const save = () => {
    let s: SavedServer;
    if (mode.kind === "edit") {
      updateServer(mode.server.id, { name: name.trim() || undefined, url });
      setActiveServer(mode.server.id);
      s = getServers().find((x) => x.id === mode.server.id)!;
    } else s = addServer(name, url);
    setServers(getServers());
    p.onConnect(s);
  };

  if (mode.kind === "list") {
    return (
      <div className="screen-center">
        <div className="card servers">
          <h2>{t("connect.servers")}</h2>
          {servers.map((s) => (
            <div key={s.id} className={`server-row${s.id === p.activeServerId ? " active" : ""}`}>
              <button type="button" className="link grow" onClick={() => { setActiveServer(s.id); p.onConnect(s); }}>
                {s.name} <span className="muted">{s.url}</span>
              </button>
              <button type="button" className="btn" onClick={() => startEdit({ kind: "edit", server: s })}>{t("common.edit")}</button>
              <button type="button" className="btn danger" onClick={() => {
                removeServer(s.id);
                const rest = getServers();
                setServers(rest);
                if (!rest.length) startEdit({ kind: "add" });
              }}>{t("common.delete")}</button>
            </div>
          ))}
          <div className="row">
            <button type="button" className="btn primary" onClick={() => startEdit({ kind: "add" })}>{t("connect.addServer")}</button>
            {p.onDone && <button type="button" className="btn" onClick={p.onDone}>{t("common.back")}</button>}
          </div>
        </div>
      </div>
    );
  }
  return (
    <div className="screen-center">
      <div className="card servers">
        <h2>{t("connect.addServer")}</h2>
        <input placeholder={t("connect.name")} value={name} onChange={(e) => setName(e.target.value)} />
        <input placeholder="192.168.1.100:18901" value={url} onChange={(e) => { setUrl(e.target.value); setTested(null); }} />
        {error && <div className="error-text">{error}</div>}
        {tested !== null && <div className="muted">v{tested}</div>}
        <div className="row">
          {tested === null ? (
            <button type="button" className="btn primary" disabled={!url.trim()} onClick={() => void test()}>{t("connect.test")}</button>
          ) : (
            <button type="button" className="btn primary" onClick={save}>{t("connect.saveConnect")}</button>
          )}
          {servers.length > 0 && <button type="button" className="btn" onClick={() => startEdit({ kind: "list" })}>{t("common.back")}</button>}
        </div>
      </div>
    </div>
  );
}

/**
 * The connect dialog. `connectingTo`: the address of the connect under way; while the typed
 * address is that one, the confirm shows it busy and starts nothing.
 */
export function ConnectDialog(p: { initial: string; connectingTo?: string | null; onCancel: () => void; onConfirm: (url: string) => void }) {
  const t = useT();
  const [addr, setAddr] = useState(p.initial.replace(/^https?:\/\//i, ""));
  const target = remoteAddress(addr);
  const busy = !!p.connectingTo && p.connectingTo === target;
  const submit = () => {
    if (!busy) p.onConfirm(target);
  };
  return (
    <Dialog id="connect-dialog" title={t("connect.title")} onClose={p.onCancel} size="small"
      footer={
        <>
          <Button onClick={p.onCancel}>{t("common.cancel")}</Button>
          <Button variant="primary" icon="connect" busy={busy} onClick={submit}>{t(busy ? "connect.connecting" : "connect.confirm")}</Button>
        </>
      }>
      <form onSubmit={(e) => { e.preventDefault(); submit(); }}>
        <Field label={t("connect.address")}>
          <input autoFocus placeholder="127.0.0.1:18901" value={addr} onChange={(e) => setAddr(e.target.value)} />
        </Field>
      </form>
    </Dialog>
  );
}

export function PasswordBanner(p: { narrow: boolean; onGo: () => void; onDismiss: () => void }) {
  const t = useT();
  return (
    <div className="banner warn">
      <span>{t(p.narrow ? "login.pwBannerShort" : "login.pwBanner")}</span>
      <button type="button" className="btn" onClick={p.onGo}>{t("login.pwBannerGo")}</button>
      <button type="button" className="btn" onClick={p.onDismiss}>{t("login.dismiss")}</button>
    </div>
  );
}
