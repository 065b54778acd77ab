// The hub list shared by the agent store and the skill store.
import { useCallback, useEffect, useMemo, useState } from "react";
import { BadgeCheck, Download, Search, ShieldCheck, Star, Users } from "lucide-react";
import { useT, type TextKey } from "../../i18n";
import { askConfirm, toastError, toastSuccess } from "../../platform";
import { backendClient } from "../../service/viewBackend";
import { EmptyNote, ViewFrame } from "../../ui/ViewFrame";
import { ReadFailed } from "../../ui/ReadFailed";
import { messageOf, type FetchLike } from "../../service/viewClient";
import {
  CATEGORIES, SORTS, TRUST_LEVELS, initialFilter, installItem, itemKey, pageInfo, storeLoader, trustOf, type HubItem, type StoreFilter,
  type StoreKind,
} from "./stores";
import "./stores.css";
import { isStale } from "../../service/backend/connection";

export interface StoreViewProps {
  serviceRunning: boolean;
  apiBaseUrl: string;
  onStartService?: () => void;
  fetchImpl?: FetchLike;
}

const TRUST_ICON = { official: ShieldCheck, certified: BadgeCheck, community: Users };

export function StoreList(p: StoreViewProps & { kind: StoreKind }) {
  const t = useT();
  const g = p.kind === "agents" ? "agentStore" : "skillStore";
  const client = useMemo(() => backendClient(p.apiBaseUrl, p.fetchImpl), [p.apiBaseUrl, p.fetchImpl]);
  const [f, setF] = useState<StoreFilter>(() => initialFilter(p.kind));
  const [qText, setQText] = useState("");
  const [items, setItems] = useState<HubItem[]>([]);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<Set<string>>(new Set());

  const loader = useMemo(() => storeLoader(client, p.kind), [client, p.kind]);
  const load = useCallback(async () => {
    try {
      const answer = await loader(f);
      if (!answer) return;
      const r = answer.value;
      setItems(r.items);
      setTotal(r.total);
      setError(null);
    } catch (e) {
      if (isStale(e)) return;
      setItems([]);
      setTotal(0);
      setError(messageOf(e) || t(`${g}.connectFail`));
    }
  }, [loader, f, g, t]);
  useEffect(() => {
    if (p.serviceRunning) void load();
  }, [p.serviceRunning, load]);

  const set = (patch: Partial<StoreFilter>) => setF((prev) => ({ ...prev, page: 1, ...patch }));
  const install = (item: HubItem) => {
    const key = itemKey(p.kind, item);
    askConfirm(t(`${g}.installConfirm`, { name: item.name, license: item.license || "-" }), () => {
      setInstalling((s) => new Set(s).add(key));
      installItem(client, p.kind, item)
        .then((name) => toastSuccess(t(`${g}.installSuccess`, { name })), (e) => toastError(`${t(`${g}.installFail`)}: ${messageOf(e)}`))
        .finally(() => setInstalling((s) => {
          const n = new Set(s);
          n.delete(key);
          return n;
        }));
    });
  };
  const pi = pageInfo(f.page, total);

  return (
    <ViewFrame title={t(`${g}.title`)} serviceRunning={p.serviceRunning} onStartService={p.onStartService} className="store-view">
      <div className="row sto-filters">
        <label className="sto-search"><Search size={14} />
          <input value={qText} placeholder={t(`${g}.search`)} onChange={(e) => setQText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && set({ q: qText })} onBlur={() => qText !== f.q && set({ q: qText })} />
        </label>
        <select value={f.sort} aria-label="sort" onChange={(e) => set({ sort: e.target.value })}>
          {SORTS[p.kind].map((s) => <option key={s} value={s}>{t(`${g}.sort.${s}` as TextKey)}</option>)}
        </select>
        <select value={f.category} aria-label="category" onChange={(e) => set({ category: e.target.value })}>
          <option value="">{t(`${g}.allCategories`)}</option>
          {CATEGORIES[p.kind].map((c) => <option key={c} value={c}>{t(`${g}.categories.${c}` as TextKey)}</option>)}
        </select>
        {p.kind === "skills" && (
          <select value={f.trust} aria-label="trust" onChange={(e) => set({ trust: e.target.value })}>
            <option value="">{t("skillStore.allTrust")}</option>
            {TRUST_LEVELS.map((l) => <option key={l} value={l}>{t(`skillStore.trust.${l}` as TextKey)}</option>)}
          </select>
        )}
      </div>
      {error ? (
        <ReadFailed className="sto-error" title={error} error="" hint={t(`${g}.offlineHint`)} onRetry={() => void load()} />
      ) : items.length === 0 ? (
        <EmptyNote text={t(`${g}.empty`)} />
      ) : (
        <div className="sto-grid">
          {items.map((item) => {
            const key = itemKey(p.kind, item);
            const trust = trustOf(item);
            const TrustIcon = TRUST_ICON[trust];
            return (
              <div key={key} className="vf-card sto-card" data-item={key}>
                <div className="row">
                  <strong className="grow">{item.name}</strong>
                  {item.isFeatured && <span className="vf-badge warn">{t("agentStore.featured")}</span>}
                  {p.kind === "skills" && <span className={`vf-badge sto-trust ${trust}`}><TrustIcon size={11} /> {t(`skillStore.trust.${trust}`)}</span>}
                </div>
                <div className="muted sto-desc">{item.description}</div>
                <div className="row muted sto-meta">
                  <span>{item.authorName ?? item.sourceRepo}</span>
                  {item.avgRating !== undefined && <span><Star size={11} /> {item.avgRating.toFixed(1)}</span>}
                  {p.kind === "agents" ? (
                    <span>{t("agentStore.downloads", { count: item.downloads ?? 0 })}</span>
                  ) : (
                    <span>{t("skillStore.installs", { count: item.installCount ?? 0 })}</span>
                  )}
                  <span>{item.latestVersion ?? item.version}</span>
                </div>
                <button type="button" className="btn primary" data-action="install" disabled={installing.has(key)} onClick={() => install(item)}>
                  <Download size={14} /> {t(installing.has(key) ? `${g}.installing` : `${g}.install`)}
                </button>
              </div>
            );
          })}
        </div>
      )}
      {total > 0 && (
        <div className="row sto-pages">
          <button type="button" className="btn" disabled={pi.prevDisabled} onClick={() => setF((x) => ({ ...x, page: x.page - 1 }))}>{t(`${g}.prev`)}</button>
          <span className="muted">{t(`${g}.page`, { page: f.page, pages: pi.pages })}</span>
          <button type="button" className="btn" disabled={pi.nextDisabled} onClick={() => setF((x) => ({ ...x, page: x.page + 1 }))}>{t(`${g}.next`)}</button>
        </div>
      )}
    </ViewFrame>
  );
}
