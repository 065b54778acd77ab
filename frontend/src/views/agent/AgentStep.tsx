// The "agent" step of the configuration: persona, core settings, memory, proactive behaviour, scheduler.
import { useMemo, useRef, useState } from "react";
import { BackendApi } from "../../service/backend";
import {
  IS_DESKTOP, saveFileDialog, showInFolder, toastDismiss, toastError, toastLoading, toastSuccess, writeTextFile,
} from "../../platform";
import { ChoiceField, SwitchField, TextField, type ConfigPageProps } from "../../ui/configFields";
import { IDENTITY_TEXT, PERSONAS, importPersona, personaChoice, personaTemplate, proactiveOn, reviewMemories, type IdentityApi } from "./identity";

const THINKING = [{ value: "auto", label: "auto" }, { value: "always", label: "always" }, { value: "never", label: "never" }];

export function AgentStep(p: ConfigPageProps) {
  const v = p.view;
  const { env, envDraft: d } = p;
  const running = v.shouldUseHttpApi;
  const api: IdentityApi = useMemo(() => new BackendApi(v.httpApiBase), [v.httpApiBase]);
  const fileRef = useRef<HTMLInputElement>(null);
  const [reviewing, setReviewing] = useState(false);
  const persona = personaChoice(d.PERSONA_NAME);

  const onImport = async (file: File | undefined) => {
    if (!file) return;
    try {
      const id = await importPersona(api, file);
      if (id) {
        env.setKey("PERSONA_NAME", id);
        toastSuccess(`${IDENTITY_TEXT.personaImportSuccess}: ${id}`);
      }
    } catch (e) {
      toastError(`${IDENTITY_TEXT.personaImportError}: ${e instanceof Error && e.message ? e.message : "Unknown error"}`);
    }
  };

  const onTemplate = async () => {
    try {
      const text = await personaTemplate(api);
      if (IS_DESKTOP) {
        const path = await saveFileDialog({ defaultPath: "persona_template.md", filters: [{ name: "Markdown", extensions: ["md"] }] });
        if (!path) return;
        await writeTextFile(path, text);
        toastSuccess(`已保存：${path}`);
        void showInFolder(path).catch(() => {});
      } else {
        const url = URL.createObjectURL(new Blob([text], { type: "text/markdown;charset=utf-8" }));
        const a = document.createElement("a");
        a.href = url;
        a.download = "persona_template.md";
        a.click();
        URL.revokeObjectURL(url);
      }
    } catch (e) {
      toastError(e);
    }
  };

  const onReview = () =>
    v.askConfirm("确定让 LLM 审查全部记忆吗？", () => {
      setReviewing(true);
      const id = toastLoading("审查中...");
      reviewMemories(api).then(
        (msg) => toastSuccess(msg),
        (e) => toastError(e instanceof Error && e.message ? e.message : "审查请求失败"),
      ).finally(() => {
        toastDismiss(id);
        setReviewing(false);
      });
    });

  return (
    <div className="cfg-step" id="cfg-agent">
      <section className="panel cfg-section">
        <h3>人格</h3>
        <label className="cfg-field" title="PERSONA_NAME">
          <span className="cfg-label">人格</span>
          <select data-key="PERSONA_NAME" value={persona.select}
            onChange={(e) => env.setKey("PERSONA_NAME", e.target.value)}>
            {PERSONAS.map((x) => <option key={x} value={x}>{x}</option>)}
            <option value="custom">custom</option>
          </select>
        </label>
        {persona.custom && <TextField env={env} draft={d} k="PERSONA_NAME" label="自定义人格" />}
        <div className="cfg-row">
          <input ref={fileRef} type="file" accept=".md" hidden onChange={(e) => { void onImport(e.target.files?.[0]); e.target.value = ""; }} />
          <button type="button" className="btn small" id="persona-import" disabled={!running} onClick={() => fileRef.current?.click()}>导入人格</button>
          <button type="button" className="btn small" id="persona-template" disabled={!running} onClick={() => void onTemplate()}>下载模板</button>
        </div>
      </section>
      <section className="panel cfg-section">
        <h3>Agent 核心</h3>
        <TextField env={env} draft={d} k="AGENT_NAME" label="名称" placeholder="Brivok" />
        <TextField env={env} draft={d} k="MAX_ITERATIONS" label="最大迭代次数" placeholder="300" />
        <ChoiceField env={env} draft={d} k="THINKING_MODE" label="思考模式" options={THINKING} />
      </section>
      <section className="panel cfg-section">
        <h3>记忆</h3>
        <label className="switch-row">
          <input type="checkbox" id="agent-memory-view" checked={!v.disabledViews.includes("memory")}
            onChange={(e) => v.toggleViewDisabled("memory", !e.target.checked)} />
          <span>记忆</span>
        </label>
        <button type="button" className="btn small" id="memory-review" disabled={reviewing || !running} onClick={onReview}>LLM 审查记忆</button>
      </section>
      <section className="panel cfg-section" id="cfg-will">
        <h3>意志</h3>
        <label className="cfg-switch switch-row" title="PROACTIVE_ENABLED">
          <input type="checkbox" data-key="PROACTIVE_ENABLED" checked={proactiveOn(d.PROACTIVE_ENABLED)}
            onChange={(e) => env.setKey("PROACTIVE_ENABLED", e.target.checked ? "true" : "false")} />
          <span>主动消息</span>
        </label>
        <TextField env={env} draft={d} k="PROACTIVE_MAX_DAILY_MESSAGES" label="每日上限" placeholder="3" />
        <TextField env={env} draft={d} k="PROACTIVE_MIN_INTERVAL_MINUTES" label="最短间隔（分钟）" placeholder="120" />
        <TextField env={env} draft={d} k="PROACTIVE_IDLE_THRESHOLD_HOURS" label="空闲阈值（小时）" placeholder="24" />
        <TextField env={env} draft={d} k="PROACTIVE_QUIET_HOURS_START" label="免打扰开始" placeholder="23" />
        <TextField env={env} draft={d} k="PROACTIVE_QUIET_HOURS_END" label="免打扰结束" placeholder="7" />
        <SwitchField env={env} draft={d} k="STICKER_ENABLED" label="表情包" dflt={false} />
        <TextField env={env} draft={d} k="STICKER_DATA_DIR" label="表情包目录" placeholder="data/sticker" />
      </section>
      <section className="panel cfg-section">
        <h3>计划任务</h3>
        <label className="switch-row">
          <input type="checkbox" id="agent-scheduler-view" checked={!v.disabledViews.includes("scheduler")}
            onChange={(e) => v.toggleViewDisabled("scheduler", !e.target.checked)} />
          <span>计划任务</span>
        </label>
        <TextField env={env} draft={d} k="SCHEDULER_TIMEZONE" label="时区" placeholder="Asia/Shanghai" />
      </section>
    </div>
  );
}
