// The configuration view: the step pages, the footer that saves a step's keys and the restart overlay.
import { useEffect, useState, type ReactNode } from "react";
import { useT } from "../../i18n";
import {
  apiFetch,
  copyToClipboard,
  invoke,
  openExternalUrl,
  toastDismiss,
  toastError,
  toastLoading,
  toastSuccess,
} from "../../platform";
import { skillSummaryOf, type ServiceController } from "../../service/control";
import type { ServiceState } from "../../service/store";
import type { ViewProps } from "../../shell/types";
import { MaintenanceStep } from "../maintenance/StepCards";
import { STEP_SAVE, errorText, type EnvManager, type FooterStep } from "./envManager";
import { OVERLAY_HINT, OVERLAY_TEXT, type OverlayPhase } from "./restart";
import "./config.css";
import { LlmEndpointsStep } from "../llm/LlmEndpointsStep";
import { AgentStep } from "../agent/AgentStep";
import { AdvancedStep } from "./AdvancedStep";
import { BotManager } from "../im/BotManager";

/** What every configuration page is handed by the root. */
export interface ConfigPageProps {
  view: ViewProps;
  env: EnvManager;
  envDraft: Record<string, string>;
  readWorkspaceFile: (path: string) => Promise<string>;
  writeWorkspaceFile: (path: string, content: string) => Promise<void>;
  /** Restarts the service so the configuration takes effect. */
  onRequestRestart: () => Promise<void>;
  restartService: () => Promise<void>;
  service: { controller: ServiceController; state: ServiceState };
  overlay: OverlayPhase;
  /** Footer "应用并重启" for a step. */
  applyAndRestart: (keys: string[]) => Promise<void>;
  wizardMode?: boolean;
  /** Told the saved endpoint lists each time the LLM editor reads them. */
  onListsLoaded?: (lists: { endpoints: unknown[]; compiler_endpoints: unknown[]; stt_endpoints: unknown[] }) => void;
}

// ---- field widgets, each bound to one draft key ----

export function TextField(p: {
  env: EnvManager; draft: Record<string, string>; k: string; label: string; placeholder?: string; help?: string; secret?: boolean;
}) {
  const [shown, setShown] = useState(!!p.env.secretShown[p.k]);
  return (
    <label className="cfg-field" title={p.help ? `${p.help} (${p.k})` : p.k}>
      <span className="cfg-label">{p.label}</span>
      <span className="cfg-input-row">
        <input type={p.secret && !shown ? "password" : "text"} data-key={p.k} value={p.draft[p.k] ?? ""} placeholder={p.placeholder}
          autoComplete="off" spellCheck={false} onChange={(e) => p.env.setKey(p.k, e.target.value)} />
        {p.secret && (
          <button type="button" className="btn small" onClick={() => {
            p.env.secretShown = { ...p.env.secretShown, [p.k]: !shown };
            setShown(!shown);
          }}>{shown ? "隐藏" : "显示"}</button>
        )}
      </span>
      {p.help && <span className="cfg-help">{p.help}</span>}
    </label>
  );
}

export const switchOn = (v: string | undefined, dflt: boolean) => (v === undefined ? dflt : v.trim().toLowerCase() === "true");

export function SwitchField(p: { env: EnvManager; draft: Record<string, string>; k: string; label: string; dflt: boolean; help?: string }) {
  return (
    <label className="cfg-switch switch-row" title={p.k}>
      <input type="checkbox" data-key={p.k} checked={switchOn(p.draft[p.k], p.dflt)}
        onChange={(e) => p.env.setKey(p.k, e.target.checked ? "true" : "false")} />
      <span>{p.label}</span>
      {p.help && <span className="cfg-help">{p.help}</span>}
    </label>
  );
}

export function ChoiceField(p: {
  env: EnvManager; draft: Record<string, string>; k: string; label: string; options: Array<{ value: string; label: string }>;
}) {
  const cur = p.draft[p.k];
  const value = p.options.some((o) => o.value === cur) ? cur : p.options[0].value;
  return (
    <label className="cfg-field" title={p.k}>
      <span className="cfg-label">{p.label}</span>
      <select data-key={p.k} value={value} onChange={(e) => p.env.setKey(p.k, e.target.value)}>
        {p.options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
      </select>
    </label>
  );
}

// ---- LLM step slot ----

/**
 * The LLM endpoint editor's slot: its component takes `ConfigPageProps` and replaces this
 * placeholder with one line (`const LlmStepSlot = LlmEndpointsStep;`).
 */
function LlmStepPlaceholder(_p: ConfigPageProps) {
  return <section className="panel cfg-section" id="llm-step-placeholder"><h3>LLM 端点</h3></section>;
}
const LlmStepSlot: (p: ConfigPageProps) => ReactNode = LlmEndpointsStep;

function AgentStepPlaceholder() {
  return <section className="panel cfg-section" id="agent-step-placeholder"><h3>灵魂与意志</h3></section>;
}

// ---- tools step ----

const RETRIES = [{ value: "0", label: "关闭" }, { value: "1", label: "1" }, { value: "2", label: "2" }, { value: "3", label: "3" }];
const IM_FLOOR = [{ value: "0", label: "与全局一致" }, { value: "1", label: "1" }, { value: "2", label: "2" }];

interface SkillRow { name: string; system: boolean; enabled: boolean }

export function skillRows(skills: unknown[] | null): SkillRow[] {
  return (skills ?? []).filter((s): s is Record<string, unknown> => !!s && typeof s === "object").map((s) => ({
    name: String(s.name ?? s.id ?? ""),
    system: s.system === true,
    enabled: s.system === true ? true : s.enabled !== false,
  }));
}

/** Loads the skill list over HTTP while the backend answers, else through the bridge. */
export async function loadSkillList(
  o: { reachable: boolean; base: string; workspaceId: string | null; venvDir: string },
  d: { getJson(url: string, ms: number): Promise<Record<string, unknown>>; invoke<T>(n: string, a: Record<string, unknown>): Promise<T> },
): Promise<Array<Record<string, unknown>> | null> {
  if (o.reachable) {
    try {
      const j = await d.getJson(`${o.base}/api/skills`, 15000);
      if (Array.isArray(j.skills)) return j.skills as Array<Record<string, unknown>>;
    } catch {
      /* the bridge below */
    }
  }
  if (!o.workspaceId) return null;
  const out = await d.invoke<string>("brivok_list_skills", { venvDir: o.venvDir, workspaceId: o.workspaceId });
  const j = (typeof out === "string" ? JSON.parse(out) : out) as { skills?: unknown };
  return Array.isArray(j?.skills) ? (j.skills as Array<Record<string, unknown>>) : null;
}

function ToolsStep(p: ConfigPageProps) {
  const v = p.view;
  const { env, envDraft: d } = p;
  const remote = v.dataMode === "remote";
  const [picked, setPicked] = useState<Record<string, boolean> | null>(null);
  const skills = p.service.state.skills;
  const rows = skillRows(skills);

  useEffect(() => {
    if (skills !== null || !(v.backendInstalled || remote)) return;
    if (!v.currentWorkspaceId && !remote) {
      toastError("请先设置当前工作区");
      return;
    }
    const id = toastLoading("读取 skills...");
    loadSkillList(
      { reachable: v.shouldUseHttpApi, base: v.httpApiBase, workspaceId: v.currentWorkspaceId, venvDir: v.venvDir },
      {
        getJson: async (url, ms) => (await apiFetch(url, { signal: AbortSignal.timeout(ms) })).json(),
        invoke: (n, a) => invoke(n, a),
      },
    ).then((list) => {
      toastDismiss(id);
      if (list) {
        p.service.controller.store.set({ skills: list, skillSummary: skillSummaryOf(list) });
        toastSuccess("已刷新 skills 列表");
      }
    }, (e) => {
      toastDismiss(id);
      toastError(errorText(e));
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [skills === null, v.currentWorkspaceId, remote, v.backendInstalled]);

  const mcpOn = !v.disabledViews.includes("mcp");
  const toggleMcp = (on: boolean) => {
    v.toggleViewDisabled("mcp", !on);
    const value = on ? "true" : "false";
    env.setKey("MCP_ENABLED", value);
    if (v.shouldUseHttpApi)
      apiFetch(`${v.httpApiBase}/api/config/env`, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ entries: { MCP_ENABLED: value } }),
      }).then((r) => { if (r.ok) toastSuccess(on ? "MCP 已启用，重启后生效" : "MCP 已禁用，重启后生效"); }, () => {});
  };
  const enabledOf = (r: SkillRow) => (picked && r.name in picked ? picked[r.name] : r.enabled);
  const setAll = (on: boolean) => setPicked(Object.fromEntries(rows.map((r) => [r.name, on])));
  const enabled = rows.filter(enabledOf).length;

  return (
    <div className="cfg-step" id="cfg-tools">
      <section className="panel cfg-section">
        <h3>MCP</h3>
        <label className="switch-row"><input type="checkbox" id="cfg-mcp-switch" checked={mcpOn} onChange={(e) => toggleMcp(e.target.checked)} /><span>MCP</span></label>
        <TextField env={env} draft={d} k="MCP_TIMEOUT" label="MCP 超时（秒）" placeholder="60" />
      </section>
      <section className="panel cfg-section">
        <h3>Skills</h3>
        <label className="switch-row">
          <input type="checkbox" checked={!v.disabledViews.includes("skills")} onChange={(e) => v.toggleViewDisabled("skills", !e.target.checked)} />
          <span>Skills</span>
        </label>
        <div className="cfg-row">
          <button type="button" className="btn small" onClick={() => setAll(true)}>启用全部</button>
          <button type="button" className="btn small" onClick={() => setAll(false)}>禁用全部</button>
          <span className="cfg-count">{`${enabled} / ${rows.length} 已启用`}</span>
        </div>
        <div className="cfg-skill-list">
          {rows.map((r) => (
            <label key={r.name} className="switch-row">
              <input type="checkbox" checked={enabledOf(r)} onChange={(e) => setPicked({ ...(picked ?? {}), [r.name]: e.target.checked })} />
              <span>{r.name}{r.system ? " (system)" : ""}</span>
            </label>
          ))}
        </div>
      </section>
      <section className="panel cfg-section">
        <h3>桌面自动化</h3>
        <SwitchField env={env} draft={d} k="DESKTOP_ENABLED" label="桌面自动化" dflt={true} />
        <TextField env={env} draft={d} k="DESKTOP_DEFAULT_MONITOR" label="默认显示器" placeholder="0" />
        <TextField env={env} draft={d} k="DESKTOP_MAX_WIDTH" label="最大宽度" placeholder="1920" />
        <TextField env={env} draft={d} k="DESKTOP_MAX_HEIGHT" label="最大高度" placeholder="1080" />
        <details>
          <summary>高级</summary>
          <TextField env={env} draft={d} k="DESKTOP_COMPRESSION_QUALITY" label="压缩质量" placeholder="85" />
          <TextField env={env} draft={d} k="DESKTOP_CACHE_TTL" label="缓存时长" placeholder="1.0" />
          <SwitchField env={env} draft={d} k="DESKTOP_FAILSAFE" label="失效保护" dflt={true} />
          <SwitchField env={env} draft={d} k="DESKTOP_VISION_ENABLED" label="视觉识别" dflt={true} />
          <TextField env={env} draft={d} k="DESKTOP_CLICK_DELAY" label="点击延迟" placeholder="0.1" />
          <TextField env={env} draft={d} k="DESKTOP_TYPE_INTERVAL" label="输入间隔" placeholder="0.03" />
          <TextField env={env} draft={d} k="DESKTOP_MOVE_DURATION" label="移动时长" placeholder="0.15" />
        </details>
      </section>
      <section className="panel cfg-section">
        <h3>并行工具</h3>
        <TextField env={env} draft={d} k="TOOL_MAX_PARALLEL" label="最大并行数" placeholder="1" />
      </section>
      <section className="panel cfg-section">
        <h3>幻觉防护</h3>
        <ChoiceField env={env} draft={d} k="FORCE_TOOL_CALL_MAX_RETRIES" label="强制工具调用重试" options={RETRIES} />
        <ChoiceField env={env} draft={d} k="FORCE_TOOL_CALL_IM_FLOOR" label="IM 最低重试" options={IM_FLOOR} />
        <ChoiceField env={env} draft={d} k="CONFIRMATION_TEXT_MAX_RETRIES" label="确认文本重试" options={RETRIES} />
      </section>
    </div>
  );
}

// ---- IM step ----

export const IM_GUIDE_URL = "https://docs.brivok.dev/guide/im-channels";
const PLATFORMS: Array<{ id: string; name: string; logo: string; url: string }> = [
  { id: "wechat", name: "微信", logo: "💬", url: "https://developers.weixin.qq.com/doc/" },
  { id: "feishu", name: "飞书", logo: "🪶", url: "https://open.feishu.cn/document/" },
  { id: "dingtalk", name: "钉钉", logo: "🔔", url: "https://open.dingtalk.com/document/" },
  { id: "wework", name: "企业微信", logo: "🏢", url: "https://developer.work.weixin.qq.com/document/" },
  { id: "qqbot", name: "QQ 机器人", logo: "🐧", url: "https://bot.q.qq.com/wiki/" },
  { id: "telegram", name: "Telegram", logo: "✈️", url: "https://core.telegram.org/bots" },
  { id: "onebot", name: "OneBot", logo: "🤖", url: "https://onebot.dev/" },
];

export const QUICK_COMMANDS: Array<{ group: string; items: Array<[string, string]> }> = [
  { group: "任务控制", items: [["停止 / stop / /stop / kill", "停止当前任务"], ["跳过 / skip / /skip", "跳过当前步骤"], ["——", "处理中发送新消息，自动注入任务上下文"]] },
  { group: "对话管理", items: [["/new  /新话题", "开启新话题，清除对话上下文"], ["/help  /帮助", "查看所有可用指令"]] },
  { group: "模型管理", items: [["/model", "查看当前模型和可用列表"], ["/switch [name]", "临时切换模型"], ["/restore", "恢复默认模型"]] },
  { group: "思考模式", items: [["/thinking [on|off|auto]", "切换思考模式"], ["/thinking_depth [low|medium|high]", "设置思考深度"], ["/chain [on|off]", "思维链进度推送开关"]] },
  { group: "模式切换", items: [["/模式  /mode", "查看或切换单/多Agent模式"]] },
  { group: "多Agent", items: [["/切换  /switch", "列出或切换 Agent"], ["/状态  /status", "查看当前 Agent 信息"], ["/重置  /agent_reset", "重置为默认 Agent"]] },
  { group: "系统", items: [["/restart  /重启", "重启服务（需确认）"]] },
];

export function ImStep(p: ConfigPageProps) {
  const [sheet, setSheet] = useState(false);
  return (
    <div className="cfg-step" id="cfg-im">
      <section className="panel cfg-section">
        <div className="cfg-row">
          <h3>IM 通道</h3>
          <button type="button" className="btn small" onClick={() => void copyToClipboard(IM_GUIDE_URL).then(() => toastSuccess("配置指南文档链接已复制"))}>配置指南</button>
          <button type="button" className="btn small" id="cfg-im-commands" onClick={() => setSheet(true)}>快捷指令</button>
        </div>
        {!p.wizardMode && (
          <SwitchField env={p.env} draft={p.envDraft} k="IM_CHAIN_PUSH" label="思维链推送" dflt={false} help="开启后可在 IM 中查看 AI 思考过程与工具调用" />
        )}
        <div className="cfg-platforms">
          {PLATFORMS.map((x) => (
            <a key={x.id} href={x.url} className="cfg-platform" onClick={(e) => { e.preventDefault(); void openExternalUrl(x.url); }}>
              <span className="cfg-logo">{x.logo}</span><span>{x.name}</span>
            </a>
          ))}
        </div>
        {!p.wizardMode && (
          <p className="cfg-hint">推荐点击「引导创建」按钮，逐步引导你完成 IM 机器人的创建与接入。也可以点击「创建 Bot」快速创建。</p>
        )}
      </section>
      {!p.wizardMode && <BotManager apiBase={p.view.httpApiBase} apiBaseUrl={p.view.httpApiBase} multiAgentEnabled={p.view.multiAgentEnabled} onRequestRestart={p.onRequestRestart} venvDir={p.view.venvDir} />}
      {sheet && (
        <div className="modal-backdrop" onClick={() => setSheet(false)}>
          <div className="modal cfg-sheet" id="cfg-quick-commands" onClick={(e) => e.stopPropagation()}>
            <h3>快捷指令速查</h3>
            <p>在 IM 对话中直接发送以下指令即可控制机器人</p>
            {QUICK_COMMANDS.map((g) => (
              <div key={g.group} className="cfg-cmd-group">
                <h4>{g.group}</h4>
                {g.items.map(([c, m]) => (
                  <div key={c + m} className="cfg-cmd"><code>{c}</code><span>{m}</span></div>
                ))}
              </div>
            ))}
            <button type="button" className="btn" onClick={() => setSheet(false)}>关闭</button>
          </div>
        </div>
      )}
    </div>
  );
}

// ---- footer and overlay ----

function Footer(p: ConfigPageProps & { step: FooterStep }) {
  const ws = p.view.currentWorkspaceId;
  const { keys, saved } = STEP_SAVE[p.step];
  const save = async () => {
    if (!ws) {
      toastError("请先设置工作区");
      return;
    }
    const id = toastLoading("处理中...");
    try {
      await p.env.saveEnvKeys(keys);
      toastDismiss(id);
      toastSuccess(saved);
    } catch (e) {
      toastDismiss(id);
      toastError(errorText(e));
    }
  };
  return (
    <div className="cfg-footer">
      <button type="button" className="btn" id="cfg-save" onClick={() => void save()}>保存配置</button>
      <button type="button" className="btn primary" id="cfg-apply" disabled={!ws || p.overlay !== null}
        onClick={() => void p.applyAndRestart(keys)}>应用并重启</button>
    </div>
  );
}

export function RestartOverlay({ phase }: { phase: OverlayPhase }) {
  if (phase === null) return null;
  const busy = phase === "saving" || phase === "restarting" || phase === "waiting";
  return (
    <div className="modal-backdrop cfg-overlay" id="restart-overlay" data-phase={phase}>
      <div className="modal">
        {busy && <span className="spinner" />}
        <div className="cfg-overlay-text">{OVERLAY_TEXT[phase]}</div>
        {busy && <div className="cfg-help">{OVERLAY_HINT}</div>}
      </div>
    </div>
  );
}

export function ConfigView(p: ConfigPageProps) {
  const t = useT();
  const step = p.view.stepId;
  let body: ReactNode;
  switch (step) {
    case "llm":
      body = <LlmStepSlot {...p} />;
      break;
    case "im":
      body = <ImStep {...p} />;
      break;
    case "tools":
      body = <ToolsStep {...p} />;
      break;
    case "agent":
      body = <AgentStep {...p} />;
      break;
    case "advanced":
      body = <AdvancedStep {...p} />;
      break;
    default:
      body = null;
  }
  return (
    <div className="cfg-view" data-step={step}>
      <h2 className="cfg-title">{t(`config.steps.${step}`)}</h2>
      {body}
      {(step === "tools" || step === "advanced") && (
        <MaintenanceStep props={p.view} service={p.service} env={p.env} restartService={p.restartService} />
      )}
      {step !== "llm" && <Footer {...p} step={step} />}
    </div>
  );
}
