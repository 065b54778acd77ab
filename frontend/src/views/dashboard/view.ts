// Small helpers of the dashboard view shared by its component and its drawing.
/** Repaints stop after this long without input when nothing in the scene moves. */
export const IDLE_AFTER_MS = 30000;
/** The page theme is read again at most this often while drawing. */
export const THEME_EVERY_MS = 2000;

/** Whether the animation loop should keep running. */
export function shouldAnimate(o: { visible: boolean; pageVisible: boolean; sceneBusy: boolean; sinceInputMs: number }): boolean {
  if (!o.visible || !o.pageVisible) return false;
  return o.sceneBusy || o.sinceInputMs < IDLE_AFTER_MS;
}
