// The configuration view: the step pages (other views' pages are plugged in by the shell),
// the footer that saves a step's keys and the restart overlay.
import { useCallback, type ReactNode } from "react";
import { useT } from "../../i18n";
import { Button, Dialog, EmptyState, Icon } from "../../ui";
import { IS_DESKTOP, invoke, toastDismiss, toastError, toastLoading, toastSuccess } from "../../platform";
import { errorText } from "../../service/backend/errors";
import { useApp } from "../../service/appContext";
import { STEP_SAVE, type FooterStep } from "../../service/envKeys";
import { usePageInfo, useStoreValue } from "../../service/hooks";
import { appStore, venvDirFor, type OverlayPhase } from "../../service/store";
import type { ConfigPageProps, ConfigStep } from "../../ui/configFields";
import { ImStep } from "./ImStep";
import { applyAndRestart, overlayText, restartToApply, type RestartContext, type RestartDeps } from "./restart";
import { ToolsStep } from "./ToolsStep";
import { AdvancedStep } from "./AdvancedStep";
import { advancedSaveFixes } from "./advanced";
import "./config.css";
import { isStale } from "../../service/backend/connection";

/** The pages of other views that the configuration shows. */
export interface ConfigSlots {
  llm?: ConfigStep;
  agent?: ConfigStep;
  /** The IM bot list, under the IM step. */
  imBots?: ConfigStep;
  /** Cards under the tools and advanced steps. */
  maintenance?: ConfigStep;
  /** Inside the advanced step's web access section (the web access password). */
  webAccess?: ConfigStep;
}

// ---- footer and overlay ----

/** Settles the step's fields that are only checked when saved (a number typed but not yet left). */
export function settleBeforeSave(step: FooterStep, env: Pick<ConfigPageProps["env"], "envDraft" | "setKey">): void {
  if (step !== "advanced") return;
  for (const [k, v] of Object.entries(advancedSaveFixes(env.envDraft))) env.setKey(k, v);
}

function Footer(p: ConfigPageProps & { step: FooterStep }) {
  const t = useT();
  const ws = p.view.currentWorkspaceId;
  const { keys, saved } = STEP_SAVE[p.step];
  const save = async () => {
    if (!ws) {
      toastError(t("config.noWorkspace"));
      return;
    }
    settleBeforeSave(p.step, p.env);
    const id = toastLoading(t("config.processing"));
    try {
      await p.env.saveEnvKeys(keys);
      toastDismiss(id);
      toastSuccess(t(saved));
    } catch (e) {
      if (isStale(e)) return;
      toastDismiss(id);
      toastError(errorText(e));
    }
  };
  return (
    <div className="cfg-footer">
      <Button id="cfg-save" onClick={() => void save()}>{t("config.save")}</Button>
      <Button variant="primary" icon="restart" id="cfg-apply" disabled={!ws || p.overlay !== null}
        onClick={() => {
          settleBeforeSave(p.step, p.env);
          void p.applyAndRestart(keys);
        }}>{t("config.apply")}</Button>
    </div>
  );
}

/** The connected server's `.env` could not be read: what failed, and reading it again (saving waits for it). */
function EnvReadError({ text, retry }: { text: string; retry: () => void }) {
  const t = useT();
  return (
    <EmptyState icon="error" className="cfg-read-error" title={text}
      action={<Button icon="refresh" id="cfg-read-again" onClick={retry}>{t("config.readAgain")}</Button>} />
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

/** The restart that applies the configuration, with the overlay kept in the store. */
function restartOps(app: ReturnType<typeof useApp>, info: ReturnType<typeof usePageInfo>) {
  const deps = (): RestartDeps => ({
    isDesktop: IS_DESKTOP,
    invoke,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    now: () => Date.now(),
    controller: app.controller,
    setOverlay: (phase) => appStore.set({ restartOverlay: phase }),
    success: (text) => void toastSuccess(text),
    error: (text) => void toastError(text),
  });
  const ctx = (): RestartContext => ({
    base: app.controller.httpApiBase(),
    apiBaseUrl: info.apiBaseUrl || app.controller.httpApiBase(),
    dataMode: info.dataMode,
    venvDir: venvDirFor(appStore.get()) || info.venvDir,
    workspaceId: info.currentWorkspaceId,
    firstWorkspaceId: info.workspaces[0]?.id ?? null,
  });
  return {
    restart: () => restartToApply(deps(), ctx()),
    applyAndRestart: (keys: string[]) => applyAndRestart(deps(), ctx(), () => app.env.saveEnvKeys(keys)),
  };
}

/** The props every step page gets, from the store and the root's actions. */
export function useConfigPageProps(stepId: string, wizardMode?: boolean): ConfigPageProps {
  const app = useApp();
  const info = usePageInfo();
  const envDraft = useStoreValue((s) => s.envDraft);
  const skills = useStoreValue((s) => s.skills);
  const overlay = useStoreValue((s) => s.restartOverlay);
  const ops = restartOps(app, info);
  // Stable across renders: pages re-read their files when these change, not on every store change.
  const env = app.env;
  const readWorkspaceFile = useCallback((path: string) => env.readWorkspaceFile(path), [env]);
  const writeWorkspaceFile = useCallback((path: string, content: string) => env.writeWorkspaceFile(path, content), [env]);
  const p: ConfigPageProps = {
    view: { ...info, stepId, toggleViewDisabled: app.toggleViewDisabled, askConfirm: app.askConfirm },
    env: app.env,
    envDraft,
    readWorkspaceFile,
    writeWorkspaceFile,
    onRequestRestart: ops.restart,
    restartService: ops.restart,
    controller: app.controller,
    skills,
    overlay,
    applyAndRestart: ops.applyAndRestart,
    wizardMode,
  };
  return p;
}

export function ConfigView({ stepId, slots = {}, wizardMode }: { stepId: string; slots?: ConfigSlots; wizardMode?: boolean }) {
  const t = useT();
  const p = useConfigPageProps(stepId, wizardMode);
  const envReadError = useStoreValue((s) => s.envReadError);
  const slot = (c: ConfigStep | undefined) => (c ? c(p) : null);
  let body: ReactNode;
  switch (stepId) {
    case "llm":
      body = slot(slots.llm);
      break;
    case "im":
      body = <ImStep {...p} bots={slot(slots.imBots)} />;
      break;
    case "tools":
      body = <ToolsStep {...p} />;
      break;
    case "agent":
      body = slot(slots.agent);
      break;
    case "advanced":
      body = <AdvancedStep {...p} webAccess={slot(slots.webAccess)} />;
      break;
    default:
      body = null;
  }
  const step = stepId as FooterStep | "llm";
  return (
    <div className="cfg-view" data-step={stepId}>
      <h2 className="cfg-title">{t(`config.steps.${stepId as FooterStep | "llm"}`)}</h2>
      {envReadError && step !== "llm" && (
        <EnvReadError text={envReadError} retry={() => void p.env.ensureEnvLoaded(p.view.currentWorkspaceId).catch(() => {})} />
      )}
      {body}
      {(stepId === "tools" || stepId === "advanced") && slot(slots.maintenance)}
      {step !== "llm" && <Footer {...p} step={step} />}
    </div>
  );
}
