import { getBridge, type Handler } from "./bridge";

/** A per-call channel: passed inside a command's arguments, the program sends messages on it. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    const bridge = getBridge();
    if (!bridge) throw new Error("channels are not available in web mode");
    this.id = bridge.registerChannel(((m: unknown) => this.onmessage(m as T)) as Handler);
  }

  close(): void {
    getBridge()?.unregisterChannel(this.id);
  }

  toJSON(): { __brivokChannel: number } {
    return { __brivokChannel: this.id };
  }
}
