// The advanced step's `.env` fields (saved by the footer) and the platform hub connection.
import { useEffect, useState, type ReactNode } from "react";
import { useT } from "../../i18n";
import { IS_DESKTOP, askConfirm, openFileDialog, toastError, toastSuccess } from "../../platform";
import { errorText } from "../../service/backend/errors";
import { ChoiceField, SwitchField, TextField, switchOn, type ConfigPageProps } from "../../ui/configFields";
import {
  CRON_DAILY,
  apiHostOpen,
  chooseCron,
  cronChoice,
  loadHubSettings,
  readStoreVisible,
  saveHubUrl,
  setHubEnabled,
  storeStoreVisible,
  settledMaxBackups,
  testHub,
  type CronChoice,
  type HubDeps,
} from "./advanced";

const LOG_LEVELS = ["DEBUG", "INFO", "WARNING", "ERROR"].map((v) => ({ value: v, label: v }));

export function AdvancedStep(p: ConfigPageProps & { webAccess?: ReactNode }) {
  const t = useT();
  const v = p.view;
  const { env, envDraft: d } = p;
  const [hubUrl, setHubUrl] = useState("");
  const [hubResult, setHubResult] = useState<{ ok: boolean } | null>(null);
  const [storeVisible, setStoreVisible] = useState(readStoreVisible);
  const hub: HubDeps = {
    reachable: v.shouldUseHttpApi,
    base: v.httpApiBase,
    request: (url, ms, init) => p.controller.request(url, ms, init),
    setDraftKey: (k, value) => env.setKey(k, value),
    setStoreVisible: (on) => {
      storeStoreVisible(on);
      setStoreVisible(on);
    },
  };

  // Once per display: the hub settings the backend holds.
  useEffect(() => {
    void loadHubSettings(hub).then((r) => {
      if (r.url) setHubUrl(r.url);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const apiHostOn = apiHostOpen(d.API_HOST);
  const toggleApiHost = (on: boolean) => {
    if (!on) env.setKey("API_HOST", "127.0.0.1");
    else askConfirm(t("advanced.apiHostConfirm"), () => env.setKey("API_HOST", "0.0.0.0"));
  };
  const backupOn = switchOn(d.BACKUP_ENABLED, false);
  // "custom" stays chosen while its field is edited, whatever the text says.
  const [customCron, setCustomCron] = useState(false);
  const cron = customCron ? "custom" : cronChoice(d.BACKUP_CRON);
  const pickBackupDir = async () => {
    const r = await openFileDialog({ directory: true }).catch(() => null);
    const dir = Array.isArray(r) ? r[0] : r;
    if (dir) env.setKey("BACKUP_PATH", dir);
  };
  const checkBox = (k: string, dflt: boolean, label: string) => (
    <label className="switch-row" title={k}>
      <input type="checkbox" data-key={k} checked={switchOn(d[k], dflt)} onChange={(e) => env.setKey(k, e.target.checked ? "true" : "false")} />
      <span>{label}</span>
    </label>
  );

  return (
    <div className="cfg-step" id="cfg-advanced">
      <section className="panel cfg-section">
        <h3>{t("advanced.notify")}</h3>
        <SwitchField env={env} draft={d} k="DESKTOP_NOTIFY_ENABLED" label={t("advanced.notifyEnabled")} dflt={false} />
        <SwitchField env={env} draft={d} k="DESKTOP_NOTIFY_SOUND" label={t("advanced.notifySound")} dflt={false} />
      </section>
      <section className="panel cfg-section">
        <h3>{t("advanced.sessions")}</h3>
        <TextField env={env} draft={d} k="SESSION_TIMEOUT_MINUTES" label={t("advanced.sessionTimeout")} placeholder="30" />
        <TextField env={env} draft={d} k="SESSION_MAX_HISTORY" label={t("advanced.sessionHistory")} placeholder="50" />
        <TextField env={env} draft={d} k="SESSION_STORAGE_PATH" label={t("advanced.sessionPath")} placeholder="data/sessions" />
      </section>
      <section className="panel cfg-section">
        <h3>{t("advanced.logs")}</h3>
        <ChoiceField env={env} draft={d} k="LOG_LEVEL" label={t("advanced.logLevel")} options={LOG_LEVELS} />
        <TextField env={env} draft={d} k="LOG_DIR" label={t("advanced.logDir")} placeholder="logs" />
        <TextField env={env} draft={d} k="DATABASE_PATH" label={t("advanced.database")} placeholder="data/agent.db" />
        <TextField env={env} draft={d} k="LOG_MAX_SIZE_MB" label={t("advanced.logMaxSize")} placeholder="10" />
        <TextField env={env} draft={d} k="LOG_BACKUP_COUNT" label={t("advanced.logBackups")} placeholder="30" />
        <TextField env={env} draft={d} k="LOG_RETENTION_DAYS" label={t("advanced.logRetention")} placeholder="30" />
        <SwitchField env={env} draft={d} k="LOG_TO_CONSOLE" label={t("advanced.logConsole")} dflt={false} />
        <SwitchField env={env} draft={d} k="LOG_TO_FILE" label={t("advanced.logFile")} dflt={false} />
      </section>
      <section className="panel cfg-section">
        <h3>{t("advanced.web")}</h3>
        <label className="cfg-switch switch-row" title="API_HOST">
          <input type="checkbox" data-key="API_HOST" checked={apiHostOn} onChange={(e) => toggleApiHost(e.target.checked)} />
          <span>{t("advanced.apiHost")}</span>
        </label>
        <SwitchField env={env} draft={d} k="TRUST_PROXY" label={t("advanced.trustProxy")} dflt={false} />
        <span className="cfg-help">{t("advanced.restartHint")}</span>
        {p.webAccess}
      </section>
      <section className="panel cfg-section">
        <h3>{t("advanced.network")}</h3>
        <TextField env={env} draft={d} k="HTTP_PROXY" label="HTTP_PROXY" placeholder="http://127.0.0.1:7890" />
        <TextField env={env} draft={d} k="HTTPS_PROXY" label="HTTPS_PROXY" placeholder="http://127.0.0.1:7890" />
        <TextField env={env} draft={d} k="ALL_PROXY" label="ALL_PROXY" placeholder="socks5://..." />
        <SwitchField env={env} draft={d} k="FORCE_IPV4" label={t("advanced.forceIpv4")} dflt={false} />
      </section>
      <section className="panel cfg-section" id="cfg-hub">
        <h3>{t("advanced.hub")}</h3>
        <label className="switch-row">
          <input type="checkbox" id="cfg-hub-switch" checked={storeVisible} onChange={(e) => void setHubEnabled(hub, e.target.checked)} />
          <span>{t("advanced.hubEnabled")}</span>
        </label>
        <div className="cfg-input-row">
          <input id="cfg-hub-url" value={hubUrl} placeholder={t("advanced.hubUrlPlaceholder")} spellCheck={false}
            onChange={(e) => setHubUrl(e.target.value)} />
          <button type="button" className="btn small" id="cfg-hub-save" onClick={() =>
            void saveHubUrl(hub, hubUrl).then((url) => {
              setHubUrl(url);
              toastSuccess(t("advanced.hubSaved"));
            }, (e) => toastError(errorText(e)))}>{t("advanced.hubSave")}</button>
          <button type="button" className="btn small" id="cfg-hub-test" onClick={() =>
            void testHub(hub, hubUrl).then((ok) => setHubResult({ ok }))}>{t("advanced.hubTest")}</button>
        </div>
        {hubResult && <span className={hubResult.ok ? "cfg-ok" : "cfg-fail"} id="cfg-hub-result">{t(hubResult.ok ? "advanced.hubOk" : "advanced.hubFail")}</span>}
      </section>
      <section className="panel cfg-section" id="cfg-backup-schedule">
        <h3>{t("advanced.backup")}</h3>
        <SwitchField env={env} draft={d} k="BACKUP_ENABLED" label={t("advanced.backupEnabled")} dflt={false} />
        <div className="cfg-field" title="BACKUP_PATH">
          <span className="cfg-label">{t("advanced.backupPath")}</span>
          <span className="cfg-input-row">
            <input data-key="BACKUP_PATH" value={d.BACKUP_PATH ?? ""} spellCheck={false} onChange={(e) => env.setKey("BACKUP_PATH", e.target.value)} />
            {IS_DESKTOP && <button type="button" className="btn small" onClick={() => void pickBackupDir()}>{t("advanced.browse")}</button>}
          </span>
        </div>
        <label className="cfg-field" title="BACKUP_MAX_BACKUPS">
          <span className="cfg-label">{t("advanced.backupMax")}</span>
          <input type="number" min={1} max={100} data-key="BACKUP_MAX_BACKUPS" value={d.BACKUP_MAX_BACKUPS ?? "5"}
            onChange={(e) => env.setKey("BACKUP_MAX_BACKUPS", e.target.value)}
            onBlur={(e) => {
              const v = settledMaxBackups(e.target.value);
              if (v !== null) env.setKey("BACKUP_MAX_BACKUPS", v);
            }} />
        </label>
        {backupOn && (
          <label className="cfg-field" title="BACKUP_CRON">
            <span className="cfg-label">{t("advanced.backupCron")}</span>
            <select data-key="BACKUP_CRON" value={cron} onChange={(e) => {
              const r = chooseCron(e.target.value as CronChoice);
              setCustomCron(r.customShown);
              if (r.write !== null) env.setKey("BACKUP_CRON", r.write);
            }}>
              <option value="daily">{t("advanced.cronDaily")}</option>
              <option value="weekly">{t("advanced.cronWeekly")}</option>
              <option value="custom">{t("advanced.cronCustom")}</option>
            </select>
            {cron === "custom" && (
              <input data-key="BACKUP_CRON_TEXT" value={d.BACKUP_CRON ?? CRON_DAILY} placeholder="0 3 * * 1-5" spellCheck={false}
                onChange={(e) => env.setKey("BACKUP_CRON", e.target.value)} />
            )}
          </label>
        )}
        {checkBox("BACKUP_INCLUDE_USERDATA", true, t("advanced.backupUserdata"))}
        {checkBox("BACKUP_INCLUDE_MEDIA", false, t("advanced.backupMedia"))}
      </section>
    </div>
  );
}
