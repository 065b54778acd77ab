// The "agent" step of the configuration: persona, core settings, memory, proactive behaviour, scheduler.
import { useMemo, useRef, useState } from "react";
import { BackendApi } from "../../service/backend";
import {
  IS_DESKTOP, saveFileDialog, showInFolder, toastDismiss, toastError, toastLoading, toastSuccess, writeTextFile,
} from "../../platform";
import { useT } from "../../i18n";
import { Button, Switch } from "../../ui";
import { ChoiceField, SwitchField, TextField, type ConfigPageProps } from "../../ui/configFields";
import { toastSuccessAction } from "../../platform/notify";
import { PERSONAS, importPersona, personaChoice, personaTemplate, proactiveOn, reviewMemories, saveTemplateFile, type IdentityApi } from "./identity";
import { isStale } from "../../service/backend/connection";

const THINKING = [{ value: "auto", label: "auto" }, { value: "always", label: "always" }, { value: "never", label: "never" }];

export function AgentStep(p: ConfigPageProps) {
  const t = useT();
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
        toastSuccess(`${t("identity.personaImportSuccess")}: ${id}`);
      }
    } catch (e) {
      if (isStale(e)) return;
      toastError(`${t("identity.personaImportError")}: ${e instanceof Error && e.message ? e.message : t("identity.agent.unknownError")}`);
    }
  };

  const onTemplate = async () => {
    try {
      const text = await personaTemplate(api);
      if (IS_DESKTOP) {
        await saveTemplateFile(
          {
            saveDialog: () => saveFileDialog({ defaultPath: "persona_template.md", filters: [{ name: "Markdown", extensions: ["md"] }] }),
            write: writeTextFile,
            showInFolder,
            toast: (text, action, ms) => void toastSuccessAction(text, action, ms),
          },
          text,
        );
      } else {
        const url = URL.createObjectURL(new Blob([text], { type: "text/markdown;charset=utf-8" }));
        const a = document.createElement("a");
        a.href = url;
        a.download = "persona_template.md";
        a.click();
        URL.revokeObjectURL(url);
      }
    } catch (e) {
      if (isStale(e)) return;
      toastError(e);
    }
  };

  const onReview = () =>
    v.askConfirm(t("identity.agent.reviewConfirm"), () => {
      setReviewing(true);
      const id = toastLoading(t("identity.agent.reviewing"));
      reviewMemories(api).then(
        (msg) => toastSuccess(msg),
        (e) => toastError(e instanceof Error && e.message ? e.message : t("identity.agent.reviewFailed")),
      ).finally(() => {
        toastDismiss(id);
        setReviewing(false);
      });
    });

  return (
    <div className="cfg-step" id="cfg-agent">
      <section className="panel cfg-section">
        <h3>{t("identity.agent.persona")}</h3>
        <label className="cfg-field" title="PERSONA_NAME">
          <span className="cfg-label">{t("identity.agent.persona")}</span>
          <select data-key="PERSONA_NAME" value={persona.select}
            onChange={(e) => env.setKey("PERSONA_NAME", e.target.value)}>
            {PERSONAS.map((x) => <option key={x} value={x}>{x}</option>)}
            <option value="custom">custom</option>
          </select>
        </label>
        {persona.custom && <TextField env={env} draft={d} k="PERSONA_NAME" label={t("identity.agent.customPersona")} />}
        <div className="cfg-row">
          <input ref={fileRef} type="file" accept=".md" hidden onChange={(e) => { void onImport(e.target.files?.[0]); e.target.value = ""; }} />
          <button type="button" className="btn small" id="persona-import" disabled={!running} onClick={() => fileRef.current?.click()}>{t("identity.agent.importPersona")}</button>
          <Button className="small" icon="download" id="persona-template" disabled={!running} onClick={() => void onTemplate()}>{t("identity.agent.template")}</Button>
        </div>
      </section>
      <section className="panel cfg-section">
        <h3>{t("identity.agent.core")}</h3>
        <TextField env={env} draft={d} k="AGENT_NAME" label={t("identity.agent.name")} placeholder="Brivok" />
        <TextField env={env} draft={d} k="MAX_ITERATIONS" label={t("identity.agent.maxIterations")} placeholder="300" />
        <ChoiceField env={env} draft={d} k="THINKING_MODE" label={t("identity.agent.thinking")} options={THINKING} />
      </section>
      <section className="panel cfg-section">
        <h3>{t("identity.agent.memory")}</h3>
        <Switch id="agent-memory-view" checked={!v.disabledViews.includes("memory")}
          onChange={(on) => v.toggleViewDisabled("memory", !on)} label={t("identity.agent.memorySwitch")} />
        <Button className="small" id="memory-review" busy={reviewing} disabled={!running} onClick={onReview}>{t("identity.agent.review")}</Button>
      </section>
      <section className="panel cfg-section" id="cfg-will">
        <h3>{t("identity.agent.will")}</h3>
        <div className="cfg-switch" title="PROACTIVE_ENABLED">
          <Switch dataKey="PROACTIVE_ENABLED" checked={proactiveOn(d.PROACTIVE_ENABLED)}
            onChange={(on) => env.setKey("PROACTIVE_ENABLED", on ? "true" : "false")} label={t("identity.agent.proactive")} />
        </div>
        <TextField env={env} draft={d} k="PROACTIVE_MAX_DAILY_MESSAGES" label={t("identity.agent.dailyMax")} placeholder="3" />
        <TextField env={env} draft={d} k="PROACTIVE_MIN_INTERVAL_MINUTES" label={t("identity.agent.minInterval")} placeholder="120" />
        <TextField env={env} draft={d} k="PROACTIVE_IDLE_THRESHOLD_HOURS" label={t("identity.agent.idleHours")} placeholder="24" />
        <TextField env={env} draft={d} k="PROACTIVE_QUIET_HOURS_START" label={t("identity.agent.quietStart")} placeholder="23" />
        <TextField env={env} draft={d} k="PROACTIVE_QUIET_HOURS_END" label={t("identity.agent.quietEnd")} placeholder="7" />
        <SwitchField env={env} draft={d} k="STICKER_ENABLED" label={t("identity.agent.sticker")} dflt={false} />
        <TextField env={env} draft={d} k="STICKER_DATA_DIR" label={t("identity.agent.stickerDir")} placeholder="data/sticker" />
      </section>
      <section className="panel cfg-section">
        <h3>{t("identity.agent.scheduler")}</h3>
        <Switch id="agent-scheduler-view" checked={!v.disabledViews.includes("scheduler")}
          onChange={(on) => v.toggleViewDisabled("scheduler", !on)} label={t("identity.agent.schedulerSwitch")} />
        <TextField env={env} draft={d} k="SCHEDULER_TIMEZONE" label={t("identity.agent.timezone")} placeholder="Asia/Shanghai" />
      </section>
    </div>
  );
}
