// @vitest-environment happy-dom
// A conversation's delete is shown done only once the server did it. The chat over the page's own
// request door, the desktop on a remote with one conversation open and cached: a refusal, whatever
// its reason, leaves the conversation listed with its messages and a word that it was not
// deleted; a delete the server has not answered yet leaves it listed; a confirmed one removes it.
import { afterEach, describe, expect, it, vi } from "vitest";
import { currentRecord, currentStamp, endSession, SessionEndedError } from "../../service/backend/connection";
import { msgsKey } from "./cache";
import { type Answer, type Backend } from "./testBackend";
import { until } from "./testController";
import { C1 as ID, chatOn, closeRemotes, startRemote, withConversations, type Remote } from "./testRemote";

// The desktop's bridge, before the page's modules read their run mode.
vi.hoisted(() => {
  (window as unknown as { __BRIVOK__: unknown }).__BRIVOK__ = { windowLabel: "main", events: new Map(), invoke: async () => null };
});

afterEach(closeRemotes);

/** The chat on a remote with `routes`, conversation c1 open with its messages shown and cached. */
async function withC1Open(routes: Backend["routes"]) {
  const a = await startRemote({ routes: withConversations(routes) });
  const env = chatOn(a);
  env.ctl.setServiceRunning(true);
  await until(() => env.ctl.get().activeId === ID && env.ctl.get().messages.length === 2 && env.kv.getItem(msgsKey(ID)) !== null);
  return { ...env, a };
}

const deletesAsked = (a: Remote) => a.b.hits.filter((h) => h.method === "DELETE" && h.path === `/api/sessions/${ID}`).length;
const listed = (ids: { id: string }[]) => ids.map((c) => c.id);

interface Refusal {
  name: string;
  /** The server's answer to the delete, and to its login check. */
  del: Answer;
  check?: Answer;
  /** The session ended before the delete (the view then counts the service as paused). */
  endedBefore?: boolean;
  /** The word shown with the conversation. */
  word: () => string;
  sessionEnds: boolean;
}

const REFUSALS: Refusal[] = [
  { name: "the server fails it (500)", del: { status: 500, json: { detail: "数据库忙" } }, word: () => "HTTP 500: {\"detail\":\"数据库忙\"}", sessionEnds: false },
  {
    name: "the server refuses that one path while the session stands (401)",
    del: { status: 401, json: { detail: "Not authenticated" } },
    check: { json: { authenticated: true } },
    word: () => "HTTP 401: {\"detail\":\"Not authenticated\"}",
    sessionEnds: false,
  },
  {
    name: "the session ended on the server (401, and its login check refuses the page too)",
    del: { status: 401, json: { detail: "Not authenticated" } },
    check: { status: 401, json: { detail: "Not authenticated" } },
    word: () => new SessionEndedError().message,
    sessionEnds: true,
  },
  {
    name: "the session had ended before the delete (nothing is asked of the server)",
    del: { json: { status: "ok" } },
    endedBefore: true,
    word: () => new SessionEndedError().message,
    sessionEnds: true,
  },
];

describe("a refused delete of a conversation", () => {
  it.each(REFUSALS)("$name: it stays listed, open, with its messages cached, and says it was not deleted", async (row) => {
    const { ctl, kv, a } = await withC1Open({
      [`DELETE /api/sessions/${ID}`]: row.del,
      ...(row.check ? { "GET /api/auth/check": row.check } : {}),
    });
    const cached = kv.getItem(msgsKey(ID));
    if (row.endedBefore) {
      endSession(currentStamp());
      ctl.setServiceRunning(false);
    }
    ctl.deleteConversation(ID);
    await until(() => !ctl.get().deleting[ID]);
    expect(ctl.get().deleteFailed).toEqual({ [ID]: row.word() });
    expect(listed(ctl.get().conversations)).toEqual([ID, "c2"]);
    expect(ctl.get().activeId).toBe(ID);
    expect(ctl.get().messages.map((m) => m.content)).toEqual(["问", "答"]);
    expect(kv.getItem(msgsKey(ID))).toBe(cached);
    expect(currentRecord().sessionEnded).toBe(row.sessionEnds);
    expect(deletesAsked(a)).toBe(row.endedBefore ? 0 : 1);
  });
});

describe("a delete the server confirms", () => {
  it.each([
    ["it deletes it", { status: 200, stream: ['{"status":"ok"}'], hold: true }],
    ["it has no such conversation (404)", { status: 404, stream: ['{"detail":"not found"}'], hold: true }],
  ] as Array<[string, Answer]>)("%s: listed until the answer comes, then gone with its cache, the next one open", async (_n, del) => {
    const { ctl, kv, a } = await withC1Open({ [`DELETE /api/sessions/${ID}`]: del });
    ctl.deleteConversation(ID);
    await until(() => deletesAsked(a) === 1);
    expect(ctl.get().deleting).toEqual({ [ID]: true });
    expect(listed(ctl.get().conversations)).toEqual([ID, "c2"]);
    expect(ctl.get().messages.map((m) => m.content)).toEqual(["问", "答"]);
    expect(kv.getItem(msgsKey(ID))).not.toBeNull();
    a.b.release();
    await until(() => !ctl.get().deleting[ID]);
    expect(listed(ctl.get().conversations)).toEqual(["c2"]);
    expect(ctl.get().activeId).toBe("c2");
    expect(kv.getItem(msgsKey(ID))).toBeNull();
    expect(ctl.get().deleteFailed).toEqual({});
  });
});
