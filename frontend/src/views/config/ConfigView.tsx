// The configuration view: the step pages, the footer that saves a step's keys and the restart overlay.
import { useEffect, useState, type ReactNode } from "react";
import { t, useT, type TextKey } from "../../i18n";
import { Button, Dialog, Icon, Select, Switch } from "../../ui";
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
import { venvDirOf } from "../../shell/paths";
import type { ViewProps } from "../../shell/types";
import { MaintenanceStep } from "../maintenance/StepCards";
import { STEP_SAVE, errorText, type EnvManager, type FooterStep } from "./envManager";
import { overlayText, type OverlayPhase } from "./restart";
import "./config.css";
import { LlmEndpointsStep } from "../llm/LlmEndpointsStep";
import { AgentStep } from "../agent/AgentStep";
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
}

// ---- field widgets, each bound to one draft key ----

export function TextField(p: {
  env: EnvManager; draft: Record<string, string>; k: string; label: string; placeholder?: string; help?: string; secret?: boolean;
}) {
  useT();
  const [shown, setShown] = useState(!!p.env.secretShown[p.k]);
  return (
    <label className="cfg-field" title={p.help ? `${p.help} (${p.k})` : p.k}>
      <span className="cfg-label">{p.label}</span>
      <span className="cfg-input-row">
        <input type={p.secret && !shown ? "password" : "text"} data-key={p.k} value={p.draft[p.k] ?? ""} placeholder={p.placeholder}
          autoComplete="off" spellCheck={false} onChange={(e) => p.env.setKey(p.k, e.target.value)} />
        {p.secret && (
          <button type="button" className="btn small" aria-label={t(shown ? "config.hide" : "config.show")}
            title={t(shown ? "config.hide" : "config.show")} onClick={() => {
              p.env.secretShown = { ...p.env.secretShown, [p.k]: !shown };
              setShown(!shown);
            }}><Icon name={shown ? "hide" : "show"} /></button>
        )}
      </span>
      {p.help && <span className="cfg-help">{p.help}</span>}
    </label>
  );
}

export const switchOn = (v: string | undefined, dflt: boolean) => (v === undefined ? dflt : v.trim().toLowerCase() === "true");

export function SwitchField(p: { env: EnvManager; draft: Record<string, string>; k: string; label: string; dflt: boolean; help?: string }) {
  return (
    <div className="cfg-switch" title={p.k}>
      <Switch id={`cfg-${p.k}`} dataKey={p.k} checked={switchOn(p.draft[p.k], p.dflt)} label={p.label} help={p.help}
        onChange={(on) => p.env.setKey(p.k, on ? "true" : "false")} />
    </div>
  );
}

export function ChoiceField(p: {
  env: EnvManager; draft: Record<string, string>; k: string; label: string; options: Array<{ value: string; label: string }>;
}) {
  return (
    <div className="cfg-field" title={p.k}>
      <Select dataKey={p.k} label={p.label} value={p.draft[p.k] ?? ""} options={p.options} onChange={(v) => p.env.setKey(p.k, v)} />
    </div>
  );
}

// ---- LLM step slot ----

/**
 * The LLM endpoint editor's slot: its component takes `ConfigPageProps` and replaces this
 * placeholder with one line (`const LlmStepSlot = LlmEndpointsStep;`).
 */
const LlmStepSlot: (p: ConfigPageProps) => ReactNode = LlmEndpointsStep;

// ---- tools step ----

const retries = () => [{ value: "0", label: t("config.tools.off") }, { value: "1", label: "1" }, { value: "2", label: "2" }, { value: "3", label: "3" }];
const imFloor = () => [{ value: "0", label: t("config.tools.sameAsGlobal") }, { value: "1", label: "1" }, { value: "2", label: "2" }];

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
  const t = useT();
  const v = p.view;
  const { env, envDraft: d } = p;
  const remote = v.dataMode === "remote";
  const [picked, setPicked] = useState<Record<string, boolean> | null>(null);
  const skills = p.service.state.skills;
  const rows = skillRows(skills);

  useEffect(() => {
    if (skills !== null || !(v.backendInstalled || remote)) return;
    if (!v.currentWorkspaceId && !remote) {
      toastError(t("config.tools.noWorkspace"));
      return;
    }
    const id = toastLoading(t("config.tools.loadingSkills"));
    loadSkillList(
      { reachable: v.shouldUseHttpApi, base: v.httpApiBase, workspaceId: v.currentWorkspaceId, venvDir: venvDirOf(v.platformInfo?.brivokRootDir) },
      {
        getJson: async (url, ms) => (await apiFetch(url, { signal: AbortSignal.timeout(ms) })).json(),
        invoke: (n, a) => invoke(n, a),
      },
    ).then((list) => {
      toastDismiss(id);
      if (list) {
        p.service.controller.store.set({ skills: list, skillSummary: skillSummaryOf(list) });
        toastSuccess(t("config.tools.skillsRefreshed"));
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
      }).then((r) => { if (r.ok) toastSuccess(t(on ? "config.tools.mcpOn" : "config.tools.mcpOff")); }, () => {});
  };
  const enabledOf = (r: SkillRow) => (picked && r.name in picked ? picked[r.name] : r.enabled);
  const setAll = (on: boolean) => setPicked(Object.fromEntries(rows.map((r) => [r.name, on])));
  const enabled = rows.filter(enabledOf).length;

  return (
    <div className="cfg-step" id="cfg-tools">
      <section className="panel cfg-section">
        <h3>{t("config.tools.mcp")}</h3>
        <Switch id="cfg-mcp-switch" checked={mcpOn} onChange={toggleMcp} label={t("config.tools.mcpSwitch")} />
        <TextField env={env} draft={d} k="MCP_TIMEOUT" label={t("config.tools.mcpTimeout")} placeholder="60" />
      </section>
      <section className="panel cfg-section">
        <h3>{t("config.tools.skills")}</h3>
        <Switch id="cfg-skills-switch" checked={!v.disabledViews.includes("skills")} onChange={(on) => v.toggleViewDisabled("skills", !on)}
          label={t("config.tools.skillsSwitch")} />
        <div className="cfg-row">
          <Button className="small" onClick={() => setAll(true)}>{t("config.tools.enableAll")}</Button>
          <Button className="small" onClick={() => setAll(false)}>{t("config.tools.disableAll")}</Button>
          <span className="cfg-count">{t("config.tools.enabledCount", { enabled, total: rows.length })}</span>
        </div>
        <div className="cfg-skill-list">
          {rows.map((r) => (
            <Switch key={r.name} checked={enabledOf(r)} onChange={(on) => setPicked({ ...(picked ?? {}), [r.name]: on })}
              label={<>{r.name}{r.system && <span className="muted"> ({t("config.tools.system")})</span>}</>} />
          ))}
        </div>
      </section>
      <section className="panel cfg-section">
        <h3>{t("config.tools.desktop")}</h3>
        <SwitchField env={env} draft={d} k="DESKTOP_ENABLED" label={t("config.tools.desktopEnabled")} dflt={true} />
        <TextField env={env} draft={d} k="DESKTOP_DEFAULT_MONITOR" label={t("config.tools.monitor")} placeholder="0" />
        <TextField env={env} draft={d} k="DESKTOP_MAX_WIDTH" label={t("config.tools.maxWidth")} placeholder="1920" />
        <TextField env={env} draft={d} k="DESKTOP_MAX_HEIGHT" label={t("config.tools.maxHeight")} placeholder="1080" />
        <details>
          <summary>{t("config.tools.advanced")}</summary>
          <TextField env={env} draft={d} k="DESKTOP_COMPRESSION_QUALITY" label={t("config.tools.quality")} placeholder="85" />
          <TextField env={env} draft={d} k="DESKTOP_CACHE_TTL" label={t("config.tools.cacheTtl")} placeholder="1.0" />
          <SwitchField env={env} draft={d} k="DESKTOP_FAILSAFE" label={t("config.tools.failsafe")} dflt={true} />
          <SwitchField env={env} draft={d} k="DESKTOP_VISION_ENABLED" label={t("config.tools.vision")} dflt={true} />
          <TextField env={env} draft={d} k="DESKTOP_CLICK_DELAY" label={t("config.tools.clickDelay")} placeholder="0.1" />
          <TextField env={env} draft={d} k="DESKTOP_TYPE_INTERVAL" label={t("config.tools.typeInterval")} placeholder="0.03" />
          <TextField env={env} draft={d} k="DESKTOP_MOVE_DURATION" label={t("config.tools.moveDuration")} placeholder="0.15" />
        </details>
      </section>
      <section className="panel cfg-section">
        <h3>{t("config.tools.parallel")}</h3>
        <TextField env={env} draft={d} k="TOOL_MAX_PARALLEL" label={t("config.tools.maxParallel")} placeholder="1" />
      </section>
      <section className="panel cfg-section">
        <h3>{t("config.tools.guard")}</h3>
        <ChoiceField env={env} draft={d} k="FORCE_TOOL_CALL_MAX_RETRIES" label={t("config.tools.forceRetries")} options={retries()} />
        <ChoiceField env={env} draft={d} k="FORCE_TOOL_CALL_IM_FLOOR" label={t("config.tools.imFloor")} options={imFloor()} />
        <ChoiceField env={env} draft={d} k="CONFIRMATION_TEXT_MAX_RETRIES" label={t("config.tools.confirmRetries")} options={retries()} />
      </section>
    </div>
  );
}

// ---- IM step ----

export const IM_GUIDE_URL = "https://docs.brivok.dev/guide/im-channels";
type PlatformId = "wechat" | "feishu" | "dingtalk" | "wework" | "qqbot" | "telegram" | "onebot";
const PLATFORMS: Array<{ id: PlatformId; url: string }> = [
  { id: "wechat", url: "https://developers.weixin.qq.com/doc/" },
  { id: "feishu", url: "https://open.feishu.cn/document/" },
  { id: "dingtalk", url: "https://open.dingtalk.com/document/" },
  { id: "wework", url: "https://developer.work.weixin.qq.com/document/" },
  { id: "qqbot", url: "https://bot.q.qq.com/wiki/" },
  { id: "telegram", url: "https://core.telegram.org/bots" },
  { id: "onebot", url: "https://onebot.dev/" },
];

// The commands are what the backend reads in IM chats, so they stay as they are in every language.
export const QUICK_COMMANDS: Array<{ group: TextKey; items: Array<[string, TextKey]> }> = [
  { group: "config.im.groups.task", items: [["停止 / stop / /stop / kill", "config.im.cmd.stop"], ["跳过 / skip / /skip", "config.im.cmd.skip"], ["——", "config.im.cmd.inject"]] },
  { group: "config.im.groups.chat", items: [["/new  /新话题", "config.im.cmd.new"], ["/help  /帮助", "config.im.cmd.help"]] },
  { group: "config.im.groups.model", items: [["/model", "config.im.cmd.model"], ["/switch [name]", "config.im.cmd.switchModel"], ["/restore", "config.im.cmd.restore"]] },
  { group: "config.im.groups.thinking", items: [["/thinking [on|off|auto]", "config.im.cmd.thinking"], ["/thinking_depth [low|medium|high]", "config.im.cmd.depth"], ["/chain [on|off]", "config.im.cmd.chain"]] },
  { group: "config.im.groups.mode", items: [["/模式  /mode", "config.im.cmd.mode"]] },
  { group: "config.im.groups.multi", items: [["/切换  /switch", "config.im.cmd.switchAgent"], ["/状态  /status", "config.im.cmd.status"], ["/重置  /agent_reset", "config.im.cmd.reset"]] },
  { group: "config.im.groups.system", items: [["/restart  /重启", "config.im.cmd.restart"]] },
];

export function ImStep(p: ConfigPageProps) {
  const t = useT();
  const [sheet, setSheet] = useState(false);
  return (
    <div className="cfg-step" id="cfg-im">
      <section className="panel cfg-section">
        <div className="cfg-row">
          <h3>{t("config.im.title")}</h3>
          <Button className="small" icon="link" onClick={() => void copyToClipboard(IM_GUIDE_URL).then((ok) => ok && toastSuccess(t("config.im.guideCopied")))}>
            {t("config.im.guide")}
          </Button>
          <Button className="small" icon="terminal" id="cfg-im-commands" onClick={() => setSheet(true)}>{t("config.im.commands")}</Button>
        </div>
        {!p.wizardMode && (
          <SwitchField env={p.env} draft={p.envDraft} k="IM_CHAIN_PUSH" label={t("config.im.chainPush")} dflt={false} help={t("config.im.chainPushHelp")} />
        )}
        <div className="cfg-platforms">
          {PLATFORMS.map((x) => (
            <a key={x.id} href={x.url} className="cfg-platform" data-platform={x.id} onClick={(e) => { e.preventDefault(); void openExternalUrl(x.url); }}>
              <Icon name="bot" className="cfg-logo" /><span>{t(`config.im.platforms.${x.id}`)}</span><Icon name="external" size={12} />
            </a>
          ))}
        </div>
        {!p.wizardMode && (
          <p className="cfg-hint">{t("config.im.hint")}</p>
        )}
      </section>
      {!p.wizardMode && <BotManager apiBase={p.view.httpApiBase} apiBaseUrl={p.view.httpApiBase} multiAgentEnabled={p.view.multiAgentEnabled} onRequestRestart={p.onRequestRestart} venvDir={venvDirOf(p.view.platformInfo?.brivokRootDir)} />}
      {sheet && (
        <Dialog id="cfg-quick-commands" className="cfg-sheet" size="large" title={t("config.im.sheetTitle")} onClose={() => setSheet(false)}
          footer={<Button variant="primary" onClick={() => setSheet(false)}>{t("config.im.close")}</Button>}>
          <p>{t("config.im.sheetText")}</p>
          {QUICK_COMMANDS.map((g) => (
            <div key={g.group} className="cfg-cmd-group">
              <h4>{t(g.group)}</h4>
              {g.items.map(([c, m]) => (
                <div key={c + m} className="cfg-cmd"><code>{c}</code><span>{t(m)}</span></div>
              ))}
            </div>
          ))}
        </Dialog>
      )}
    </div>
  );
}

// ---- footer and overlay ----

function Footer(p: ConfigPageProps & { step: FooterStep }) {
  const t = useT();
  const ws = p.view.currentWorkspaceId;
  const { keys, saved } = STEP_SAVE[p.step];
  const save = async () => {
    if (!ws) {
      toastError(t("config.noWorkspace"));
      return;
    }
    const id = toastLoading(t("config.processing"));
    try {
      await p.env.saveEnvKeys(keys);
      toastDismiss(id);
      toastSuccess(t(saved));
    } catch (e) {
      toastDismiss(id);
      toastError(errorText(e));
    }
  };
  return (
    <div className="cfg-footer">
      <Button id="cfg-save" onClick={() => void save()}>{t("config.save")}</Button>
      <Button variant="primary" icon="restart" id="cfg-apply" disabled={!ws || p.overlay !== null}
        onClick={() => void p.applyAndRestart(keys)}>{t("config.apply")}</Button>
    </div>
  );
}

/** The restart overlay: a dialog that cannot be closed; the restart flow closes it. */
export function RestartOverlay({ phase }: { phase: OverlayPhase }) {
  const t = useT();
  if (phase === null) return null;
  const busy = phase === "saving" || phase === "restarting" || phase === "waiting";
  return (
    <Dialog title={t("config.overlay.title")} size="small" className="cfg-overlay" id="restart-overlay">
      <div className="cfg-overlay-body" data-phase={phase}>
        {busy ? <Icon name="loading" size={28} /> : <Icon name={phase === "done" ? "success" : phase === "fail" ? "error" : "info"} size={28} />}
        <div className="cfg-overlay-text">{overlayText(phase)}</div>
        {busy && <div className="cfg-help">{t("config.overlay.hint")}</div>}
      </div>
    </Dialog>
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
