// Screen updates of streaming answers: at most one per frame for every answer that
// changed, spaced by what drawing costs; the end of an answer is shown at once.
import type { ChatCore, StreamRec } from "./core";
import type { Message } from "./types";

/** The shortest time between two screen updates of a streaming answer. */
export const MIN_PAINT_GAP_MS = 40;
/**
 * While pieces pour in, drawing may hold the thread for at most a third of the
 * time: the gap is also three times what the last update took to draw (up to
 * MAX_PAINT_GAP_MS), so slow drawing does not hold up the reading.
 */
export const MAX_PAINT_GAP_MS = 150;
const DRAW_SHARE = 3;

/** The answer's assistant message rebuilt from what its stream brought so far. */
export function rebuild(rec: StreamRec, streaming: boolean): void {
  const next = rec.acc.build(rec.asst, streaming);
  rec.messages = rec.messages.map((m) => (m.id === rec.asst.id ? next : m));
}

export class Painter {
  private frameQueued = false;
  private lastPaint = -Infinity;
  private drawCost = 0;

  constructor(private readonly core: ChatCore) {}

  /** Resolves once the next frame is drawn. */
  afterFrame(): Promise<void> {
    const d = this.core.d;
    return new Promise((resolve) => d.frame(() => void (d.pacing ? d.pacing.yieldTask() : Promise.resolve()).then(resolve)));
  }

  schedule(): void {
    if (this.frameQueued) return;
    this.frameQueued = true;
    const pacing = this.core.d.pacing;
    const run = () => {
      // While pieces pour in, a frame without a screen update is cheap and lets
      // the reading go on; the end of an answer is shown at once.
      const now = pacing?.now();
      const gap = Math.min(MAX_PAINT_GAP_MS, Math.max(MIN_PAINT_GAP_MS, DRAW_SHARE * this.drawCost));
      if (now !== undefined && now - this.lastPaint < gap) {
        this.core.d.frame(run);
        return;
      }
      this.frameQueued = false;
      this.paint();
      if (pacing && now !== undefined) {
        this.lastPaint = now;
        // The next task runs once this frame is drawn.
        void pacing.yieldTask().then(() => {
          this.drawCost = pacing.now() - now;
        });
      }
    };
    this.core.d.frame(run);
  }

  /** One screen update for every stream that changed since the last one. */
  private paint(): void {
    let shown: Message[] | null = null;
    for (const rec of this.core.streams.values()) {
      if (!rec.dirty) continue;
      rec.dirty = false;
      rebuild(rec, !rec.acc.gotDone);
      if (rec.convId === this.core.snap.activeId) shown = rec.messages;
    }
    if (shown) this.core.set({ messages: shown });
  }

  /** "done": the finished answer is shown at once; the body is read on to its end. */
  showEnd(rec: StreamRec): void {
    rec.dirty = false;
    rebuild(rec, false);
    if (rec.convId === this.core.snap.activeId) this.core.set({ messages: rec.messages });
  }
}
