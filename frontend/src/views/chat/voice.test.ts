import { describe, expect, it } from "vitest";
import { startVoice, type VoiceDeps } from "./voice";

/** A microphone stream whose tracks remember being stopped. */
function mic() {
  const tracks = [{ stopped: false, stop() { this.stopped = true; } }];
  return { stream: { getTracks: () => tracks } as unknown as MediaStream, released: () => tracks.every((t) => t.stopped) };
}

class FakeRecorder {
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(private readonly failStart: boolean) {}
  start() {
    if (this.failStart) throw new DOMException("could not start", "NotSupportedError");
  }
  stop() {
    this.ondataavailable?.({ data: new Blob(["abc"]) });
    this.onstop?.();
  }
}

function run(recorder: "throws" | "start fails" | "works", access = true) {
  const m = mic();
  const out = { denied: 0, failed: [] as string[], done: [] as Blob[] };
  const deps: VoiceDeps = {
    getUserMedia: () => (access ? Promise.resolve(m.stream) : Promise.reject(new DOMException("no", "NotAllowedError"))),
    makeRecorder: () => {
      if (recorder === "throws") throw new DOMException("audio/webm is not supported", "NotSupportedError");
      return new FakeRecorder(recorder === "start fails") as unknown as MediaRecorder;
    },
    denied: () => void out.denied++,
    failed: (e) => void out.failed.push(e),
    done: (b) => void out.done.push(b),
  };
  return { m, out, started: startVoice(deps) };
}

describe("voice notes", () => {
  it.each([
    ["the recorder cannot be made", "throws", "audio/webm is not supported"],
    ["the recorder does not start", "start fails", "could not start"],
  ] as const)("%s: the microphone is released and the reason told", async (_n, kind, reason) => {
    const { m, out, started } = run(kind);
    expect(await started).toBeNull();
    expect(m.released()).toBe(true);
    expect(out).toEqual({ denied: 0, failed: [reason], done: [] });
  });

  it("no microphone access says so", async () => {
    const { out, started } = run("works", false);
    expect(await started).toBeNull();
    expect(out).toMatchObject({ denied: 1, failed: [] });
  });

  it("a recording holds the microphone until it stops", async () => {
    const { m, out, started } = run("works");
    const rec = await started;
    expect(m.released()).toBe(false);
    rec!.stop();
    expect(m.released()).toBe(true);
    expect(out.done).toHaveLength(1);
    expect(out.done[0].type).toBe("audio/webm");
  });
});
