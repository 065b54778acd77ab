// The server a window is opened for. A window that opens another one on what it shows (the
// organisation editor's pop-up) names its own server in the address ("local" for the local
// backend, else the remote's address); the opened window connects itself to that server as a
// connect in it does, and what the address asks for (an organisation) is of that server only.
import { remoteAddress } from "./backend/request";
import type { ConnectionRecord } from "./backend/connection";

export type WindowServer = { kind: "local" } | { kind: "remote"; address: string };

const LOCAL_PARAM = "local";

/** The server an address's `server` value names, as the connect dialog takes an address; null for none. */
export function windowServerOf(param: string | null): WindowServer | null {
  if (!param?.trim()) return null;
  if (param === LOCAL_PARAM) return { kind: "local" };
  return { kind: "remote", address: remoteAddress(param) };
}

/** The `server` value that names the server of the connection `r`; null while no service is in use. */
export function serverParamOf(r: ConnectionRecord): string | null {
  if (r.kind === "local") return LOCAL_PARAM;
  return r.kind === "remote" && r.base ? r.base : null;
}

/** Whether the connection `r` is on `s` (a remote whose session ended included: its login screen is up). */
export function isOn(s: WindowServer, r: ConnectionRecord): boolean {
  return s.kind === "local" ? r.kind === "local" : r.kind === "remote" && r.server === s.address;
}
