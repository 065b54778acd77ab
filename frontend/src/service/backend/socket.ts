// The event WebSocket `/ws/events`: one socket while handlers are registered, reconnects with back-off.
// It follows the connection record: open only while the page is connected to a remote service (the
// web page's own server, the mobile shell's, the desktop's remote; none in desktop local mode, none
// while no service is in use), closed at every connection change and opened again for the new
// server; a socket delivers events only while its connection lasts.
import { logger } from "../../platform/pageLogger";
import { refreshAccessToken } from "./auth";
import { pageOrigin } from "./base";
import { isPasswordless } from "./loginCheck";
import { authNeeded, getAccessToken, isTokenExpiringSoon, tokenFor } from "./tokens";
import { currentRecord, currentStamp, isCurrent, onConnectionChange, subscribeRecord } from "./connection";

export type WsHandler = (event: string, data: unknown) => void;

const MAX_ATTEMPTS = 120;
const handlers: WsHandler[] = [];
let socket: WebSocket | null = null;
let connected = false;
let retryDelay = 1000;
let attempts = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let closedOnRequest = false;

/** The socket URL of the connected remote service; null when the page is connected to none. */
export function wsUrl(): string | null {
  const r = currentRecord();
  if (r.kind !== "remote") return null;
  const base = r.base || pageOrigin();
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
 * Whether a socket may be open now: only while the page is connected to a remote service (logged
 * in where that is needed; not in desktop local mode, nor while a remote's login screen is up, nor
 * once the server ended the connection's session).
 */
function mayOpen(): boolean {
  const r = currentRecord();
  return r.kind === "remote" && !r.sessionEnded;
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
  if (!mayOpen()) return;
  closedOnRequest = false;
  retryDelay = 1000;
  attempts = 0;
  stopSocket();
  if (handlers.length) openSocket();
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

// A session that ends closes the socket without a reconnect: the server is asked nothing more
// without a token (the connection the page moves to next opens its own).
subscribeRecord(() => {
  if (!mayOpen() && (socket || timer !== null)) closeForChange();
});
