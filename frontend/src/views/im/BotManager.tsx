// The IM bot manager: the bot list, the editor and the guided creation, with the QR dialogs for credentials.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { t, useT, type TextKey } from "../../i18n";
import { askConfirm, IS_WEB, toastError, toastSuccess } from "../../platform";
import { apiFetch, backendJson, boundToConnection, jsonBody, onWsEvent } from "../../service/backend";
import { Button, Dialog, EmptyState, Icon, IconButton, ListState, Switch, useReadState } from "../../ui";
import {
  BOT_TYPES, EDITOR_TYPES, LOAD_RETRY_MS, TYPE_VARIANT, autoName, choiceLabel, credentialsFilled, guidedSteps, mainFields, newBot,
  newBotId, pairingDigits, qrFor, randomPairingCode, sanitizeId, saveRequest, typeLabel, withType, type Bot, type CredField, type Profile,
} from "./bots";
import { QrDialog } from "./QrDialog";
import type { Creds } from "./qr";
import { emojiDrawable } from "../../ui/emoji";

const drawableIcon = (icon: string | undefined) => (icon && emojiDrawable(icon) ? icon : null);
import { startPolling } from "../../service/poll";
import { isNoService, isStale } from "../../service/backend/connection";

export interface BotManagerProps {
  apiBase?: string;
  multiAgentEnabled: boolean;
  onRequestRestart: () => Promise<void>;
  venvDir: string;
  apiBaseUrl: string;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A request of the list's connection: under another connection it sends nothing. */
type Request = typeof apiFetch;

async function send(request: Request, method: string, url: string, body?: unknown) {
  await backendJson(url, jsonBody(method, body), request);
}

function SecretInput(p: { value: string; placeholder?: string; secret?: boolean; onChange: (v: string) => void; k: string }) {
  const t = useT();
  const [shown, setShown] = useState(false);
  return (
    <span className="cfg-input-row">
      <input type={p.secret && !shown ? "password" : "text"} data-cred={p.k} value={p.value} placeholder={p.placeholder}
        autoComplete="off" spellCheck={false} onChange={(e) => p.onChange(e.target.value)} />
      {p.secret && <IconButton icon={shown ? "hide" : "show"} label={t(shown ? "imBots.hide" : "imBots.show")} onClick={() => setShown(!shown)} />}
    </span>
  );
}

/** The credential fields, switches and QR button of one bot. */
function CredentialsForm(p: { bot: Bot; set: (b: Bot) => void; venvDir: string; apiBaseUrl: string; onQr: (k: "feishu" | "qqbot" | "wecom" | "wechat") => void; part: "all" | "creds" | "extra" }) {
  const b = p.bot;
  const c = b.credentials;
  const setC = (k: string, v: string) => p.set({ ...b, credentials: { ...c, [k]: v } });
  const sw = (k: string, dflt: boolean) => (c[k] === undefined ? dflt : c[k] === "true");
  const field = (f: CredField) => (
    <label key={f.key} className="cfg-field"><span className="cfg-label">{f.label}</span>
      <SecretInput k={f.key} value={c[f.key] ?? ""} placeholder={f.placeholder} secret={f.secret} onChange={(v) => setC(f.key, v)} /></label>
  );
  const toggle = (k: string, label: TextKey, dflt: boolean) => (
    <Switch key={k} className="cfg-switch" checked={sw(k, dflt)} onChange={(on) => setC(k, on ? "true" : "false")} label={t(label)} />
  );
  const qr = qrFor(b.type, p.venvDir, p.apiBaseUrl);
  const all = BOT_TYPES[b.type]?.fields ?? [];
  const extras = p.part !== "creds";
  function extraSwitches() {
    return (
      <>
      {true && b.type === "feishu" && (
        <>
          {toggle("streaming_enabled", "imBots.streaming", false)}
          {toggle("group_streaming", "imBots.groupStreaming", false)}
          <label className="cfg-field"><span className="cfg-label">{t("imBots.groupResponse")}</span>
            <select value={c.group_response_mode || "mention_only"} onChange={(e) => setC("group_response_mode", e.target.value)}>
              <option value="mention_only">{t("imBots.mentionOnly")}</option><option value="smart">{t("imBots.smart")}</option><option value="always">{t("imBots.always")}</option>
            </select></label>
        </>
      )}
      {true && b.type === "qqbot" && toggle("sandbox", "imBots.sandbox", false)}
      {true && ["feishu", "dingtalk", "telegram", "qqbot", "wechat"].includes(b.type) && toggle("footer_elapsed", "imBots.footerElapsed", true)}
      {true && ["feishu", "dingtalk", "telegram"].includes(b.type) && toggle("footer_status", "imBots.footerStatus", true)}
      </>
    );
  }
  if (p.part === "extra") return <div className="im-creds">{extraSwitches()}</div>;
  return (
    <div className="im-creds">
      {qr && <Button className="small" data-qr={qr.kind} onClick={() => p.onQr(qr.kind)}>{qr.label}</Button>}
      {mainFields(b.type).map(field)}
      {b.type === "telegram" && (
        <>
          <label className="cfg-field"><span className="cfg-label">Pairing Code</span>
            <span className="cfg-input-row">
              <input data-cred="pairing_code" value={c.pairing_code ?? ""} onChange={(e) => setC("pairing_code", pairingDigits(e.target.value))} />
              <button type="button" className="btn small" onClick={() => setC("pairing_code", randomPairingCode())}>{t("imBots.random")}</button>
            </span></label>
          <details><summary>{t("imBots.advanced")}</summary>{all.filter((f) => f.key === "proxy" || f.key === "webhook_url").map(field)}</details>
        </>
      )}
      {b.type === "qqbot" && (
        <label className="cfg-field"><span className="cfg-label">{t("imBots.mode")}</span>
          <select value={c.mode || "websocket"} onChange={(e) => setC("mode", e.target.value)}>
            <option value="websocket">WebSocket</option><option value="webhook">Webhook</option>
          </select></label>
      )}
      {extras && extraSwitches()}
    </div>
  );
}

function applyQr(b: Bot, creds: Creds): Bot {
  return { ...b, credentials: { ...b.credentials, ...creds } };
}

function Editor(p: BotManagerProps & { request: Request; initial: Bot; creating: boolean; profiles: Profile[]; base: string; onClose: () => void; onSaved: () => void }) {
  const t = useT();
  const [b, setB] = useState<Bot>(p.initial);
  const [saving, setSaving] = useState(false);
  const [qr, setQr] = useState<null | "feishu" | "qqbot" | "wecom" | "wechat">(null);
  const save = async (restart: boolean) => {
    setSaving(true);
    try {
      const r = saveRequest(p.base, b, p.creating);
      await send(p.request, r.method, r.url, r.body);
      toastSuccess(t("imBots.saved"));
      p.onSaved();
      p.onClose();
      if (restart) await p.onRequestRestart();
    } catch (e) {
      if (isStale(e)) return;
      toastError(errText(e) || t("imBots.saveFailed"));
    } finally {
      setSaving(false);
    }
  };
  const variant = TYPE_VARIANT[b.type];
  const baseType = EDITOR_TYPES.includes(b.type) ? b.type : variant;
  return (
    <Dialog id="im-bot-editor" className="im-editor" size="large" title={t(p.creating ? "imBots.create" : "imBots.edit")}
      onClose={p.onClose} closeOnBackdrop={false}
      footer={
        <>
          <Button onClick={p.onClose}>{t("imBots.cancel")}</Button>
          <Button id="im-bot-save" disabled={!b.id || saving} onClick={() => void save(false)}>{t("imBots.saveOnly")}</Button>
          <Button variant="primary" disabled={!b.id || saving} onClick={() => void save(true)}>{t("imBots.apply")}</Button>
        </>
      }>
        {p.creating && (
          <label className="cfg-field"><span className="cfg-label">ID</span>
            <input id="im-bot-id" value={b.id} onChange={(e) => setB({ ...b, id: sanitizeId(e.target.value) })} />
            <span className="cfg-help">{t("imBots.idHelp")}</span></label>
        )}
        <label className="cfg-field"><span className="cfg-label">{t("imBots.name")}</span>
          <span className="cfg-input-row"><input id="im-bot-name" value={b.name} onChange={(e) => setB({ ...b, name: e.target.value })} />
            <button type="button" className="btn small" onClick={() => setB({ ...b, name: autoName(b.type, b.agent_profile_id, p.profiles) })}>{t("imBots.autoName")}</button></span></label>
        <label className="cfg-field"><span className="cfg-label">{t("imBots.agent")}</span>
          <select value={b.agent_profile_id} onChange={(e) => setB({ ...b, agent_profile_id: e.target.value })}>
            <option value="default">{t("imBots.defaultAgent")}</option>
            {p.profiles.map((x) => <option key={x.id} value={x.id}>{x.icon ? `${x.icon} ` : ""}{x.name || x.id}</option>)}
          </select></label>
        {p.creating && (
          <label className="cfg-field"><span className="cfg-label">{t("imBots.type")}</span>
            <select id="im-bot-type" value={baseType} onChange={(e) => setB(withType(b, e.target.value))}>
              {EDITOR_TYPES.map((ty) => <option key={ty} value={ty}>{choiceLabel(ty)}</option>)}
            </select></label>
        )}
        {p.creating && variant && (
          <Switch id="im-bot-variant" className="cfg-switch" checked={b.type === "wework" || b.type === "onebot"} onChange={() => setB(withType(b, variant))}
            label={t(b.type.startsWith("wework") ? "imBots.httpMode" : "imBots.forwardWs")} />
        )}
        <Switch className="cfg-switch" checked={b.enabled} onChange={(on) => setB({ ...b, enabled: on })} label={t("imBots.enabledSwitch")} />
        <CredentialsForm bot={b} set={setB} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onQr={setQr} part="all" />
      {qr && <QrDialog kind={qr} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onClose={() => setQr(null)}
        onSuccess={(c) => { setB((x) => applyQr(x, c)); setQr(null); }} />}
    </Dialog>
  );
}

const GUIDED_PLATFORMS = ["wechat", "feishu", "dingtalk", "wework_ws", "qqbot", "telegram", "onebot_reverse"];
const STEP_IDS = ["platform", "agent", "mode", "identity", "credentials", "extra", "done"] as const;
type StepName = (typeof STEP_IDS)[number];
const stepLabel = (s: string) => ((STEP_IDS as readonly string[]).includes(s) ? t(`imBots.steps.${s as StepName}`) : s);

function Guided(p: BotManagerProps & { request: Request; profiles: Profile[]; base: string; onClose: () => void; onSaved: () => void }) {
  const t = useT();
  const [b, setB] = useState<Bot>({ id: "", type: "", name: "", agent_profile_id: "default", enabled: true, credentials: {} });
  const [at, setAt] = useState(0);
  const [reached, setReached] = useState(0);
  const [qr, setQr] = useState<null | "feishu" | "qqbot" | "wecom" | "wechat">(null);
  const [saving, setSaving] = useState(false);
  const steps = guidedSteps(b.type);
  const step = steps[at];
  const go = (i: number) => { setAt(i); setReached((r) => Math.max(r, i)); };
  const next = () => {
    if (step === "platform" && !b.type) return;
    if (step === "credentials" && !credentialsFilled(b)) { toastError(t("imBots.needCreds")); return; }
    go(at + 1);
  };
  const pick = (type: string) => { setB({ ...b, type, credentials: {}, id: newBotId(type), name: autoName(type, b.agent_profile_id, p.profiles) }); setReached(0); };
  const finish = async (restart: boolean) => {
    setSaving(true);
    try {
      const r = saveRequest(p.base, { ...b, enabled: true }, true);
      await send(p.request, r.method, r.url, r.body);
      toastSuccess(t("imBots.created"));
      p.onSaved();
      p.onClose();
      if (restart) await p.onRequestRestart();
    } catch (e) {
      if (isStale(e)) return;
      toastError(errText(e) || t("imBots.saveFailed"));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog id="im-guided" className="im-guided" size="large" title={t("imBots.guided")} onClose={p.onClose}
      footer={
        <>
          {at > 0 && <Button onClick={() => setAt(at - 1)}>{t("imBots.back")}</Button>}
          {step !== "done" && <Button variant="primary" id="im-guided-next" onClick={next}>{t("imBots.next")}</Button>}
          {step === "done" && (
            <>
              <Button disabled={!b.id || saving} onClick={() => void finish(false)}>{t("imBots.saveOnly")}</Button>
              <Button variant="primary" disabled={!b.id || saving} onClick={() => void finish(true)}>{t("imBots.apply")}</Button>
            </>
          )}
        </>
      }>
      <div className="im-guided-body" data-step={step}>
        <div className="im-steps">
          {steps.map((s, i) => (
            <button key={s} type="button" className={`btn small${i === at ? " primary" : ""}`} disabled={i > reached} onClick={() => setAt(i)}>{stepLabel(s)}</button>
          ))}
        </div>
        {step === "platform" && (
          <div className="cfg-platforms">
            {GUIDED_PLATFORMS.map((ty) => (
              <button key={ty} type="button" className={`cfg-platform${b.type === ty ? " active" : ""}`} data-type={ty} onClick={() => pick(ty)}>
                <Icon name="bot" className="cfg-logo" /><span>{choiceLabel(ty)}</span>
              </button>
            ))}
          </div>
        )}
        {step === "agent" && (
          <>
            {!p.multiAgentEnabled && <p className="cfg-help">{t("imBots.needMulti")}</p>}
            <select value={b.agent_profile_id} onChange={(e) => setB({ ...b, agent_profile_id: e.target.value })}>
              <option value="default">{t("imBots.defaultAgent")}</option>
              {p.profiles.map((x) => <option key={x.id} value={x.id}>{x.name || x.id}</option>)}
            </select>
          </>
        )}
        {step === "mode" && (
          <Switch className="cfg-switch" checked={b.type === "wework" || b.type === "onebot"} onChange={() => setB(withType(b, TYPE_VARIANT[b.type]))}
            label={t(b.type.startsWith("wework") ? "imBots.httpMode" : "imBots.forwardWs")} />
        )}
        {step === "identity" && (
          <>
            <label className="cfg-field"><span className="cfg-label">ID</span><input value={b.id} onChange={(e) => setB({ ...b, id: sanitizeId(e.target.value) })} /></label>
            <label className="cfg-field"><span className="cfg-label">{t("imBots.name")}</span><input value={b.name} onChange={(e) => setB({ ...b, name: e.target.value })} /></label>
          </>
        )}
        {step === "credentials" && <CredentialsForm bot={b} set={setB} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onQr={setQr} part="creds" />}
        {step === "extra" && <CredentialsForm bot={b} set={setB} venvDir="" apiBaseUrl="" onQr={setQr} part="extra" />}
      </div>
      {qr && <QrDialog kind={qr} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onClose={() => setQr(null)}
        onSuccess={(c) => { setB((x) => applyQr(x, c)); setQr(null); }} />}
    </Dialog>
  );
}

export function BotManager(p: BotManagerProps) {
  const t = useT();
  const base = (p.apiBase ?? "http://127.0.0.1:18901").replace(/\/+$/, "");
  const [bots, setBots] = useState<Bot[]>([]);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [editing, setEditing] = useState<{ bot: Bot; creating: boolean } | null>(null);
  const [guided, setGuided] = useState(false);
  // No service in use: the request door sent nothing, and the section says so.
  const [noService, setNoService] = useState(false);
  const { state: readState, done: readDone, failed: readFailed } = useReadState();
  const alive = useRef(true);
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Bound to the connection the list is read under.
  const request = useMemo(() => boundToConnection(apiFetch), [base]);

  const load = useCallback(async (attempt = 0) => {
    if (retry.current) clearTimeout(retry.current);
    retry.current = null;
    try {
      const j = await backendJson<{ bots?: Bot[] }>(`${base}/api/agents/bots`, {}, request);
      if (alive.current) {
        setBots(Array.isArray(j.bots) ? j.bots : []);
        readDone();
      }
    } catch (e) {
      // An answer for a connection left meanwhile: the view's new connection loads its own.
      if (isStale(e)) return;
      if (isNoService(e)) {
        if (alive.current) setNoService(true);
        return;
      }
      // The list says it could not be read (not that there are no bots) while the retries go on.
      if (alive.current) readFailed(e);
      if (alive.current && attempt < LOAD_RETRY_MS.length) retry.current = setTimeout(() => void load(attempt + 1), LOAD_RETRY_MS[attempt]);
    }
  }, [base, request, readDone, readFailed]);

  useEffect(() => {
    alive.current = true;
    void load();
    backendJson<{ profiles?: Profile[] }>(`${base}/api/agents/profiles`, {}, request).then((j) => {
      if (alive.current && Array.isArray(j.profiles)) setProfiles(j.profiles);
    }, () => {});
    const stopPolling = startPolling(load, IS_WEB ? 60000 : 30000);
    const off = IS_WEB ? onWsEvent((ev: string) => { if (ev === "im:bot_config_changed") void load(); }) : () => {};
    return () => {
      alive.current = false;
      stopPolling();
      if (retry.current) clearTimeout(retry.current);
      off();
    };
  }, [base, load, request]);

  const toggle = (b: Bot) => {
    send(request, "POST", `${base}/api/agents/bots/${encodeURIComponent(b.id)}/toggle`, { enabled: !b.enabled })
      .then(() => { toastSuccess(t("imBots.toggled")); void load(); }, (e) => !isStale(e) && toastError(errText(e)));
  };
  const remove = (b: Bot) => askConfirm(t("imBots.confirmDelete"), () => {
    send(request, "DELETE", `${base}/api/agents/bots/${encodeURIComponent(b.id)}`)
      .then(() => { toastSuccess(t("imBots.deleted")); void load(); }, (e) => !isStale(e) && toastError(t("imBots.deleteFailed", { error: errText(e) })));
  });
  const profile = (id: string) => profiles.find((x) => x.id === id);

  if (noService)
    return (
      <section className="panel cfg-section im-bots" id="im-bots">
        <div className="cfg-row"><h3>{t("imBots.title")}</h3></div>
        <div className="service-down-text" data-service-down="">
          <Icon name="server" size={20} />
          <span>{t("views.serviceDown")}</span>
        </div>
      </section>
    );

  return (
    <section className="panel cfg-section im-bots" id="im-bots">
      <div className="cfg-row">
        <h3>{t("imBots.title")}</h3>
        <Button className="small" icon="refresh" onClick={() => void load()}>{t("imBots.refresh")}</Button>
        <Button className="small" id="im-guided-open" onClick={() => setGuided(true)}>{t("imBots.guided")}</Button>
        <Button className="small" variant="primary" icon="add" id="im-bot-create" onClick={() => setEditing({ bot: newBot(profiles), creating: true })}>{t("imBots.create")}</Button>
      </div>
      <ListState state={readState} count={bots.length} onRetry={() => void load()}
        empty={<EmptyState className="im-empty" icon="bot" title={t("imBots.empty")} text={t("imBots.emptyHint")} />} />
      {bots.length === 0 ? null : (
        <div className="im-bot-list">
          {bots.map((b) => (
            <div key={b.id} className={`im-bot-card${b.enabled ? "" : " disabled"}`} data-bot={b.id} style={b.enabled ? undefined : { opacity: 0.55 }}>
              <span className="badge"><Icon name="bot" /> {typeLabel(b.type)}</span>
              <span className="badge">{t(b.enabled ? "imBots.enabled" : "imBots.disabled")}</span>
              <span className="im-bot-agent">{drawableIcon(profile(b.agent_profile_id)?.icon) || <Icon name="agentManager" />}</span>
              <strong>{b.name || b.id}</strong> <code>{b.id}</code>
              <span className="im-bot-actions">
                <Button className="small" onClick={() => toggle(b)}>{t(b.enabled ? "imBots.disable" : "imBots.enable")}</Button>
                <Button className="small" icon="edit" onClick={() => setEditing({ bot: { ...b, credentials: { ...b.credentials } }, creating: false })}>{t("imBots.editAction")}</Button>
                <Button className="small" variant="danger" icon="delete" onClick={() => remove(b)}>{t("imBots.delete")}</Button>
              </span>
            </div>
          ))}
        </div>
      )}
      {editing && <Editor {...p} request={request} base={base} initial={editing.bot} creating={editing.creating} profiles={profiles} onClose={() => setEditing(null)} onSaved={() => void load()} />}
      {guided && <Guided {...p} request={request} base={base} profiles={profiles} onClose={() => setGuided(false)} onSaved={() => void load()} />}
    </section>
  );
}
