// The program's two windows (the main window and the organisation editor's pop-up) each run the
// page with its own connection over the one storage they share. On loopback servers that want a
// password: a login, 断开 or connect in one window leaves the other's session as it was, each
// window's requests carry the token of the server they go to, and no server that wants a login is
// asked without its token.
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemStorage } from "../testStorage";
import { deadBase, loginServer, type LoginServer } from "../testServer";
import { recordingNotifier } from "./testHarness";

let servers: LoginServer[] = [];
afterEach(async () => {
  await Promise.all(servers.map((s) => s.close()));
  servers = [];
  vi.unstubAllGlobals();
  for (const k of ["window", "localStorage", "location"]) delete (globalThis as Record<string, unknown>)[k];
});

/** A remote service that wants a password (`accepted`: tokens it let in before, as a service an older program logged in to). */
async function server(name: string, accepted: string[] = []): Promise<LoginServer> {
  const out = await loginServer(name, { accepted });
  servers.push(out);
  return out;
}

/** One window of the program: the page's modules loaded afresh, over the storage every window shares. */
async function openWindow(localBase: string) {
  vi.resetModules();
  const backend = await import("../backend");
  const store = await import("../store");
  const control = await import("./index");
  const ctl = new control.ServiceController(
    {
      isDesktop: true,
      invoke: (async (name: string) => {
        if (name === "brivok_service_status") return { running: false, pid: null, pidFile: "" };
        throw `command ${name} is not available in this build`;
      }) as never,
      send: backend.backendRequest,
      sleep: async () => {},
      now: () => 0,
      notify: recordingNotifier().notify,
      relaunch: async () => {},
      origin: "http://brivok.localhost",
    },
    new store.Store(store.initialServiceState()),
  );
  ctl.localBase = localBase;
  return { backend, ctl };
}

type Win = Awaited<ReturnType<typeof openWindow>>;

/** The program's windows over one storage (`stored`: what an earlier run left in it). */
async function program(stored: Record<string, string>) {
  const storage = new MemStorage();
  for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
  const w = {
    __BRIVOK__: {},
    location: { hostname: "brivok.localhost", origin: "http://brivok.localhost" },
    navigator: { userAgent: "X", maxTouchPoints: 0 },
    dispatchEvent: () => true,
  };
  (globalThis as Record<string, unknown>).window = w;
  (globalThis as Record<string, unknown>).localStorage = storage;
  (globalThis as Record<string, unknown>).location = w.location;
  const local = await deadBase();
  return { main: await openWindow(local), popup: await openWindow(local) };
}

/** The connect dialog's confirm of `s`, and its login screen's login when it shows. */
async function connect(w: Win, s: LoginServer): Promise<void> {
  const out = await w.ctl.connectRemote(s.base);
  if (out.kind === "connected") return;
  if (out.kind !== "login") throw new Error(`the connect to ${s.name}: ${out.kind}`);
  const r = await w.backend.login(s.password, out.url, out.attempt);
  if (!r.success) throw new Error(`the login to ${s.name}: ${r.error}`);
  await w.ctl.remoteConnected(out.url, out.version, { attempt: out.attempt, token: r.token });
}

/** The login screen of the window's ended session: the password, and the page moves on with the new token. */
async function logInAgain(w: Win, s: LoginServer): Promise<void> {
  const r0 = w.backend.currentRecord();
  if (!r0.sessionEnded) throw new Error(`no login screen for ${s.name}`);
  const by = w.backend.sessionLogin(r0);
  const r = await w.backend.login(s.password, r0.base, by);
  if (!r.success) throw new Error(`the login to ${s.name}: ${r.error}`);
  await w.ctl.remoteConnected(r0.base, undefined, { attempt: by, token: r.token });
}

/** A view's read in the window, on the server it is connected to: the status, or "not sent". */
async function read(w: Win): Promise<number | string> {
  try {
    return (await w.backend.backendRequest(`${w.backend.currentRecord().base}/api/skills`)).status;
  } catch (e) {
    return w.backend.isStale(e) || w.backend.isNoService(e) ? "not sent" : String(e);
  }
}

type Step =
  | ["main" | "popup", "connect", "A" | "B"]
  | ["main" | "popup", "disconnect" | "read" | "logs in again"]
  | ["A" | "B", "ends its sessions"];

/** What a window shows after the steps: its server, whether its session ended, and its next read. */
interface Seen {
  server: string;
  ended: boolean;
  read: number | string;
  /** The token that read carried to its server (null without one). */
  carried: string | null;
}

interface Case {
  name: string;
  /** What an older program left in the storage (tokens by server name). */
  stored?: { token: string; issuer: "A" } | null;
  steps: Step[];
  main: Seen;
  popup: Seen;
}

const on = (server: string, read: number | string, carried: string | null, ended = false): Seen => ({ server, ended, read, carried });

const CASES: Case[] = [
  {
    name: "the pop-up's 断开, a connect to B and its login leave the main window on A with A's token",
    steps: [["main", "connect", "A"], ["popup", "disconnect"], ["popup", "connect", "B"]],
    main: on("A", 200, "A-t1"),
    popup: on("B", 200, "B-t1"),
  },
  {
    name: "a new login to A in the main window leaves the pop-up on B with B's token",
    steps: [["main", "connect", "A"], ["popup", "connect", "B"], ["A", "ends its sessions"], ["main", "read"], ["main", "logs in again"]],
    main: on("A", 200, "A-t2"),
    popup: on("B", 200, "B-t1"),
  },
  {
    name: "the main window's 断开 and a connect to A again leave the pop-up on B with B's token",
    steps: [["main", "connect", "A"], ["popup", "connect", "B"], ["main", "disconnect"], ["main", "connect", "A"]],
    main: on("A", 200, "A-t1"),
    popup: on("B", 200, "B-t1"),
  },
  {
    name: "the pop-up's 断开 alone leaves the main window's session",
    steps: [["main", "connect", "A"], ["popup", "connect", "B"], ["popup", "disconnect"]],
    main: on("A", 200, "A-t1"),
    popup: on("none", "not sent", null),
  },
  {
    name: "both on A, a new login in the pop-up: the main window uses A's new token",
    steps: [["main", "connect", "A"], ["popup", "connect", "A"], ["A", "ends its sessions"], ["popup", "read"], ["popup", "logs in again"]],
    main: on("A", 200, "A-t2"),
    popup: on("A", 200, "A-t2"),
  },
  {
    name: "B ending the pop-up's session leaves the main window's on A",
    steps: [["main", "connect", "A"], ["popup", "connect", "B"], ["B", "ends its sessions"], ["popup", "read"]],
    main: on("A", 200, "A-t1"),
    popup: on("B", "not sent", null, true),
  },
  {
    name: "A ending the main window's session leaves the pop-up's on B",
    steps: [["main", "connect", "A"], ["popup", "connect", "B"], ["A", "ends its sessions"], ["main", "read"]],
    main: on("A", "not sent", null, true),
    popup: on("B", 200, "B-t1"),
  },
  {
    name: "A's token stored by an older program keeps working on A after the pop-up's login to B",
    stored: { token: "A-old", issuer: "A" },
    steps: [["main", "connect", "A"], ["popup", "connect", "B"]],
    main: on("A", 200, "A-old"),
    popup: on("B", 200, "B-t1"),
  },
];

describe("two windows over one token store", () => {
  it.each(CASES)("$name", async (c) => {
    const a = await server("A", c.stored ? [c.stored.token] : []);
    const b = await server("B");
    const named: Record<string, LoginServer> = { A: a, B: b };
    const stored: Record<string, string> = c.stored ? { brivok_access_token: c.stored.token, brivok_access_token_origin: a.base } : {};
    const wins = await program(stored);
    for (const step of c.steps) {
      if (step[1] === "ends its sessions") named[step[0]].endSessions();
      else {
        const w = wins[step[0]];
        if (step[1] === "connect") await connect(w, named[step[2]]);
        else if (step[1] === "disconnect") await w.ctl.disconnect();
        else if (step[1] === "logs in again") await logInAgain(w, servers.find((x) => x.base === w.backend.currentRecord().base)!);
        else await read(w);
      }
    }
    const seenBy = async (w: Win): Promise<Seen> => {
      const r = w.backend.currentRecord();
      const target = servers.find((s) => s.base === r.base);
      const before = target?.asked.length ?? 0;
      const status = await read(w);
      return {
        server: target?.name ?? r.kind,
        ended: r.sessionEnded,
        read: status,
        carried: target?.asked.slice(before).find((x) => x.path === "/api/skills")?.token ?? null,
      };
    };
    expect({ main: await seenBy(wins.main), popup: await seenBy(wins.popup) }).toEqual({ main: c.main, popup: c.popup });
    // No server that wants a login was asked without a token.
    expect(servers.map((s) => [s.name, s.asked.filter((x) => x.token === null)])).toEqual([["A", []], ["B", []]]);
  });
});
