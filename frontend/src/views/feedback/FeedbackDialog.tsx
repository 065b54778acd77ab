// The feedback dialog: a bug report or a feature request sent through the backend.
import { useEffect, useMemo, useReducer, useRef, useState } from "react";
import { ImagePlus, X } from "lucide-react";
import { IS_DESKTOP, downloadFile, showInFolder } from "../../platform";
import { NoServiceError, backendRequest } from "../../service/backend";
import { getLanguage, useT } from "../../i18n";
import { Button, Dialog } from "../../ui";
import { CaptchaFrame } from "./CaptchaFrame";
import {
  MAX_TITLE, canSubmit, emptyForm, formReducer, loadFeedbackConfig, loadSystemInfo, reportDownloadUrl, reportFileName, submitReport,
  type CaptchaConfig, type Fetch, type FormState, type Mode, type Outcome,
} from "./feedback";
import "./feedback.css";

export interface FeedbackDialogProps {
  open: boolean;
  onClose: () => void;
  apiBase: string;
  initialMode?: Mode;
  fetchImpl?: Fetch;
}

export function FeedbackDialog(p: FeedbackDialogProps) {
  const t = useT();
  const api = useMemo(() => ({ base: p.apiBase, request: p.fetchImpl ?? backendRequest }), [p.apiBase, p.fetchImpl]);
  const [form, dispatch] = useReducer(formReducer, emptyForm(p.initialMode ?? "bug"));
  const [sysInfo, setSysInfo] = useState<unknown>(null);
  const [captcha, setCaptcha] = useState<CaptchaConfig | null>(null);
  const [verifyParam, setVerifyParam] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ o: Outcome; mode: Mode; extra?: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [frameKey, setFrameKey] = useState(0);
  const fileRef = useRef<HTMLInputElement>(null);
  const previews = useMemo(() => form.images.map((f) => URL.createObjectURL(f)), [form.images]);
  useEffect(() => () => previews.forEach((u) => URL.revokeObjectURL(u)), [previews]);

  // Opening: the initial mode, no previous result, fresh system information and captcha settings.
  useEffect(() => {
    if (!p.open) return;
    dispatch({ type: "set", patch: { mode: p.initialMode ?? "bug" } });
    setOutcome(null);
    setVerifyParam(null);
    setSysInfo(null);
    setCaptcha(null);
    let live = true;
    loadSystemInfo(api).then((v) => live && setSysInfo(v), () => {});
    loadFeedbackConfig(api).then((c) => live && setCaptcha(c), () => {});
    return () => {
      live = false;
    };
  }, [p.open, p.initialMode, api]);

  if (!p.open) return null;

  const submit = async (param: string | null) => {
    if (!canSubmit(form, captcha, param)) return;
    setBusy(true);
    const mode = form.mode;
    const o = await submitReport(api, form, param);
    setBusy(false);
    setVerifyParam(null);
    setFrameKey((k) => k + 1);
    setOutcome({ o, mode });
    if (o.kind === "ok") dispatch({ type: "reset", mode });
  };
  const saveLocal = async (url: string) => {
    try {
      const link = reportDownloadUrl(p.apiBase, url);
      if (link === null) throw new NoServiceError();
      const path = await downloadFile(link, reportFileName(Date.now()));
      if (IS_DESKTOP) void showInFolder(path).catch(() => {});
    } catch (e) {
      setOutcome((cur) => cur && { ...cur, extra: t("feedback.downloadFailed", { error: e instanceof Error ? e.message : String(e) }) });
    }
  };
  const close = () => {
    setVerifyParam(null);
    p.onClose();
  };
  const onVerified = (param: string) => {
    setVerifyParam(param);
    void submit(param);
  };
  const set = (patch: Partial<Omit<FormState, "images">>) => dispatch({ type: "set", patch });
  const ready = canSubmit(form, null, null);

  return (
    <Dialog title={t("feedback.title")} onClose={busy ? undefined : close} id="feedback-dialog" className="feedback-dialog" size="large"
      closeOnBackdrop={false}
      footer={
        <>
          <Button onClick={close} disabled={busy}>{t("feedback.close")}</Button>
          {!captcha && (
            <Button variant="primary" id="feedback-submit-btn" busy={busy} disabled={!canSubmit(form, captcha, verifyParam)}
              onClick={() => void submit(verifyParam)}>
              {t(busy ? "feedback.submitting" : "feedback.submit")}
            </Button>
          )}
        </>
      }>
      <div className="fb-body" onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => { e.preventDefault(); dispatch({ type: "addImages", files: [...e.dataTransfer.files] }); }}>
        <div className="fb-tabs" role="tablist">
          {(["bug", "feature"] as Mode[]).map((m) => (
            <button key={m} type="button" role="tab" aria-selected={form.mode === m} data-mode={m}
              className={`btn small${form.mode === m ? " primary" : ""}`} onClick={() => set({ mode: m })}>
              {t(m === "bug" ? "feedback.bugTab" : "feedback.featureTab")}
            </button>
          ))}
        </div>
        <label className="fb-field">
          <span>{t("feedback.titleLabel")} *</span>
          <input id="fb-title" maxLength={MAX_TITLE} value={form.title} placeholder={t("feedback.titlePlaceholder")} onChange={(e) => set({ title: e.target.value })} />
        </label>
        <label className="fb-field">
          <span>{t("feedback.description")} *</span>
          <textarea id="fb-description" rows={4} value={form.description} placeholder={t("feedback.descriptionPlaceholder")} onChange={(e) => set({ description: e.target.value })} />
        </label>
        {form.mode === "bug" ? (
          <>
            <label className="fb-field">
              <span>{t("feedback.steps")}</span>
              <textarea id="fb-steps" rows={3} value={form.steps} placeholder={t("feedback.stepsPlaceholder")} onChange={(e) => set({ steps: e.target.value })} />
            </label>
            <label className="switch-row">
              <input type="checkbox" id="fb-logs" checked={form.uploadLogs} onChange={(e) => set({ uploadLogs: e.target.checked })} />
              <span>{t("feedback.uploadLogs")}</span>
            </label>
            <label className="switch-row">
              <input type="checkbox" id="fb-debug" checked={form.uploadDebug} onChange={(e) => set({ uploadDebug: e.target.checked })} />
              <span>{t("feedback.uploadDebug")}</span>
            </label>
            {form.uploadDebug && <p className="fb-warn">{t("feedback.debugWarning")}</p>}
          </>
        ) : (
          <div className="fb-row">
            <label className="fb-field">
              <span>{t("feedback.contactEmail")}</span>
              <input id="fb-email" type="email" value={form.contactEmail} onChange={(e) => set({ contactEmail: e.target.value })} />
            </label>
            <label className="fb-field">
              <span>{t("feedback.contactWechat")}</span>
              <input id="fb-wechat" value={form.contactWechat} onChange={(e) => set({ contactWechat: e.target.value })} />
            </label>
          </div>
        )}
        <div className="fb-field">
          <span>{t("feedback.images")}</span>
          <div className="fb-images">
            {previews.map((u, i) => (
              <div key={u} className="fb-thumb">
                <img src={u} alt={form.images[i]?.name ?? ""} />
                <button type="button" aria-label={t("feedback.removeImage")} onClick={() => dispatch({ type: "removeImage", index: i })}><X size={12} /></button>
              </div>
            ))}
            <input ref={fileRef} id="fb-files" type="file" accept="image/*" multiple hidden
              onChange={(e) => { dispatch({ type: "addImages", files: [...(e.target.files ?? [])] }); e.target.value = ""; }} />
            <button type="button" className="fb-add" title={t("feedback.dropHint")} onClick={() => fileRef.current?.click()}>
              <ImagePlus size={18} /><span>{t("feedback.addImages")}</span>
            </button>
          </div>
        </div>
        {form.mode === "bug" && sysInfo !== null && (
          <details className="fb-sysinfo">
            <summary>{t("feedback.systemInfo")}</summary>
            <pre>{JSON.stringify(sysInfo, null, 2)}</pre>
          </details>
        )}
        {outcome && <Result outcome={outcome} onSave={(u) => void saveLocal(u)} />}
        {captcha && ready && !busy && (
          <div className="fb-captcha">
            <p className="fb-warn">{t("feedback.captchaHint")}</p>
            <CaptchaFrame key={frameKey} config={captcha} lang={getLanguage() === "zh" ? "cn" : "en"} label={t("feedback.verify")} onVerified={onVerified} />
          </div>
        )}
      </div>
    </Dialog>
  );
}

function Result({ outcome, onSave }: { outcome: { o: Outcome; mode: Mode; extra?: string }; onSave: (url: string) => void }) {
  const t = useT();
  const { o, mode, extra } = outcome;
  if (o.kind === "ok")
    return <p className="fb-result ok" id="fb-result">{t(mode === "bug" ? "feedback.bugSuccess" : "feedback.featureSuccess", { id: o.id })}</p>;
  if (o.kind === "failed") return <p className="fb-result error" id="fb-result">{o.error ?? t("feedback.networkError")}</p>;
  return (
    <div className="fb-result error" id="fb-result">
      <p>{t("feedback.uploadFailed", { error: o.error })}{extra ? ` ${extra}` : ""}</p>
      {o.downloadUrl && (
        <button type="button" className="btn small" id="fb-save-local" onClick={() => onSave(o.downloadUrl!)}>{t("feedback.saveLocal")}</button>
      )}
    </div>
  );
}
