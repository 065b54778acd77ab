// The service badge: a start or stop in progress shows as such, never as "stopped".
import type { TextKey } from "../i18n";
import type { ServicePhase } from "./store";

export type BadgeTone = "ok" | "off" | "busy";

/** The text key and tone of the badge. */
export function serviceBadge(phase: ServicePhase, running: boolean): { key: TextKey; tone: BadgeTone } {
  if (phase === "starting") return { key: "service.starting", tone: "busy" };
  if (phase === "stopping") return { key: "service.stopping", tone: "busy" };
  return running ? { key: "topbar.running", tone: "ok" } : { key: "topbar.stopped", tone: "off" };
}
