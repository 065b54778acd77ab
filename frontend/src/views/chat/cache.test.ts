import { describe, expect, it } from "vitest";
import { loadMessages, msgsKey, saveMessages } from "./cache";
import type { Conversation, Message } from "./types";

/** A storage with a byte quota, like the browser's. */
class QuotaStorage {
  map = new Map<string, string>();
  constructor(private quota: number) {}
  used() {
    let n = 0;
    for (const [k, v] of this.map) n += k.length + v.length;
    return n;
  }
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    const before = this.map.get(k);
    this.map.delete(k);
    if (this.used() + k.length + v.length > this.quota) {
      if (before !== undefined) this.map.set(k, before);
      throw new DOMException("full", "QuotaExceededError");
    }
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

const conv = (id: string): Conversation => ({ id, title: id, lastMessage: "", timestamp: 0, messageCount: 0, status: "idle" });
const chain = [{ iteration: 1, entries: [{ kind: "thinking" as const, content: "x".repeat(4000) }], toolCalls: [], hasThinking: true, durationMs: 1, collapsed: true }];
const msgs = (text: string, withChain = false): Message[] => [
  { id: "u", role: "user", content: text, timestamp: 1 },
  { id: "a", role: "assistant", content: text, timestamp: 2, streaming: true, ...(withChain ? { thinkingChain: chain } : {}) },
];

describe("message cache", () => {
  it("writes without the streaming field", () => {
    const kv = new QuotaStorage(1e6);
    expect(saveMessages(kv, "c1", msgs("hi"), [conv("c1")])).toBe(true);
    expect(loadMessages(kv, "c1")[1]).not.toHaveProperty("streaming");
  });

  it("drops thinking chains when the full messages do not fit", () => {
    const kv = new QuotaStorage(2000);
    expect(saveMessages(kv, "c1", msgs("hi", true), [conv("c1")])).toBe(true);
    expect(loadMessages(kv, "c1")[1]).not.toHaveProperty("thinkingChain");
    expect(loadMessages(kv, "c1")[1].content).toBe("hi");
  });

  it("then removes the oldest other conversation's cache and retries once", () => {
    const kv = new QuotaStorage(3000);
    kv.setItem(msgsKey("old"), "y".repeat(1500));
    kv.setItem(msgsKey("mid"), "z".repeat(500));
    const order = [conv("c1"), conv("mid"), conv("old")];
    expect(saveMessages(kv, "c1", msgs("w".repeat(600), true), order)).toBe(true);
    expect(kv.getItem(msgsKey("old"))).toBeNull();
    expect(kv.getItem(msgsKey("mid"))).not.toBeNull();
  });

  it("reports failure when nothing makes room", () => {
    const kv = new QuotaStorage(100);
    expect(saveMessages(kv, "c1", msgs("w".repeat(400)), [conv("c1")])).toBe(false);
    expect(kv.getItem(msgsKey("c1"))).toBeNull();
  });

  it("a conversation that does not fit even then costs no other conversation its cache", () => {
    const kv = new QuotaStorage(3000);
    kv.setItem(msgsKey("old"), "y".repeat(1500));
    kv.setItem(msgsKey("mid"), "z".repeat(500));
    const order = [conv("c1"), conv("mid"), conv("old")];
    for (let i = 0; i < 3; i++) expect(saveMessages(kv, "c1", msgs("w".repeat(5000)), order)).toBe(false);
    expect(kv.getItem(msgsKey("old"))).toBe("y".repeat(1500));
    expect(kv.getItem(msgsKey("mid"))).toBe("z".repeat(500));
  });

  it("keeps no image bytes: an attachment is cached by name, type and backend URL", () => {
    const kv = new QuotaStorage(1e6);
    const data = `data:image/png;base64,${"A".repeat(3000)}`;
    const sent: Message[] = [{ id: "u", role: "user", content: "看图", timestamp: 1, attachments: [
      { type: "image", name: "粘贴图片-1.png", size: 2250, mimeType: "image/png", url: data, previewUrl: data },
      { type: "voice", name: "voice-1.webm", size: 10, mimeType: "audio/webm", url: "http://127.0.0.1:18901/api/uploads/v.webm", previewUrl: "blob:x/1" },
    ] }];
    expect(saveMessages(kv, "c1", sent, [conv("c1")])).toBe(true);
    const raw = kv.getItem(msgsKey("c1"))!;
    expect(raw).not.toContain("data:");
    expect(raw).not.toContain("blob:");
    expect(loadMessages(kv, "c1")[0].attachments).toEqual([
      { type: "image", name: "粘贴图片-1.png", size: 2250, mimeType: "image/png", url: "" },
      { type: "voice", name: "voice-1.webm", size: 10, mimeType: "audio/webm", url: "http://127.0.0.1:18901/api/uploads/v.webm" },
    ]);
    expect(sent[0].attachments![0].url).toBe(data); // what is shown keeps its bytes
  });

  it("an unreadable cache reads as empty", () => {
    const kv = new QuotaStorage(1e6);
    kv.setItem(msgsKey("c1"), "{broken");
    expect(loadMessages(kv, "c1")).toEqual([]);
  });
});
