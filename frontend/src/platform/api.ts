// Backend API client: base URLs per run mode, authentication, the request
// wrapper and the event WebSocket.
import { IS_DESKTOP, IS_LOCAL_WEB, IS_MOBILE_SHELL } from "./flags";
import { logger } from "./pageLogger";
import { getActiveServer, normalizeServerUrl } from "./servers";
import type { TextKey } from "../i18n";

export const LOCAL_BASE = "http://127.0.0.1:18901";
export const AUTH_EXPIRED_EVENT = "brivok-auth-expired";
const TOKEN_KEY = "brivok_access_token";
export const API_BASE_KEY = "brivok_apiBaseUrl";
export const PW_BANNER_KEY = "brivok_pw_banner_dismissed";

export type DataMode = "local" | "remote";

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function pageOrigin(): string {
  try {
    return globalThis.location?.origin ?? "";
  } catch {
    return "";
  }
}

// ---- module state -------------------------------------------------------

let desktopRemote = false;
let passwordless = IS_LOCAL_WEB;
let passwordUserSet = true;

export function isDesktopRemoteMode(): boolean {
  return desktopRemote;
}
export function setDesktopRemoteMode(flag: boolean): void {
  desktopRemote = flag;
  passwordless = IS_LOCAL_WEB;
}
export function isPasswordUserSet(): boolean {
  return passwordUserSet;
}
export function isPasswordless(): boolean {
  return passwordless;
}

// ---- base URLs ----------------------------------------------------------

export function initialDataMode(): DataMode {
  return IS_DESKTOP ? "local" : "remote";
}

/** The base URL the page starts with. */
export function initialApiBaseUrl(): string {
  if (IS_MOBILE_SHELL) return getActiveServer()?.url ?? "";
  if (!IS_DESKTOP) return "";
  try {
    return storage()?.getItem(API_BASE_KEY) || LOCAL_BASE;
  } catch {
    return LOCAL_BASE;
  }
}

/** The base of the root view's own configuration requests. */
export function computeHttpApiBase(mode: DataMode, apiBaseUrl: string, desktop = IS_DESKTOP, origin = pageOrigin()): string {
  if (!desktop) return apiBaseUrl || origin;
  return mode === "remote" ? apiBaseUrl : LOCAL_BASE;
}

export function computeShouldUseHttpApi(mode: DataMode, localRunning: boolean): boolean {
  return mode === "remote" || localRunning;
}

// ---- tokens -------------------------------------------------------------

function authNeeded(): boolean {
  if (IS_LOCAL_WEB) return false;
  if (IS_DESKTOP) return desktopRemote;
  return true;
}

function bearerOnly(): boolean {
  return IS_MOBILE_SHELL || (IS_DESKTOP && desktopRemote);
}

export function getAccessToken(): string | null {
  if (!authNeeded()) return null;
  try {
    return storage()?.getItem(TOKEN_KEY) || null;
  } catch {
    return null;
  }
}

export function setAccessToken(token: string): void {
  try {
    storage()?.setItem(TOKEN_KEY, token);
  } catch {
    /* storage unavailable */
  }
}

export function clearAccessToken(): void {
  try {
    storage()?.removeItem(TOKEN_KEY);
  } catch {
    /* storage unavailable */
  }
}

function b64urlDecode(s: string): string {
  let b = s.replace(/-/g, "+").replace(/_/g, "/");
  while (b.length % 4) b += "=";
  const bin = atob(b);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

export function isTokenExpiringSoon(token: string, thresholdSecs = 3600, nowMs = Date.now()): boolean {
  try {
    const parts = token.split(".");
    if (parts.length !== 3) return true;
    const payload = JSON.parse(b64urlDecode(parts[1])) as { exp?: unknown };
    if (typeof payload.exp !== "number") return true;
    return payload.exp - nowMs / 1000 < thresholdSecs;
  } catch {
    return true;
  }
}

function expire(): void {
  clearAccessToken();
  try {
    window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT));
  } catch {
    /* no window */
  }
}

let refreshing: Promise<string | null> | null = null;

export function refreshAccessToken(base = ""): Promise<string | null> {
  if (passwordless || bearerOnly()) return Promise.resolve(null);
  if (refreshing) return refreshing;
  refreshing = (async () => {
    try {
      const r = await fetch(`${base}/api/auth/refresh`, {
        method: "POST",
        credentials: "include",
        signal: AbortSignal.timeout(10000),
      });
      if (!r.ok) {
        expire();
        return null;
      }
      const j = (await r.json().catch(() => ({}))) as { access_token?: string };
      if (!j.access_token) {
        expire();
        return null;
      }
      setAccessToken(j.access_token);
      return j.access_token;
    } catch {
      return null;
    }
  })().finally(() => {
    refreshing = null;
  });
  return refreshing;
}

function withAuthHeader(init: RequestInit, token: string | null): RequestInit {
  const headers = new Headers(init.headers);
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return { ...init, headers, ...(bearerOnly() ? {} : { credentials: "include" as RequestCredentials }) };
}

export async function authFetch(url: string, init: RequestInit = {}, base = ""): Promise<Response> {
  if (!authNeeded() || passwordless) return fetch(url, init);
  let token = getAccessToken();
  if (!bearerOnly() && (!token || isTokenExpiringSoon(token, 3600))) token = (await refreshAccessToken(base)) ?? token;
  let first: RequestInit = init;
  let second: RequestInit = init;
  if (typeof ReadableStream !== "undefined" && init.body instanceof ReadableStream) {
    const [a, b] = init.body.tee();
    first = { ...init, body: a };
    second = { ...init, body: b };
  }
  const resp = await fetch(url, withAuthHeader(first, token));
  if (resp.status !== 401 || !token) return resp;
  if (bearerOnly()) {
    expire();
    return resp;
  }
  const fresh = await refreshAccessToken(base);
  if (!fresh) return resp;
  return fetch(url, withAuthHeader(second, fresh));
}

function timeoutFor(mobile: number, other: number): number {
  return IS_MOBILE_SHELL ? mobile : other;
}

export async function login(password: string, base = ""): Promise<{ success: boolean; error?: string }> {
  try {
    const init: RequestInit = bearerOnly()
      ? {
          method: "POST",
          headers: { "Content-Type": "application/x-www-form-urlencoded" },
          body: new URLSearchParams({ password }).toString(),
        }
      : {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ password }),
          credentials: "include",
        };
    const r = await fetch(`${base}/api/auth/login`, { ...init, signal: AbortSignal.timeout(timeoutFor(5000, 10000)) });
    let body: { detail?: unknown; access_token?: string } | null = null;
    try {
      body = await r.json();
    } catch {
      body = null;
    }
    if (!r.ok) {
      if (body === null) return { success: false, error: "Login failed" };
      return { success: false, error: typeof body.detail === "string" ? body.detail : `HTTP ${r.status}` };
    }
    if (body?.access_token) setAccessToken(body.access_token);
    return { success: true };
  } catch (e) {
    return { success: false, error: e instanceof Error ? e.message : String(e) };
  }
}

export async function logout(base = ""): Promise<void> {
  try {
    const token = getAccessToken();
    await fetch(`${base}/api/auth/logout`, withAuthHeader({ method: "POST", signal: AbortSignal.timeout(5000) }, token));
  } catch {
    /* ignored */
  }
  clearAccessToken();
  passwordless = false;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function checkAuth(base = ""): Promise<boolean> {
  const attempts = IS_MOBILE_SHELL ? 1 : 3;
  const timeout = timeoutFor(3000, 5000);
  for (let attempt = 1; attempt <= attempts; attempt++) {
    try {
      const token = getAccessToken();
      const r = await fetch(`${base}/api/auth/check`, withAuthHeader({ signal: AbortSignal.timeout(timeout) }, token));
      if (r.ok) {
        const j = (await r.json().catch(() => ({}))) as { authenticated?: boolean; method?: string; password_user_set?: boolean };
        if (j.authenticated === true) {
          if (j.method === "local") passwordless = true;
          if (j.password_user_set === false) passwordUserSet = false;
          return true;
        }
        return (await refreshAccessToken(base)) !== null;
      }
      if (attempt < attempts) {
        await sleep(attempt * 1000);
        continue;
      }
      return (await refreshAccessToken(base)) !== null;
    } catch {
      if (attempt < attempts) await sleep(attempt * 1000);
      else return false;
    }
  }
  return false;
}

let interceptorInstalled = false;

export function installFetchInterceptor(): void {
  if (interceptorInstalled || !authNeeded()) return;
  interceptorInstalled = true;
  const prev = globalThis.fetch.bind(globalThis);
  const origin = pageOrigin();
  globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
    if (passwordless) return prev(input, init);
    const url = typeof input === "string" ? input : input instanceof URL ? input.toString() : input.url;
    const token = getAccessToken();
    if (token && (url.startsWith("/") || (origin && url.startsWith(origin)) || url.includes("/api/"))) {
      const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
      if (!headers.has("Authorization")) {
        headers.set("Authorization", `Bearer ${token}`);
        return prev(input, { ...init, headers });
      }
    }
    return prev(input, init);
  }) as typeof fetch;
}

// ---- request wrapper ----------------------------------------------------

/** Whether requests go to the local backend without authentication. */
function desktopLocal(): boolean {
  return IS_DESKTOP && !desktopRemote;
}

function refreshBaseFor(url: string): string {
  try {
    const u = new URL(url);
    return u.origin !== pageOrigin() ? u.origin : "";
  } catch {
    return "";
  }
}

/** fetch with a 10 s default time-out; a non-OK answer throws "HTTP {status}: {detail}". */
export async function apiFetch(url: string, init: RequestInit = {}): Promise<Response> {
  const req: RequestInit = init.signal ? init : { ...init, signal: AbortSignal.timeout(10000) };
  const resp = desktopLocal() ? await fetch(url, req) : await authFetch(url, req, refreshBaseFor(url));
  if (!resp.ok) {
    let detail = "";
    try {
      detail = (await resp.text()).slice(0, 200);
    } catch {
      detail = "";
    }
    throw new Error(`HTTP ${resp.status}: ${detail || resp.statusText}`);
  }
  return resp;
}

/** Adds the token to a resource link outside the desktop. */
export function withTokenQuery(url: string): string {
  if (IS_DESKTOP) return url;
  const token = getAccessToken();
  if (!token) return url;
  return `${url}${url.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}`;
}

export async function testConnection(url: string): Promise<{ ok: boolean; error?: string; name?: string; version?: string }> {
  try {
    const r = await fetch(`${normalizeServerUrl(url)}/api/health`, { signal: AbortSignal.timeout(5000) });
    if (!r.ok) return { ok: false, error: `HTTP ${r.status}` };
    const j = (await r.json()) as { app_name?: string; version?: string };
    return { ok: true, name: j.app_name, version: j.version };
  } catch (e) {
    const m = `${(e as Error)?.name ?? ""} ${(e as Error)?.message ?? String(e)}`.toLowerCase();
    if (m.includes("abort") || m.includes("timeout")) return { ok: false, error: "连接超时" };
    return { ok: false, error: "无法连接服务器" };
  }
}

/** Maps a failed login's error to the text shown on the login screen. */
export function loginErrorKey(error: string | undefined): { key: TextKey | ""; raw?: string } {
  const e = (error ?? "").toLowerCase();
  if (e.includes("too many")) return { key: "login.tooMany" };
  if (e.includes("invalid password")) return { key: "login.wrongPassword" };
  if (e.includes("abort") || e.includes("timeout")) return { key: "login.timeout" };
  if (["failed to fetch", "networkerror", "fetch failed", "network", "load failed"].some((w) => e.includes(w)))
    return { key: IS_MOBILE_SHELL ? "login.networkMobile" : "login.network" };
  return error ? { key: "", raw: error } : { key: "login.failed" };
}

// ---- event WebSocket ----------------------------------------------------

export type WsHandler = (event: string, data: unknown) => void;

const MAX_ATTEMPTS = 120;
const handlers: WsHandler[] = [];
let socket: WebSocket | null = null;
let connected = false;
let retryDelay = 1000;
let attempts = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let closedOnRequest = false;

/** The socket URL for the current mode; null when there is nothing to connect to. */
export function wsUrl(): string | null {
  let base: string;
  if (IS_MOBILE_SHELL) {
    const s = getActiveServer();
    if (!s) return null;
    base = s.url;
  } else if (IS_DESKTOP) {
    base = storage()?.getItem(API_BASE_KEY) || LOCAL_BASE;
  } else {
    base = pageOrigin();
  }
  let u: URL;
  try {
    u = new URL(base);
  } catch {
    return null;
  }
  const scheme = u.protocol === "https:" ? "wss:" : "ws:";
  const token = getAccessToken();
  return `${scheme}//${u.host}/ws/events${token ? `?token=${encodeURIComponent(token)}` : ""}`;
}

function openSocket(): void {
  const url = wsUrl();
  if (!url) return;
  closedOnRequest = false;
  let ws: WebSocket;
  try {
    ws = new WebSocket(url);
  } catch {
    scheduleReconnect();
    return;
  }
  socket = ws;
  ws.onopen = () => {
    connected = true;
    retryDelay = 1000;
    attempts = 0;
  };
  ws.onmessage = (m) => {
    let msg: { event?: string; data?: unknown };
    try {
      msg = JSON.parse(String(m.data));
    } catch {
      return;
    }
    if (!msg || typeof msg.event !== "string") return;
    if (msg.event === "ping") {
      try {
        ws.send("ping");
      } catch {
        /* closing */
      }
      return;
    }
    for (const h of [...handlers]) {
      try {
        h(msg.event, msg.data);
      } catch (e) {
        logger.error("WS", "Event handler error", { error: String(e) });
      }
    }
  };
  ws.onerror = () => {
    try {
      ws.close();
    } catch {
      /* already closed */
    }
  };
  ws.onclose = () => {
    if (socket === ws) {
      socket = null;
      connected = false;
    }
    if (!closedOnRequest) scheduleReconnect();
  };
}

/** The delay before reconnect attempt n (1-based): 1, 2, 4, 8, 16, 30, 30 ... seconds. */
export function reconnectDelay(n: number): number {
  return Math.min(1000 * 2 ** (n - 1), 30000);
}

function scheduleReconnect(): void {
  if (timer !== null || closedOnRequest) return;
  attempts += 1;
  if (attempts > MAX_ATTEMPTS) {
    logger.warn("WS", `Gave up reconnecting after ${MAX_ATTEMPTS} attempts`);
    return;
  }
  const delay = retryDelay;
  timer = setTimeout(async () => {
    timer = null;
    retryDelay = Math.min(retryDelay * 2, 30000);
    const token = getAccessToken();
    if (authNeeded() && !passwordless && (!token || isTokenExpiringSoon(token, 60))) {
      await refreshAccessToken().catch(() => null);
    }
    if (handlers.length && !closedOnRequest) openSocket();
  }, delay);
}

export function onWsEvent(handler: WsHandler): () => void {
  if (desktopLocal()) return () => {};
  handlers.push(handler);
  if (!socket && timer === null) openSocket();
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const i = handlers.indexOf(handler);
    if (i >= 0) handlers.splice(i, 1);
    if (handlers.length === 0) disconnectWs();
  };
}

export function disconnectWs(): void {
  closedOnRequest = true;
  attempts = 0;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const s = socket;
  socket = null;
  connected = false;
  try {
    s?.close();
  } catch {
    /* already closed */
  }
}

export function reconnectWsNow(): void {
  if (desktopLocal()) return;
  closedOnRequest = false;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  retryDelay = 1000;
  attempts = 0;
  const s = socket;
  socket = null;
  connected = false;
  if (s) {
    s.onclose = null;
    try {
      s.close();
    } catch {
      /* already closed */
    }
  }
  if (handlers.length) openSocket();
}

export function isWsConnected(): boolean {
  return connected;
}
