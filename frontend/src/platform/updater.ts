// The updater as the page sees it: the program's check answer, its download
// events, and the progress of a download-and-install run.

/** A message of the updater's download: the total length first, then chunks, then the end. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export type UpdateStatus = "idle" | "downloading" | "installing" | "done" | "error";

export interface UpdateProgress {
  status: UpdateStatus;
  percent: number;
  total: number | null;
  downloaded: number;
  error?: string;
}

export const IDLE_PROGRESS: UpdateProgress = { status: "idle", percent: 0, total: null, downloaded: 0 };

/** The state after one download event: "Started" sets the total, "Progress" adds its
 * chunk and sets the rounded percent (0 while the total is unknown), "Finished" moves on to installing. */
export function applyDownloadEvent(p: UpdateProgress, ev: DownloadEvent): UpdateProgress {
  switch (ev.event) {
    case "Started":
      return { ...p, status: "downloading", total: ev.data.contentLength ?? null, downloaded: 0, percent: 0 };
    case "Progress": {
      const downloaded = p.downloaded + ev.data.chunkLength;
      const percent = p.total ? Math.min(100, Math.round((downloaded / p.total) * 100)) : 0;
      return { ...p, downloaded, percent };
    }
    case "Finished":
      return { ...p, status: "installing" };
  }
}

/** Runs a download-and-install, reporting each state to `set`: "downloading" at 0 %, the
 * events' progress, then "done", or "error" with the failure's text. */
export async function runDownloadAndInstall(
  update: { downloadAndInstall(onProgress?: (ev: DownloadEvent) => void): Promise<void> },
  set: (p: UpdateProgress) => void,
): Promise<UpdateProgress> {
  let p: UpdateProgress = { status: "downloading", percent: 0, total: null, downloaded: 0 };
  set(p);
  try {
    await update.downloadAndInstall((ev) => {
      p = applyDownloadEvent(p, ev);
      set(p);
    });
    p = { ...p, status: "done", error: undefined };
  } catch (e) {
    p = { ...p, status: "error", error: typeof e === "string" ? e : e instanceof Error ? e.message : String(e) };
  }
  set(p);
  return p;
}
