// The "tools" step of the configuration: MCP, skills, desktop automation, parallel tools, retries.
import { useEffect, useState } from "react";
import { IS_DESKTOP, invoke, toastDismiss, toastError, toastLoading, toastSuccess, type Invoke } from "../../platform";
import { BackendApi, backendJson, errorText } from "../../service/backend";
import { readConfig, type ConfigTarget } from "../../service/configSource";
import type { SkillSource } from "../../service/store";
import { t, useT } from "../../i18n";
import { Button, Switch } from "../../ui";
import { ChoiceField, SwitchField, TextField, type ConfigPageProps } from "../../ui/configFields";
import { isStale, underCurrent } from "../../service/backend/connection";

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

type SkillList = Array<Record<string, unknown>>;

/**
 * Loads the skill list over HTTP while the backend answers, else (the local backend only) through
 * the bridge. A remote server that does not answer is an error; no local list stands in for it.
 */
export async function loadSkillList(
  o: ConfigTarget & { venvDir: string },
  d: { getJson(url: string, ms: number): Promise<Record<string, unknown>>; invoke: Invoke },
): Promise<{ list: SkillList; from: SkillSource } | null> {
  const bridge = async (workspaceId: string) => {
    const out = await d.invoke("brivok_list_skills", { venvDir: o.venvDir, workspaceId });
    const j = (typeof out === "string" ? JSON.parse(out) : out) as { skills?: unknown };
    return Array.isArray(j?.skills) ? { list: j.skills as SkillList, from: "bridge" as SkillSource } : null;
  };
  return readConfig<{ list: SkillList; from: SkillSource } | null>(o, "skills", {
    http: async () => {
      const j = await d.getJson(`${o.httpApiBase}/api/skills`, 15000);
      if (!Array.isArray(j.skills)) throw new Error("no skills list in the answer");
      return { list: j.skills as SkillList, from: "service" };
    },
    local: bridge,
    none: () => null,
  });
}

export function ToolsStep(p: ConfigPageProps) {
  const t = useT();
  const v = p.view;
  const { env, envDraft: d } = p;
  const remote = v.dataMode === "remote";
  const [picked, setPicked] = useState<Record<string, boolean> | null>(null);
  const skills = p.skills;
  const rows = skillRows(skills);

  useEffect(() => {
    if (skills !== null || !(v.backendInstalled || remote)) return;
    if (!v.currentWorkspaceId && !remote) {
      toastError(t("config.tools.noWorkspace"));
      return;
    }
    const id = toastLoading(t("config.tools.loadingSkills"));
    // The list (the bridge's too) counts only for the connection it was asked under.
    underCurrent(() => loadSkillList(
      {
        isDesktop: IS_DESKTOP,
        dataMode: v.dataMode,
        httpApiBase: v.httpApiBase,
        shouldUseHttpApi: v.shouldUseHttpApi,
        workspaceId: v.currentWorkspaceId,
        venvDir: v.venvDir,
      },
      {
        getJson: (url, ms) => backendJson(url, { timeoutMs: ms }),
        invoke,
      },
    )).then((got) => {
      toastDismiss(id);
      if (got) {
        p.controller.setSkills(got.list, got.from);
        toastSuccess(t("config.tools.skillsRefreshed"));
      }
    }, (e) => {
      toastDismiss(id);
      if (isStale(e)) return;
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
        .then(() => toastSuccess(t(on ? "config.tools.mcpOn" : "config.tools.mcpOff")), () => {});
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
