// The wizard's pages before the install.
import { useT } from "../../i18n";
import { Icon } from "../../ui";
import type { ReactNode } from "react";
import type { EnvManager } from "../../service/envManager";
import { SwitchField, TextField } from "../../ui/configFields";
import { IM_CREDENTIALS } from "./imCredentials";
import type { CliChoice } from "./install";
import type { ObState } from "./state";
import { conflictsOf, envCardKind, rootPanelState } from "./welcome";

function Nav(p: { onBack?: () => void; children?: ReactNode }) {
  const t = useT();
  return (
    <div className="ob-nav">
      {p.onBack ? <button type="button" className="btn" id="ob-back" onClick={p.onBack}>{t("onboarding.prev")}</button> : <span />}
      <span className="ob-nav-right">{p.children}</span>
    </div>
  );
}

export function WelcomePage(p: {
  ob: ObState;
  existing: { version: string; pid: number | null } | null;
  onStart(): void;
  onConnect(): void;
  onRecheck(): void;
  setRoot(patch: Partial<ObState["root"]>): void;
  onApply(): void;
  onDefault(): void;
}) {
  const t = useT();
  const { envCheck, root } = p.ob;
  const conflicts = conflictsOf(envCheck);
  const kind = envCardKind(envCheck);
  const rootText = typeof envCheck?.brivokRoot === "string" && envCheck.brivokRoot ? envCheck.brivokRoot : t("onboarding.welcome.unknownRoot");
  const btn = rootPanelState(root.field, root.applied, root.applying);
  return (
    <section className="ob-page" id="ob-welcome">
      <div className="ob-logo"><Icon name="bot" size={40} /></div>
      <h1>{t("onboarding.welcome.title")}</h1>
      <p className="ob-sub">{t("onboarding.welcome.subtitle")}</p>
      {envCheck && kind && (
        <div className={`ob-card-inner ob-env ${kind}`} id="ob-env-card">
          <h4>{kind === "warn" ? <Icon name="warning" /> : <Icon name="success" />}
            {t(kind === "warn" ? "onboarding.welcome.envWarn" : "onboarding.welcome.envOk")}</h4>
          <ul>{conflicts.map((c, i) => <li key={i}>{c}</li>)}</ul>
          <div className="ob-small">{t("onboarding.welcome.checkPath")}{rootText}</div>
          <button type="button" className="btn small" onClick={p.onRecheck}>{t("onboarding.welcome.recheck")}</button>
        </div>
      )}
      {envCheck && !kind && <div className="ob-small" id="ob-env-path">{t("onboarding.welcome.checkPath")}{rootText}</div>}
      {p.existing && (
        <div className="ob-card-inner ob-existing" id="ob-existing">
          <h4><Icon name="server" />{t("onboarding.welcome.existingTitle")}</h4>
          <p>{t("onboarding.welcome.existingText", { version: p.existing.version })}</p>
          <button type="button" className="btn" id="ob-connect-existing" onClick={p.onConnect}>{t("onboarding.welcome.connectExisting")}</button>
        </div>
      )}
      <div className="ob-card-inner ob-root">
        <button type="button" className="ob-fold" id="ob-root-toggle" onClick={() => p.setRoot({ open: !root.open })}>
          {root.open ? <Icon name="chevronDown" /> : <Icon name="chevronRight" />}{t("onboarding.welcome.rootPanel")}
        </button>
        {root.open && (
          <div className="ob-root-body">
            {root.current && <div className="ob-small" id="ob-root-current">{t("onboarding.welcome.rootCurrent", { path: root.current })}</div>}
            <p className="ob-small">{t("onboarding.welcome.rootHint")}</p>
            <div className="ob-row">
              <input id="ob-root-field" value={root.field} placeholder={t("onboarding.welcome.rootPlaceholder")} spellCheck={false}
                onChange={(e) => p.setRoot({ field: e.target.value, applied: false })} />
              <button type="button" className="btn" id="ob-root-apply" disabled={!btn.applyEnabled} onClick={p.onApply}>{t("onboarding.welcome.apply")}</button>
            </div>
            <label className="switch-row">
              <input type="checkbox" id="ob-migrate" checked={root.migrate} onChange={(e) => p.setRoot({ migrate: e.target.checked })} />
              <span>{t("onboarding.welcome.migrate")}</span>
            </label>
            {btn.defaultLink && (
              <button type="button" className="ob-link" id="ob-root-default" disabled={root.applying} onClick={p.onDefault}>{t("onboarding.welcome.useDefault")}</button>
            )}
          </div>
        )}
      </div>
      <Nav>
        <button type="button" className="btn primary" id="ob-start" onClick={p.onStart}>{t("onboarding.welcome.start")}</button>
      </Nav>
    </section>
  );
}

export function AgreementPage(p: { ob: ObState; onAck(v: string): void; onConfirm(): void; onBack(): void }) {
  const t = useT();
  return (
    <section className="ob-page" id="ob-agreement">
      <h2>{t("onboarding.agreement.title")}</h2>
      <p className="ob-sub">{t("onboarding.agreement.subtitle")}</p>
      <div className="ob-notice" tabIndex={0}>{t("onboarding.agreement.notice")}</div>
      <label className="ob-ack-label" htmlFor="ob-ack">{t("onboarding.agreement.label")}</label>
      <input id="ob-ack" className={p.ob.ackBad ? "invalid" : ""} value={p.ob.ack} placeholder={t("onboarding.agreement.placeholder")}
        onChange={(e) => p.onAck(e.target.value)} onKeyDown={(e) => { if (e.key === "Enter") p.onConfirm(); }} />
      {p.ob.ackBad && <div className="ob-error" id="ob-ack-error">{t("onboarding.agreement.mismatch")}</div>}
      <Nav onBack={p.onBack}>
        <button type="button" className="btn primary" id="ob-ack-confirm" onClick={p.onConfirm}>{t("onboarding.agreement.confirm")}</button>
      </Nav>
    </section>
  );
}

export function LlmPage(p: { editor: ReactNode; hasEndpoints: boolean; onBack(): void; onNext(): void }) {
  const t = useT();
  return (
    <section className="ob-page wide" id="ob-llm">
      <h2>{t("onboarding.llm.title")}</h2>
      <p className="ob-sub">{t("onboarding.llm.text")}</p>
      <div className="ob-embed">{p.editor}</div>
      <p className="ob-small">{t("onboarding.llm.skipHint")}</p>
      <Nav onBack={p.onBack}>
        {p.hasEndpoints ? (
          <button type="button" className="btn primary" id="ob-next" onClick={p.onNext}>{t("onboarding.next")}</button>
        ) : (
          <button type="button" className="btn" id="ob-next" onClick={p.onNext}>{t("onboarding.llm.skip")}</button>
        )}
      </Nav>
    </section>
  );
}


export function ImPage(p: { step: ReactNode; env: EnvManager; envDraft: Record<string, string>; onBack(): void; onNext(): void }) {
  const t = useT();
  const { env, envDraft } = p;
  return (
    <section className="ob-page wide" id="ob-im">
      <h2>{t("onboarding.im.title")}</h2>
      <p className="ob-sub">{t("onboarding.im.text")}</p>
      <div className="ob-embed">{p.step}</div>
      <details className="ob-card-inner ob-im-creds">
        <summary>{t("onboarding.im.credentials")}</summary>
        <p className="ob-small">{t("onboarding.im.secretHint")}</p>
        {IM_CREDENTIALS.map((c) => (
          <div key={c.enabled} className="ob-im-platform">
            <SwitchField env={env} draft={envDraft} k={c.enabled} label={`${t(`config.im.platforms.${c.platform}`)} · ${t("onboarding.im.enabled")}`} dflt={false} />
            {c.fields.map(([k, secret]) => <TextField key={k} env={env} draft={envDraft} k={k} label={k} secret={secret} />)}
          </div>
        ))}
      </details>
      <p className="ob-small">{t("onboarding.llm.skipHint")}</p>
      <Nav onBack={p.onBack}>
        <button type="button" className="btn primary" id="ob-next" onClick={p.onNext}>{t("onboarding.next")}</button>
      </Nav>
    </section>
  );
}

export function CliPage(p: { cli: CliChoice; setCli(c: Partial<CliChoice>): void; onBack(): void; onInstall(): void }) {
  const t = useT();
  const row = (id: string, on: boolean, set: (v: boolean) => void, title: ReactNode, help: string, badge = false) => (
    <label className="ob-check" htmlFor={id}>
      <input type="checkbox" id={id} checked={on} onChange={(e) => set(e.target.checked)} />
      <span className="ob-check-text">
        <span className="ob-check-title">{title}{badge && <span className="ob-badge">{t("onboarding.cli.recommended")}</span>}</span>
        <span className="ob-small">{help}</span>
      </span>
    </label>
  );
  const any = p.cli.brivok || p.cli.bv;
  return (
    <section className="ob-page" id="ob-cli">
      <h2>{t("onboarding.cli.title")}</h2>
      <p className="ob-sub">{t("onboarding.cli.text")}</p>
      {row("ob-cli-brivok", p.cli.brivok, (v) => p.setCli({ brivok: v }), <code>brivok</code>, t("onboarding.cli.full"))}
      {row("ob-cli-bv", p.cli.bv, (v) => p.setCli({ bv: v }), <code>bv</code>, t("onboarding.cli.short"), true)}
      {row("ob-cli-path", p.cli.addToPath, (v) => p.setCli({ addToPath: v }), t("onboarding.cli.path"), t("onboarding.cli.pathHelp"))}
      <hr />
      {row("ob-cli-autostart", p.cli.autostart, (v) => p.setCli({ autostart: v }), t("onboarding.cli.autostart"), t("onboarding.cli.autostartHelp"), true)}
      {any && (
        <div className="ob-card-inner ob-examples" id="ob-cli-examples">
          <h4>{t("onboarding.cli.examples")}</h4>
          {p.cli.bv && (
            <>
              <div><code>$ bv serve</code><span>{t("onboarding.cli.exServe")}</span></div>
              <div><code>$ bv status</code><span>{t("onboarding.cli.exStatus")}</span></div>
              <div><code>$ bv run</code><span>{t("onboarding.cli.exRun")}</span></div>
            </>
          )}
          {p.cli.brivok && (
            <>
              <div><code>$ brivok init</code><span>{t("onboarding.cli.exInit")}</span></div>
              <div><code>$ brivok serve</code><span>{t("onboarding.cli.exServe")}</span></div>
            </>
          )}
        </div>
      )}
      <Nav onBack={p.onBack}>
        <button type="button" className="btn primary" id="ob-install" onClick={p.onInstall}>{t("onboarding.cli.install")}</button>
      </Nav>
    </section>
  );
}
