// The chat controller bound to the page: requests, storage, frames, the event
// socket and the page's lifecycle events.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { setLanguage, t } from "../../i18n";
import { IS_DESKTOP, IS_MOBILE_BROWSER, IS_MOBILE_SHELL, logger } from "../../platform";
import { apiFetch, backendRequest, onWsEvent } from "../../service/backend";
import { useConnectionGeneration } from "../../service/hooks";
import { setThemePref } from "../../platform/theme";
import { ChatController, type ChatDeps } from "./controller";
import type { AgentProfile, Endpoint, Org } from "./types";

function storageOr(get: () => Storage): ChatDeps["storage"] {
  try {
    return get();
  } catch {
    const m = new Map<string, string>();
    return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v), removeItem: (k) => void m.delete(k) };
  }
}

/** One screen update per animation frame; a timer stands in while frames do not come (hidden window). */
function nextFrame(fn: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(run);
  setTimeout(run, 100);
}

/** A task boundary: the engine draws a due frame before the timer runs. */
function yieldTask(): Promise<void> {
  return new Promise((resolve) => {
    setTimeout(resolve, 0);
  });
}

export function makeDeps(base: () => string): ChatDeps {
  return {
    base,
    request: (url, init) => apiFetch(url, init),
    // Streams pass their own abort signal, so no time-out cuts an answer short.
    stream: (url, init) => backendRequest(url, init),
    storage: storageOr(() => window.localStorage),
    session: storageOr(() => window.sessionStorage),
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
    frame: nextFrame,
    pacing: { now: () => performance.now(), yieldTask },
    hidden: () => document.visibilityState === "hidden",
    uuid: () => (crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(36).slice(2)}`),
    log: (level, message, extra) => logger[level]("Chat", message, extra),
    // Read when used, so that a language change applies to the next answer.
    texts: {
      get busyOnOtherDevice() { return t("chat.busyOnOtherDevice"); },
      get backendOnlineUpstreamHint() { return t("chat.backendOnlineUpstreamHint"); },
      get backendServiceHint() { return t("chat.backendServiceHint"); },
      get errorAnswer() { return t("chat.errorAnswer"); },
      get requestFailed() { return t("chat.requestFailed"); },
      get connectionFailed() { return t("chat.connectionFailed"); },
      get noReply() { return t("chat.noReply"); },
      get streamError() { return t("chat.streamError"); },
      get aborted() { return t("chat.aborted"); },
      get notSentQuestion() { return t("chat.notSentQuestion"); },
      get agentSwitched() { return t("chat.agentSwitched"); },
      get newConversation() { return t("chat.newConversation"); },
      get untitled() { return t("chat.untitled"); },
    },
    uiPreference: (theme, language) => {
      if (theme === "dark" || theme === "light" || theme === "system") setThemePref(theme);
      if (language === "zh" || language === "en") setLanguage(language);
    },
    onWs: (h) => onWsEvent(h),
  };
}

export interface ChatProps {
  serviceRunning: boolean;
  endpoints: Endpoint[];
  apiBaseUrl: string;
  visible: boolean;
  multiAgentEnabled: boolean;
}

export function useChat(p: ChatProps) {
  const baseRef = useRef(p.apiBaseUrl);
  baseRef.current = p.apiBaseUrl;
  const [profiles, setProfiles] = useState<AgentProfile[]>([]);
  const [orgs, setOrgs] = useState<Org[]>([]);
  const ctl = useMemo(() => new ChatController(makeDeps(() => baseRef.current)), []);
  const snap = useSyncExternalStore(ctl.subscribe, ctl.get, ctl.get);
  const generation = useConnectionGeneration();

  useEffect(() => () => ctl.dispose(), [ctl]);
  // Given again at every connection change: a service that runs on is then the new connection's.
  useEffect(() => ctl.setServiceRunning(p.serviceRunning), [ctl, p.serviceRunning, generation]);
  useEffect(() => ctl.setEndpoints(p.endpoints), [ctl, p.endpoints]);
  useEffect(() => {
    ctl.multiAgent = p.multiAgentEnabled;
  }, [ctl, p.multiAgentEnabled]);

  // Agent profiles and organisations in multi-agent mode while the view shows; those of the
  // connection left go at a change, before the new one's load.
  useEffect(() => {
    setProfiles([]);
    setOrgs([]);
    ctl.setProfiles([]);
    ctl.setOrgs([]);
  }, [ctl, generation]);
  const [profilesTick, setProfilesTick] = useState(0);
  useEffect(() => {
    ctl.reloadProfiles = () => setProfilesTick((n) => n + 1);
  }, [ctl]);
  useEffect(() => {
    if (!p.multiAgentEnabled || !p.visible || !p.serviceRunning) return;
    let live = true;
    const base = p.apiBaseUrl.replace(/\/+$/, "");
    apiFetch(`${base}/api/agents/profiles`).then((r) => r.json()).then((j: { profiles?: AgentProfile[] }) => {
      if (!live) return;
      const list = Array.isArray(j.profiles) ? j.profiles : [];
      setProfiles(list);
      ctl.setProfiles(list);
    }, () => {});
    apiFetch(`${base}/api/orgs`).then((r) => r.json()).then((j: unknown) => {
      if (!live) return;
      const list = (Array.isArray(j) ? j : Array.isArray((j as { orgs?: unknown })?.orgs) ? (j as { orgs: Org[] }).orgs : []) as Org[];
      setOrgs(list);
      ctl.setOrgs(list);
    }, () => {});
    return () => {
      live = false;
    };
  }, [ctl, p.multiAgentEnabled, p.visible, p.serviceRunning, p.apiBaseUrl, generation, profilesTick]);

  // Event socket (absent in desktop local mode) and the page's lifecycle.
  useEffect(() => onWsEvent((ev, data) => {
    if (ev.startsWith("chat:")) ctl.handleWs(ev, data);
  }), [ctl]);
  useEffect(() => {
    const onResume = () => {
      if (IS_DESKTOP || IS_MOBILE_SHELL || IS_MOBILE_BROWSER) ctl.resume();
    };
    const onHide = () => {
      if (document.visibilityState === "hidden") ctl.flushCache();
    };
    const onUnload = () => ctl.flushCache();
    window.addEventListener("brivok_app_resumed", onResume);
    document.addEventListener("visibilitychange", onHide);
    window.addEventListener("beforeunload", onUnload);
    window.addEventListener("pagehide", onUnload);
    return () => {
      window.removeEventListener("brivok_app_resumed", onResume);
      document.removeEventListener("visibilitychange", onHide);
      window.removeEventListener("beforeunload", onUnload);
      window.removeEventListener("pagehide", onUnload);
    };
  }, [ctl]);

  return { ctl, snap, profiles, orgs };
}

/** The current time, refreshed every 30 s (relative times of the list). */
export function useNow(periodMs = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const h = window.setInterval(() => setNow(Date.now()), periodMs);
    return () => window.clearInterval(h);
  }, [periodMs]);
  return now;
}
