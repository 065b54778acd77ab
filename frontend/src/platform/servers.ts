// Saved remote servers of the mobile shell, kept in local storage.
import { randomUuid } from "./random";
export interface SavedServer {
  id: string;
  name: string;
  url: string;
  addedAt: number;
  lastConnectedAt?: number;
}

const SERVERS_KEY = "brivok_servers";
const ACTIVE_KEY = "brivok_active_server";

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** Trims, puts "http://" in front of a bare address and drops trailing "/". */
export function normalizeServerUrl(url: string): string {
  let u = url.trim();
  if (u && !/^https?:\/\//i.test(u)) u = "http://" + u;
  return u.replace(/\/+$/, "");
}

export function getServers(): SavedServer[] {
  try {
    const raw = store()?.getItem(SERVERS_KEY);
    const list = raw ? JSON.parse(raw) : [];
    return Array.isArray(list) ? (list as SavedServer[]) : [];
  } catch {
    return [];
  }
}

function saveServers(list: SavedServer[]): void {
  try {
    store()?.setItem(SERVERS_KEY, JSON.stringify(list));
  } catch {
    /* storage unavailable */
  }
}

export function getActiveServerId(): string | null {
  try {
    return store()?.getItem(ACTIVE_KEY) ?? null;
  } catch {
    return null;
  }
}

function setActiveId(id: string | null): void {
  try {
    if (id === null) store()?.removeItem(ACTIVE_KEY);
    else store()?.setItem(ACTIVE_KEY, id);
  } catch {
    /* storage unavailable */
  }
}

export function getActiveServer(): SavedServer | null {
  const id = getActiveServerId();
  return (id && getServers().find((s) => s.id === id)) || null;
}

function newId(): string {
  return randomUuid();
}

export function addServer(name: string, url: string): SavedServer {
  const u = normalizeServerUrl(url);
  const server: SavedServer = { id: newId(), name: name.trim() || u, url: u, addedAt: Date.now() };
  saveServers([...getServers(), server]);
  setActiveId(server.id);
  return server;
}

export function updateServer(id: string, patch: { name?: string; url?: string }): void {
  saveServers(
    getServers().map((s) =>
      s.id === id
        ? { ...s, ...(patch.name !== undefined ? { name: patch.name } : {}), ...(patch.url !== undefined ? { url: normalizeServerUrl(patch.url) } : {}) }
        : s,
    ),
  );
}

export function removeServer(id: string): void {
  const rest = getServers().filter((s) => s.id !== id);
  saveServers(rest);
  if (getActiveServerId() === id) setActiveId(rest.length ? rest[0].id : null);
}

export function setActiveServer(id: string): void {
  saveServers(getServers().map((s) => (s.id === id ? { ...s, lastConnectedAt: Date.now() } : s)));
  setActiveId(id);
}
