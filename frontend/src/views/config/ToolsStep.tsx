// The "tools" step of the configuration: MCP, skills, desktop automation, parallel tools, retries.
import { useEffect, useState } from "react";
import { invoke, toastDismiss, toastError, toastLoading, toastSuccess, type Invoke } from "../../platform";
import { BackendApi, backendJson, errorText } from "../../service/backend";
import { skillSummaryOf } from "../../service/control";
import { ChoiceField, SwitchField, TextField, type ConfigPageProps } from "../../ui/configFields";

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
  d: { getJson(url: string, ms: number): Promise<Record<string, unknown>>; invoke: Invoke },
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
  const out = await d.invoke("brivok_list_skills", { venvDir: o.venvDir, workspaceId: o.workspaceId });
  const j = (typeof out === "string" ? JSON.parse(out) : out) as { skills?: unknown };
  return Array.isArray(j?.skills) ? (j.skills as Array<Record<string, unknown>>) : null;
}

export function ToolsStep(p: ConfigPageProps) {
  const v = p.view;
  const { env, envDraft: d } = p;
  const remote = v.dataMode === "remote";
  const [picked, setPicked] = useState<Record<string, boolean> | null>(null);
  const skills = p.skills;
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
        getJson: (url, ms) => backendJson(url, { timeoutMs: ms }),
        invoke,
      },
    ).then((list) => {
      toastDismiss(id);
      if (list) {
        p.controller.store.set({ skills: list, skillSummary: skillSummaryOf(list) });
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
      new BackendApi(v.httpApiBase).saveConfigEnv({ entries: { MCP_ENABLED: value }, delete_keys: [] })
        .then(() => toastSuccess(on ? "MCP 已启用，重启后生效" : "MCP 已禁用，重启后生效"), () => {});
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
