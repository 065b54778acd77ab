// The IM bot manager: the bot list, the editor and the guided creation, with the QR dialogs for credentials.
import { useCallback, useEffect, useRef, useState } from "react";
import { askConfirm, IS_WEB, toastError, toastSuccess } from "../../platform";
import { backendJson, jsonBody, onWsEvent } from "../../service/backend";
import {
  BOT_TYPES, EDITOR_TYPES, LOAD_RETRY_MS, TYPE_VARIANT, autoName, credentialsFilled, guidedSteps, mainFields, newBot,
  newBotId, pairingDigits, qrFor, randomPairingCode, sanitizeId, saveRequest, withType, type Bot, type CredField, type Profile,
} from "./bots";
import { QrDialog } from "./QrDialog";
import type { Creds } from "./qr";

export interface BotManagerProps {
  apiBase?: string;
  multiAgentEnabled: boolean;
  onRequestRestart: () => Promise<void>;
  venvDir: string;
  apiBaseUrl: string;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function send(method: string, url: string, body?: unknown) {
  await backendJson(url, jsonBody(method, body));
}

function SecretInput(p: { value: string; placeholder?: string; secret?: boolean; onChange: (v: string) => void; k: string }) {
  const [shown, setShown] = useState(false);
  return (
    <span className="cfg-input-row">
      <input type={p.secret && !shown ? "password" : "text"} data-cred={p.k} value={p.value} placeholder={p.placeholder}
        autoComplete="off" spellCheck={false} onChange={(e) => p.onChange(e.target.value)} />
      {p.secret && <button type="button" className="btn small" onClick={() => setShown(!shown)}>{shown ? "隐藏" : "显示"}</button>}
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
  const toggle = (k: string, label: string, dflt: boolean) => (
    <label key={k} className="cfg-switch"><input type="checkbox" checked={sw(k, dflt)} onChange={(e) => setC(k, e.target.checked ? "true" : "false")} />{label}</label>
  );
  const qr = qrFor(b.type, p.venvDir, p.apiBaseUrl);
  const all = BOT_TYPES[b.type]?.fields ?? [];
  const extras = p.part !== "creds";
  function extraSwitches() {
    return (
      <>
      {true && b.type === "feishu" && (
        <>
          {toggle("streaming_enabled", "流式输出", false)}
          {toggle("group_streaming", "群聊流式输出", false)}
          <label className="cfg-field"><span className="cfg-label">群聊响应</span>
            <select value={c.group_response_mode || "mention_only"} onChange={(e) => setC("group_response_mode", e.target.value)}>
              <option value="mention_only">仅 @ 时回复</option><option value="smart">智能</option><option value="always">总是</option>
            </select></label>
        </>
      )}
      {true && b.type === "qqbot" && toggle("sandbox", "沙箱环境", false)}
      {true && ["feishu", "dingtalk", "telegram", "qqbot", "wechat"].includes(b.type) && toggle("footer_elapsed", "显示耗时", true)}
      {true && ["feishu", "dingtalk", "telegram"].includes(b.type) && toggle("footer_status", "显示状态", true)}
      </>
    );
  }
  if (p.part === "extra") return <div className="im-creds">{extraSwitches()}</div>;
  return (
    <div className="im-creds">
      {qr && <button type="button" className="btn small" data-qr={qr.kind} onClick={() => p.onQr(qr.kind)}>{qr.label}</button>}
      {mainFields(b.type).map(field)}
      {b.type === "telegram" && (
        <>
          <label className="cfg-field"><span className="cfg-label">Pairing Code</span>
            <span className="cfg-input-row">
              <input data-cred="pairing_code" value={c.pairing_code ?? ""} onChange={(e) => setC("pairing_code", pairingDigits(e.target.value))} />
              <button type="button" className="btn small" onClick={() => setC("pairing_code", randomPairingCode())}>随机生成</button>
            </span></label>
          <details><summary>高级</summary>{all.filter((f) => f.key === "proxy" || f.key === "webhook_url").map(field)}</details>
        </>
      )}
      {b.type === "qqbot" && (
        <label className="cfg-field"><span className="cfg-label">模式</span>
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

function Editor(p: BotManagerProps & { initial: Bot; creating: boolean; profiles: Profile[]; base: string; onClose: () => void; onSaved: () => void }) {
  const [b, setB] = useState<Bot>(p.initial);
  const [saving, setSaving] = useState(false);
  const [qr, setQr] = useState<null | "feishu" | "qqbot" | "wecom" | "wechat">(null);
  const save = async (restart: boolean) => {
    setSaving(true);
    try {
      const r = saveRequest(p.base, b, p.creating);
      await send(r.method, r.url, r.body);
      toastSuccess("Bot 保存成功");
      p.onSaved();
      p.onClose();
      if (restart) await p.onRequestRestart();
    } catch (e) {
      toastError(errText(e) || "Bot 保存失败");
    } finally {
      setSaving(false);
    }
  };
  const variant = TYPE_VARIANT[b.type];
  const baseType = EDITOR_TYPES.includes(b.type) ? b.type : variant;
  return (
    <div className="modal-backdrop">
      <div className="modal im-editor" id="im-bot-editor">
        <h3>{p.creating ? "创建 Bot" : "编辑 Bot"}</h3>
        {p.creating && (
          <label className="cfg-field"><span className="cfg-label">ID</span>
            <input id="im-bot-id" value={b.id} onChange={(e) => setB({ ...b, id: sanitizeId(e.target.value) })} />
            <span className="cfg-help">唯一标识，创建后不可更改</span></label>
        )}
        <label className="cfg-field"><span className="cfg-label">名称</span>
          <span className="cfg-input-row"><input id="im-bot-name" value={b.name} onChange={(e) => setB({ ...b, name: e.target.value })} />
            <button type="button" className="btn small" onClick={() => setB({ ...b, name: autoName(b.type, b.agent_profile_id, p.profiles) })}>自动命名</button></span></label>
        <label className="cfg-field"><span className="cfg-label">Agent</span>
          <select value={b.agent_profile_id} onChange={(e) => setB({ ...b, agent_profile_id: e.target.value })}>
            <option value="default">默认 Agent</option>
            {p.profiles.map((x) => <option key={x.id} value={x.id}>{x.icon ? `${x.icon} ` : ""}{x.name || x.id}</option>)}
          </select></label>
        {p.creating && (
          <label className="cfg-field"><span className="cfg-label">类型</span>
            <select id="im-bot-type" value={baseType} onChange={(e) => setB(withType(b, e.target.value))}>
              {EDITOR_TYPES.map((t) => <option key={t} value={t}>{t === "wework_ws" ? "企业微信" : t === "onebot_reverse" ? "OneBot" : BOT_TYPES[t].label}</option>)}
            </select></label>
        )}
        {p.creating && variant && (
          <label className="cfg-switch"><input type="checkbox" id="im-bot-variant" checked={b.type === "wework" || b.type === "onebot"} onChange={() => setB(withType(b, variant))} />
            {b.type.startsWith("wework") ? "使用 HTTP 回调模式（需公网地址）" : "使用正向 WS 模式（主动连接 OneBot 服务）"}</label>
        )}
        <label className="cfg-switch"><input type="checkbox" checked={b.enabled} onChange={(e) => setB({ ...b, enabled: e.target.checked })} />启用</label>
        <CredentialsForm bot={b} set={setB} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onQr={setQr} part="all" />
        <div className="cfg-footer">
          <button type="button" className="btn" onClick={p.onClose}>取消</button>
          <button type="button" className="btn" id="im-bot-save" disabled={!b.id || saving} onClick={() => void save(false)}>仅保存</button>
          <button type="button" className="btn primary" disabled={!b.id || saving} onClick={() => void save(true)}>应用并重启</button>
        </div>
      </div>
      {qr && <QrDialog kind={qr} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onClose={() => setQr(null)}
        onSuccess={(c) => { setB((x) => applyQr(x, c)); setQr(null); }} />}
    </div>
  );
}

const GUIDED_PLATFORMS = ["wechat", "feishu", "dingtalk", "wework_ws", "qqbot", "telegram", "onebot_reverse"];
const STEP_LABEL: Record<string, string> = { platform: "平台", agent: "Agent", mode: "模式", identity: "ID 与名称", credentials: "凭据", extra: "扩展", done: "完成" };

function Guided(p: BotManagerProps & { profiles: Profile[]; base: string; onClose: () => void; onSaved: () => void }) {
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
    if (step === "credentials" && !credentialsFilled(b)) { toastError("请至少填写一项凭据信息"); return; }
    go(at + 1);
  };
  const pick = (type: string) => { setB({ ...b, type, credentials: {}, id: newBotId(type), name: autoName(type, b.agent_profile_id, p.profiles) }); setReached(0); };
  const finish = async (restart: boolean) => {
    setSaving(true);
    try {
      const r = saveRequest(p.base, { ...b, enabled: true }, true);
      await send(r.method, r.url, r.body);
      toastSuccess("机器人创建成功");
      p.onSaved();
      p.onClose();
      if (restart) await p.onRequestRestart();
    } catch (e) {
      toastError(errText(e) || "Bot 保存失败");
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="modal-backdrop" onClick={() => { if (!qr) p.onClose(); }}>
      <div className="modal im-guided" id="im-guided" data-step={step} onClick={(e) => e.stopPropagation()}>
        <h3>引导创建</h3>
        <div className="im-steps">
          {steps.map((s, i) => (
            <button key={s} type="button" className={`btn small${i === at ? " primary" : ""}`} disabled={i > reached} onClick={() => setAt(i)}>{STEP_LABEL[s]}</button>
          ))}
        </div>
        {step === "platform" && (
          <div className="cfg-platforms">
            {GUIDED_PLATFORMS.map((t) => (
              <button key={t} type="button" className={`cfg-platform${b.type === t ? " active" : ""}`} data-type={t} onClick={() => pick(t)}>
                <span className="cfg-logo">{BOT_TYPES[t].icon}</span><span>{t === "wework_ws" ? "企业微信" : t === "onebot_reverse" ? "OneBot" : BOT_TYPES[t].label}</span>
              </button>
            ))}
          </div>
        )}
        {step === "agent" && (
          <>
            {!p.multiAgentEnabled && <p className="cfg-help">需要开启多Agent模式</p>}
            <select value={b.agent_profile_id} onChange={(e) => setB({ ...b, agent_profile_id: e.target.value })}>
              <option value="default">默认 Agent</option>
              {p.profiles.map((x) => <option key={x.id} value={x.id}>{x.name || x.id}</option>)}
            </select>
          </>
        )}
        {step === "mode" && (
          <label className="cfg-switch"><input type="checkbox" checked={b.type === "wework" || b.type === "onebot"} onChange={() => setB(withType(b, TYPE_VARIANT[b.type]))} />
            {b.type.startsWith("wework") ? "使用 HTTP 回调模式（需公网地址）" : "使用正向 WS 模式（主动连接 OneBot 服务）"}</label>
        )}
        {step === "identity" && (
          <>
            <label className="cfg-field"><span className="cfg-label">ID</span><input value={b.id} onChange={(e) => setB({ ...b, id: sanitizeId(e.target.value) })} /></label>
            <label className="cfg-field"><span className="cfg-label">名称</span><input value={b.name} onChange={(e) => setB({ ...b, name: e.target.value })} /></label>
          </>
        )}
        {step === "credentials" && <CredentialsForm bot={b} set={setB} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onQr={setQr} part="creds" />}
        {step === "extra" && <CredentialsForm bot={b} set={setB} venvDir="" apiBaseUrl="" onQr={setQr} part="extra" />}
        <div className="cfg-footer">
          {at > 0 && <button type="button" className="btn" onClick={() => setAt(at - 1)}>上一步</button>}
          {step !== "done" && <button type="button" className="btn primary" id="im-guided-next" onClick={next}>下一步</button>}
          {step === "done" && (
            <>
              <button type="button" className="btn" disabled={!b.id || saving} onClick={() => void finish(false)}>仅保存</button>
              <button type="button" className="btn primary" disabled={!b.id || saving} onClick={() => void finish(true)}>应用并重启</button>
            </>
          )}
        </div>
      </div>
      {qr && <QrDialog kind={qr} venvDir={p.venvDir} apiBaseUrl={p.apiBaseUrl} onClose={() => setQr(null)}
        onSuccess={(c) => { setB((x) => applyQr(x, c)); setQr(null); }} />}
    </div>
  );
}

export function BotManager(p: BotManagerProps) {
  const base = (p.apiBase ?? "http://127.0.0.1:18901").replace(/\/+$/, "");
  const [bots, setBots] = useState<Bot[]>([]);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [editing, setEditing] = useState<{ bot: Bot; creating: boolean } | null>(null);
  const [guided, setGuided] = useState(false);
  const alive = useRef(true);
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = useCallback(async (attempt = 0) => {
    if (retry.current) clearTimeout(retry.current);
    retry.current = null;
    try {
      const j = await backendJson<{ bots?: Bot[] }>(`${base}/api/agents/bots`);
      if (alive.current) setBots(Array.isArray(j.bots) ? j.bots : []);
    } catch {
      if (alive.current && attempt < LOAD_RETRY_MS.length) retry.current = setTimeout(() => void load(attempt + 1), LOAD_RETRY_MS[attempt]);
    }
  }, [base]);

  useEffect(() => {
    alive.current = true;
    void load();
    backendJson<{ profiles?: Profile[] }>(`${base}/api/agents/profiles`).then((j) => {
      if (alive.current && Array.isArray(j.profiles)) setProfiles(j.profiles);
    }, () => {});
    const iv = setInterval(() => void load(), IS_WEB ? 60000 : 30000);
    const off = IS_WEB ? onWsEvent((ev: string) => { if (ev === "im:bot_config_changed") void load(); }) : () => {};
    return () => {
      alive.current = false;
      clearInterval(iv);
      if (retry.current) clearTimeout(retry.current);
      off();
    };
  }, [base, load]);

  const toggle = (b: Bot) => {
    send("POST", `${base}/api/agents/bots/${encodeURIComponent(b.id)}/toggle`, { enabled: !b.enabled })
      .then(() => { toastSuccess("Bot 状态已更新"); void load(); }, () => {});
  };
  const remove = (b: Bot) => askConfirm("确定删除此 Bot？", () => {
    send("DELETE", `${base}/api/agents/bots/${encodeURIComponent(b.id)}`)
      .then(() => { toastSuccess("Bot 已删除"); void load(); }, (e) => toastError(`Bot 删除失败: ${errText(e)}`));
  });
  const profile = (id: string) => profiles.find((x) => x.id === id);

  return (
    <section className="panel cfg-section im-bots" id="im-bots">
      <div className="cfg-row">
        <h3>IM Bot</h3>
        <button type="button" className="btn small" onClick={() => void load()}>刷新</button>
        <button type="button" className="btn small" id="im-guided-open" onClick={() => setGuided(true)}>引导创建</button>
        <button type="button" className="btn small primary" id="im-bot-create" onClick={() => setEditing({ bot: newBot(profiles), creating: true })}>创建 Bot</button>
      </div>
      {bots.length === 0 ? (
        <div className="im-empty"><p>暂无 Bot 配置</p><p className="cfg-help">点击「创建 Bot」或「引导创建」添加一个机器人</p></div>
      ) : (
        <div className="im-bot-list">
          {bots.map((b) => (
            <div key={b.id} className={`im-bot-card${b.enabled ? "" : " disabled"}`} data-bot={b.id} style={b.enabled ? undefined : { opacity: 0.55 }}>
              <span className="badge">{BOT_TYPES[b.type]?.icon ?? "🤖"} {BOT_TYPES[b.type]?.label ?? b.type}</span>
              <span className="badge">{b.enabled ? "已启用" : "已禁用"}</span>
              <span className="im-bot-agent">{profile(b.agent_profile_id)?.icon || "🤖"}</span>
              <strong>{b.name || b.id}</strong> <code>{b.id}</code>
              <span className="im-bot-actions">
                <button type="button" className="btn small" onClick={() => toggle(b)}>{b.enabled ? "禁用" : "启用"}</button>
                <button type="button" className="btn small" onClick={() => setEditing({ bot: { ...b, credentials: { ...b.credentials } }, creating: false })}>编辑</button>
                <button type="button" className="btn small danger" onClick={() => remove(b)}>删除</button>
              </span>
            </div>
          ))}
        </div>
      )}
      {editing && <Editor {...p} base={base} initial={editing.bot} creating={editing.creating} profiles={profiles} onClose={() => setEditing(null)} onSaved={() => void load()} />}
      {guided && <Guided {...p} base={base} profiles={profiles} onClose={() => setGuided(false)} onSaved={() => void load()} />}
    </section>
  );
}
