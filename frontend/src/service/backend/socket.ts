// The event WebSocket `/ws/events`: one socket while handlers are registered, reconnects with back-off.
// It follows the connection: closed at every connection change and opened again for the new server
// (none in desktop local mode); a socket delivers events only while its connection lasts.
import { IS_DESKTOP, IS_LOCAL_WEB, IS_MOBILE_SHELL } from "../../platform/flags";
import { logger } from "../../platform/pageLogger";
import { getActiveServer } from "../../platform/servers";
import { authNeeded, getAccessToken, isDesktopRemoteMode, isPasswordless, tokenFor, isTokenExpiringSoon, pageOrigin, refreshAccessToken } from "./auth";
import { currentStamp, isCurrent, onConnectionChange } from "./connection";
import { desktopLocal } from "./request";

export type WsHandler = (event: string, data: unknown) => void;

const MAX_ATTEMPTS = 120;
const handlers: WsHandler[] = [];
let socket: WebSocket | null = null;
let connected = false;
let retryDelay = 1000;
let attempts = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let closedOnRequest = false;
/** Whether the page may open the socket: after login on the web page and in the mobile shell. */
let loggedIn = IS_DESKTOP || IS_LOCAL_WEB;

/** The socket URL for the current mode; null when there is nothing to connect to. */
export function wsUrl(): string | null {
  let base: string;
  if (IS_MOBILE_SHELL) {
    const s = getActiveServer();
    if (!s) return null;
    base = s.url;
  } else if (IS_DESKTOP) {
    // The remote service the page is connected to; none while it works with the local backend.
    const server = currentStamp().server;
    if (!isDesktopRemoteMode() || server === "local") return null;
    base = server;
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
  const token = tokenFor(base);
  return `${scheme}//${u.host}/ws/events${token ? `?token=${encodeURIComponent(token)}` : ""}`;
}

/**
 * Whether a socket may be open now: logged in where that is needed, and on the desktop only while
 * connected to a remote service (not in local mode, nor while a remote's login screen is up).
 */
function mayOpen(): boolean {
  return loggedIn && !desktopLocal();
}

/** Detaches a socket the page is done with: its late close or messages no longer count. */
function drop(ws: WebSocket | null): void {
  if (!ws) return;
  ws.onopen = null;
  ws.onmessage = null;
  ws.onerror = null;
  ws.onclose = null;
  try {
    ws.close();
  } catch {
    /* already closed */
  }
}

function openSocket(): void {
  if (!mayOpen()) return;
  const url = wsUrl();
  if (!url) return;
  closedOnRequest = false;
  drop(socket);
  socket = null;
  // The connection the socket belongs to: its events count only while that connection lasts.
  const stamp = currentStamp();
  let ws: WebSocket;
  try {
    ws = new WebSocket(url);
  } catch {
    scheduleReconnect();
    return;
  }
  socket = ws;
  ws.onopen = () => {
    if (socket !== ws) return;
    connected = true;
    retryDelay = 1000;
    attempts = 0;
  };
  ws.onmessage = (m) => {
    if (socket !== ws || !isCurrent(stamp)) return;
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
    // Only the current socket's close counts: an older one closing late must not start a second socket.
    if (socket !== ws) return;
    socket = null;
    connected = false;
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
    if (authNeeded() && !isPasswordless() && (!token || isTokenExpiringSoon(token, 60))) {
      await refreshAccessToken().catch(() => null);
    }
    if (handlers.length && !closedOnRequest && !socket) openSocket();
  }, delay);
}

/**
 * Registers `handler` for the server's events. In desktop local mode nothing is opened; the handler
 * stays registered and receives once the page connects to a remote service.
 */
export function onWsEvent(handler: WsHandler): () => void {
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
  stopSocket();
}

/** Cancels a pending retry and closes the socket, if any. */
function stopSocket(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const s = socket;
  socket = null;
  connected = false;
  drop(s);
}

export function reconnectWsNow(): void {
  if (desktopLocal()) return;
  closedOnRequest = false;
  retryDelay = 1000;
  attempts = 0;
  stopSocket();
  if (handlers.length) openSocket();
}

/**
 * The login state of the web page and the mobile shell: the socket opens only while logged in
 * (handlers registered before wait for it) and closes at log-out or when the session expires.
 */
export function setWsLoggedIn(flag: boolean): void {
  if (loggedIn === flag) return;
  loggedIn = flag;
  if (!flag) {
    attempts = 0;
    stopSocket();
    return;
  }
  retryDelay = 1000;
  attempts = 0;
  if (handlers.length && !socket && timer === null) openSocket();
}

export function isWsConnected(): boolean {
  return connected;
}

/** Closes the socket of the connection the page left, without reconnect attempts or pending retries. */
function closeForChange(): void {
  retryDelay = 1000;
  attempts = 0;
  stopSocket();
}

let reopenQueued = false;

// Every connection change closes the socket at once; the socket of the new connection opens once
// the change is complete (the base and mode the page moves to are all set in the same task).
onConnectionChange(() => {
  closeForChange();
  closedOnRequest = false;
  if (reopenQueued) return;
  reopenQueued = true;
  queueMicrotask(() => {
    reopenQueued = false;
    if (handlers.length && !socket && timer === null) openSocket();
  });
});
