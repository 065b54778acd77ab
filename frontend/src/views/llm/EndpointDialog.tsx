// The endpoint dialog of the LLM step: provider, model discovery, key, capabilities and the connection test.
import { useEffect, useState } from "react";
import { copyToClipboard, openExternalUrl } from "../../platform";
import { errorText, toastDismiss, toastError, toastLoading, toastSuccess } from "../../platform/notify";
import { useT } from "../../i18n";
import { isStale } from "../../service/backend/connection";
import { Button, Dialog, Field, Icon, IconButton } from "../../ui";
import {
  buildMainRecord,
  contextWindowTokens,
  cut64,
  defaultEndpointName,
  keptPricingTiers,
  missingFields,
  nextPriority,
  parseTimeout,
  shortContextWarning,
  validateAux,
  validateEditMain,
  validateNewMain,
  type EndpointRecord,
  type PricingTier,
  type SaveMode,
} from "./endpoints";
import {
  CAPABILITIES,
  KEY_PAGES,
  STT_SUGGESTIONS,
  classifyFetchError,
  errText,
  fetchModelListUnified,
  findProvider,
  isLocalProvider,
  offeredModelList,
  placeholderKey,
  providerLabel,
  providerNote,
  testConnection,
  testResultLine,
  type DiscoveryDeps,
  type ModelEntry,
  type Provider,
} from "./providers";

export type Kind = "main" | "compiler" | "stt";

export interface DialogProps {
  kind: Kind;
  editing: EndpointRecord | null;
  providers: Provider[];
  mainList: EndpointRecord[];
  workspaceOk: boolean;
  envDraft: Record<string, string>;
  secretShown: boolean;
  setSecretShown: (v: boolean) => void;
  discovery: DiscoveryDeps;
  close: () => void;
  /** Answers the name the endpoint was saved under (a new one may get a free name). */
  save: (record: Partial<EndpointRecord> & { name: string }, key: string | null, mode: SaveMode) => Promise<{ name: string }>;
}

function initialSlug(providers: Provider[]): string {
  return providers.some((p) => p.slug === "openai") ? "openai" : (providers[0]?.slug ?? "custom");
}

export function EndpointDialog(d: DialogProps) {
  const t = useT();
  const ed = d.editing;
  const [slug, setSlug] = useState(ed?.provider ?? initialSlug(d.providers));
  const provider = findProvider(d.providers, slug);
  const local = isLocalProvider(provider);
  const [codingPlan, setCodingPlan] = useState(false);
  const [baseUrl, setBaseUrl] = useState(ed?.base_url ?? "");
  const [urlTyped, setUrlTyped] = useState(!!ed);
  const [showUrlField, setShowUrlField] = useState(false);
  const [apiType, setApiType] = useState(ed?.api_type || "openai");
  const [key, setKey] = useState(ed ? (d.envDraft[ed.api_key_env] ?? "") : "");
  const [model, setModel] = useState(ed?.model ?? "");
  const [name, setName] = useState(ed?.name ?? "");
  const [nameTyped, setNameTyped] = useState(!!ed);
  const [caps, setCaps] = useState<string[]>(ed?.capabilities.length ? ed.capabilities : ["text"]);
  const [capsTouched, setCapsTouched] = useState(!!ed);
  const [priority, setPriority] = useState(ed?.priority ?? nextPriority(d.mainList));
  const [maxTokens, setMaxTokens] = useState(ed?.max_tokens ?? 0);
  const [ctxK, setCtxK] = useState((ed?.context_window ?? 200000) / 1000);
  const [timeoutText, setTimeoutText] = useState(String(ed?.timeout ?? 180));
  const [rpm, setRpm] = useState(ed?.rpm_limit ?? 0);
  const [tiers, setTiers] = useState<PricingTier[]>(ed?.pricing_tiers ?? []);
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [testLine, setTestLine] = useState("");
  const [testing, setTesting] = useState(false);
  const [busy, setBusy] = useState(false);

  // Choosing a provider (or the coding plan) fills the defaults unless the user typed them.
  const applyProvider = (nextSlug: string, plan: boolean, typedUrl: boolean) => {
    const p = findProvider(d.providers, nextSlug);
    const usePlan = plan && !!p?.coding_plan_base_url;
    if (!typedUrl) setBaseUrl(usePlan ? (p?.coding_plan_base_url ?? "") : (p?.default_base_url ?? ""));
    setApiType(usePlan ? (p?.coding_plan_api_type ?? "anthropic") : nextSlug === "custom" && d.kind !== "main" ? "openai" : (p?.api_type ?? "openai"));
    if (d.kind === "main") {
      setCtxK((usePlan ? 200000 : (p?.default_context_window ?? 200000)) / 1000);
      setMaxTokens(p?.default_max_tokens ?? (usePlan ? 8192 : 0));
    }
    if (isLocalProvider(p)) setKey((k) => k || placeholderKey(p));
    const url = typedUrl ? baseUrl : usePlan ? (p?.coding_plan_base_url ?? "") : (p?.default_base_url ?? "");
    const fixed = offeredModelList(nextSlug, url);
    if (d.kind === "stt" && STT_SUGGESTIONS[nextSlug]) {
      const s = STT_SUGGESTIONS[nextSlug];
      setModels(s.map((x) => ({ id: x.id, name: x.id, capabilities: { text: true, thinking: false, vision: false, video: false, tools: false } })));
      setModel(s[0].id);
    } else if (fixed) setModels(fixed);
    else setModels([]);
  };

  useEffect(() => {
    if (!ed) applyProvider(slug, false, false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const chooseProvider = (s: string) => {
    setSlug(s);
    setUrlTyped(false);
    setNameTyped(false);
    setCodingPlan(false);
    setCapsTouched(false);
    applyProvider(s, false, false);
  };
  const switchPlan = (on: boolean) => {
    setCodingPlan(on);
    setUrlTyped(false);
    applyProvider(slug, on, false);
  };

  const chooseModel = (id: string) => {
    setModel(id);
    if (!capsTouched) {
      const m = models.find((x) => x.id === id);
      const on = m ? CAPABILITIES.filter((c) => m.capabilities[c]) : [];
      setCaps(on.length ? on : ["text"]);
    }
  };
  const toggleCap = (c: string) => {
    setCapsTouched(true);
    setCaps((cur) => {
      const next = cur.includes(c) ? cur.filter((x) => x !== c) : [...cur, c];
      return next.length ? next : ["text"];
    });
  };

  const prefix = d.kind === "compiler" ? "compiler-" : d.kind === "stt" ? "stt-" : "";
  const shownName = nameTyped ? name : defaultEndpointName(slug || "custom", model, prefix);
  const effectiveKey = key.trim() || (ed ? (d.envDraft[ed.api_key_env] ?? "") : "") || (local ? placeholderKey(provider) : "");
  const canFetch = !!baseUrl.trim() && (!!effectiveKey || local);
  const fetchModels = async () => {
    if (!effectiveKey) return toastError(d.kind === "main" ? t("llm.needKeyMain") : t(`llm.needKey.${d.kind}`));
    if (!baseUrl.trim()) return toastError(d.kind === "main" ? t("llm.needUrlMain") : t(`llm.needUrl.${d.kind}`));
    setModels([]);
    const id = toastLoading(t(`llm.fetching.${d.kind}`));
    try {
      const list = await fetchModelListUnified(d.discovery, apiType, baseUrl.trim(), slug || null, effectiveKey);
      toastDismiss(id);
      setModels(list);
      if (list.length) toastSuccess(t("llm.fetched", { count: list.length }));
      else toastError(t("llm.emptyModels"));
    } catch (e) {
      toastDismiss(id);
      toastError(classifyFetchError(errText(e), provider?.name ?? null));
    }
  };

  const runTest = async () => {
    setTesting(true);
    setTestLine("");
    const r = await testConnection(d.discovery, apiType, baseUrl.trim(), effectiveKey, slug || null, Date.now, provider?.name ?? null);
    setTestLine(testResultLine(r));
    setTesting(false);
  };

  const openKeyPage = async () => {
    const url = KEY_PAGES[slug];
    if (!url) return;
    try {
      await openExternalUrl(url);
    } catch {
      if (await copyToClipboard(url)) toastSuccess(t("llm.linkCopied", { url }));
      else toastError(t("llm.openLinkFailed", { url }));
    }
  };

  const ctxTokens = contextWindowTokens(ctxK);
  const form = { workspaceOk: d.workspaceOk, model, baseUrl, key, local };
  const missing = ed ? [] : missingFields(form);

  const submit = async () => {
    const problem = ed
      ? validateEditMain({ workspaceOk: d.workspaceOk, name, model, baseUrl })
      : d.kind === "main"
        ? validateNewMain(form)
        : validateAux(d.kind, form);
    if (problem) return toastError(problem);
    const loading = t(ed ? "llm.saving.edit" : `llm.saving.${d.kind}`);
    setBusy(true);
    const id = toastLoading(loading);
    try {
      let record: Partial<EndpointRecord> & { name: string };
      const keyToSave = key.trim() || (local && !ed ? placeholderKey(provider) : "");
      if (d.kind === "main") {
        record = buildMainRecord({
          name: ed ? name : shownName,
          slug,
          apiType,
          baseUrl,
          model,
          priority,
          maxTokens,
          contextWindow: ctxTokens,
          timeout: parseTimeout(timeoutText),
          rpmLimit: rpm,
          capabilities: caps,
        });
        if (ed) {
          if (ed.api_key_env) record.api_key_env = ed.api_key_env;
          const kept = keptPricingTiers(tiers);
          if (kept) record.pricing_tiers = kept;
        }
      } else {
        const s = slug || "custom";
        record = {
          name: cut64(shownName.trim() || defaultEndpointName(s, model, prefix)),
          provider: s,
          api_type: apiType,
          base_url: baseUrl.trim(),
          model: model.trim(),
          max_tokens: d.kind === "compiler" ? 2048 : 0,
          context_window: d.kind === "compiler" ? 200000 : 0,
          timeout: d.kind === "compiler" ? 30 : 60,
          capabilities: ["text"],
        };
      }
      const saved = await d.save(record, keyToSave || null, ed ? { kind: "edit", original: ed.name } : { kind: "add", autoName: !nameTyped || !name.trim() });
      toastDismiss(id);
      toastSuccess(
        ed
          ? t("llm.savedEdit")
          : d.kind === "main"
            ? t("llm.savedMain")
            : t(`llm.savedAux.${d.kind}`, { name: saved.name }),
      );
    } catch (e) {
      toastDismiss(id);
      if (!isStale(e)) toastError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const title = ed ? t("llm.title.edit", { name: ed.name }) : t(`llm.title.${d.kind}`);
  const urlAlwaysShown = slug === "custom" || slug === "ollama" || slug === "lmstudio";
  const modelOptions = models.length ? models : model ? [{ id: model, name: model, capabilities: { text: true, thinking: false, vision: false, video: false, tools: false } }] : [];

  return (
    <Dialog title={title} onClose={d.close} size="large" className="llm-dialog"
      footer={
        <>
          {missing.length > 0 && <div className="llm-missing grow">{t("llm.missing", { fields: missing.join(", ") })}</div>}
          <Button onClick={d.close}>{t("llm.cancel")}</Button>
          <Button variant="primary" data-testid="llm-submit" disabled={busy || missing.length > 0} onClick={() => void submit()}>{t("llm.save")}</Button>
        </>
      }>
        {ed ? (
          <Field label={t("llm.provider")} help={t("llm.providerFixed")}>
            <input value={provider ? providerLabel(provider) : slug} readOnly />
          </Field>
        ) : (
          <Field label={t("llm.provider")}>
            <select value={slug} onChange={(e) => chooseProvider(e.target.value)} data-testid="llm-provider">
              {d.providers.map((p) => <option key={p.slug} value={p.slug}>{providerLabel(p)}</option>)}
            </select>
          </Field>
        )}
        {provider && providerNote(provider) && <div className="llm-note"><Icon name="warning" /> {providerNote(provider)}</div>}
        {!ed && d.kind !== "stt" && provider?.coding_plan_base_url && (
          <label className="llm-check">
            <input type="checkbox" checked={codingPlan} onChange={(e) => switchPlan(e.target.checked)} /> {t("llm.codingPlan")}
          </label>
        )}
        {urlAlwaysShown || showUrlField || ed ? (
          <label>
            Base URL
            <input value={baseUrl} data-testid="llm-base-url" onChange={(e) => { setBaseUrl(e.target.value); setUrlTyped(true); }} />
          </label>
        ) : (
          <div className="llm-url">
            <code>{baseUrl}</code> <Button variant="ghost" icon="edit" onClick={() => setShowUrlField(true)}>{t("llm.change")}</Button>
          </div>
        )}
        <label>
          API Key
          <span className="llm-key">
            <input type={d.secretShown ? "text" : "password"} autoComplete="off" value={key} data-testid="llm-api-key"
              placeholder={local ? placeholderKey(provider) : ""} onChange={(e) => setKey(e.target.value)} />
            <IconButton icon={d.secretShown ? "hide" : "show"} label={t(d.secretShown ? "llm.hide" : "llm.show")}
              onClick={() => d.setSecretShown(!d.secretShown)} />
          </span>
        </label>
        {!local && KEY_PAGES[slug] && <button type="button" className="llm-link" onClick={() => void openKeyPage()}><Icon name="external" /> {t("llm.getKey")}</button>}
        <div className="llm-row-buttons">
          <Button icon="download" disabled={!canFetch} onClick={() => void fetchModels()}>{t("llm.fetchModels")}</Button>
          {d.kind === "main" && (
            <Button icon="connect" busy={testing} disabled={!canFetch} onClick={() => void runTest()}>{t(testing ? "llm.testing" : "llm.test")}</Button>
          )}
        </div>
        {testLine && <div className="llm-test-line">{testLine}</div>}
        <label>
          {t("llm.model")}
          <input list="llm-models" value={model} data-testid="llm-model" onChange={(e) => chooseModel(e.target.value)} />
          <datalist id="llm-models">{modelOptions.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}</datalist>
        </label>
        {d.kind === "stt" && STT_SUGGESTIONS[slug] && (
          <div className="llm-suggest">
            {STT_SUGGESTIONS[slug].map((s) => (
              <button type="button" key={s.id} onClick={() => setModel(s.id)}>{s.id}{s.note ? ` (${t(s.note)})` : ""}</button>
            ))}
          </div>
        )}
        <label>
          {t("llm.name")}
          <input value={shownName} maxLength={64} data-testid="llm-name" onChange={(e) => { setName(e.target.value); setNameTyped(true); }} />
        </label>
        {d.kind === "main" && (
          <>
            <div className="llm-caps">
              {CAPABILITIES.map((c) => (
                <label key={c} className="llm-check">
                  <input type="checkbox" checked={caps.includes(c)} onChange={() => toggleCap(c)} /> {t(`llm.caps.${c}`)}
                </label>
              ))}
            </div>
            <details>
              <summary>{t("llm.advanced")}</summary>
              <label>
                {t("llm.apiType")}
                <select value={apiType} onChange={(e) => setApiType(e.target.value)}>
                  {["openai", "openai_responses", "anthropic"].map((v) => <option key={v} value={v}>{v}</option>)}
                </select>
              </label>
              <label>{t("llm.priority")}<input type="number" value={priority} onChange={(e) => setPriority(Number(e.target.value))} /></label>
              <label>
                {t("llm.maxTokens")}
                <input type="number" min={0} value={maxTokens} onChange={(e) => setMaxTokens(Math.max(0, Number(e.target.value) || 0))} />
                <small>{t("llm.maxTokensHint")}</small>
              </label>
              <label>
                {t("llm.contextWindow")}
                <input type="number" min={0} value={ctxK} data-testid="llm-ctx" onChange={(e) => setCtxK(Number(e.target.value) || 0)} />
              </label>
              {shortContextWarning(ctxTokens) && <div className="llm-warn"><Icon name="warning" /> {t("llm.shortContext")}</div>}
              <label>{t("llm.timeoutSec")}<input type="number" min={10} value={timeoutText} onChange={(e) => setTimeoutText(e.target.value)} /></label>
              <label>{t("llm.rpm")}<input type="number" min={0} value={rpm} onChange={(e) => setRpm(Math.max(0, Number(e.target.value) || 0))} /></label>
              {ed && (
                <div className="llm-tiers">
                  {tiers.map((tier, i) => (
                    <div key={i} className="llm-tier">
                      {(["max_input", "input_price", "output_price"] as const).map((f) => (
                        <input key={f} type="number" step={f === "max_input" ? 1 : 0.01} value={tier[f]}
                          onChange={(e) => setTiers(tiers.map((x, j) => (j === i ? { ...x, [f]: Number(e.target.value) || 0 } : x)))} />
                      ))}
                      <IconButton icon="close" label={t("llm.removeTier")} onClick={() => setTiers(tiers.filter((_, j) => j !== i))} />
                    </div>
                  ))}
                  <button type="button" onClick={() => setTiers([...tiers, { max_input: 0, input_price: 0, output_price: 0 }])}>{t("llm.addTier")}</button>
                </div>
              )}
            </details>
          </>
        )}
    </Dialog>
  );
}
