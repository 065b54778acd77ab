// Attachments of the composer: picked, pasted and dropped files and voice notes.
import { t } from "../../i18n";
import type { Attachment, AttachmentType } from "./types";

export const MAX_VIDEO_BYTES = 7 * 1024 * 1024;
export const PICK_ACCEPT = "image/*,video/*,audio/*,.pdf,.txt,.md,.py,.js,.ts,.json,.csv";

export function typeOfMime(mime: string): AttachmentType {
  if (mime.startsWith("image/")) return "image";
  if (mime.startsWith("video/")) return "video";
  if (mime.startsWith("audio/")) return "voice";
  if (mime === "application/pdf") return "document";
  return "file";
}

const mb = (bytes: number) => (bytes / 1048576).toFixed(1);
export const videoTooLargePicked = (bytes: number) => t("chat.videoTooLargePicked", { mb: mb(bytes) });
export const videoTooLargeDropped = (bytes: number) => t("chat.videoTooLargeDropped", { mb: mb(bytes) });

const EXT_MIME: Record<string, [AttachmentType, string]> = {
  png: ["image", "image/png"], jpg: ["image", "image/jpeg"], jpeg: ["image", "image/jpeg"], gif: ["image", "image/gif"],
  webp: ["image", "image/webp"], bmp: ["image", "image/bmp"], svg: ["image", "image/svg+xml"],
  mp4: ["video", "video/mp4"], webm: ["video", "video/webm"], avi: ["video", "video/x-msvideo"], mov: ["video", "video/quicktime"],
  mkv: ["video", "video/x-matroska"],
  pdf: ["document", "application/pdf"], txt: ["file", "text/plain"], md: ["file", "text/markdown"],
  json: ["file", "application/json"], csv: ["file", "text/csv"],
};

/** Type and MIME type of a dropped file by its extension. */
export function typeOfPath(path: string): { type: AttachmentType; mimeType: string; name: string } {
  const name = path.replace(/\\/g, "/").split("/").pop() ?? path;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  const hit = EXT_MIME[ext];
  return { type: hit ? hit[0] : "file", mimeType: hit ? hit[1] : "application/octet-stream", name };
}

/** The decoded size of a base64 data URL. */
export function dataUrlBytes(dataUrl: string): number {
  const comma = dataUrl.indexOf(",");
  const b64 = comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl;
  const pad = b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((b64.length * 3) / 4) - pad);
}

/** A data URL's MIME type replaced (the program's reader may not know every type). */
export function withMime(dataUrl: string, mime: string): string {
  const comma = dataUrl.indexOf(",");
  if (!dataUrl.startsWith("data:") || comma < 0) return dataUrl;
  return `data:${mime};base64,${dataUrl.slice(comma + 1)}`;
}

export interface DropDeps {
  readFileBase64(path: string): Promise<string>;
  alert(text: string): void;
  log(message: string, extra: Record<string, unknown>): void;
}

/** Dropped paths read into attachments; refused and unreadable files are left out. */
export async function attachmentsFromDrop(paths: string[], d: DropDeps): Promise<Attachment[]> {
  const out: Attachment[] = [];
  for (const path of paths) {
    const { type, mimeType, name } = typeOfPath(path);
    let data: string;
    try {
      data = await d.readFileBase64(path);
    } catch (e) {
      d.log("DragDrop read_file_base64 failed", { path, error: String(e) });
      continue;
    }
    const size = dataUrlBytes(data);
    if (type === "video" && size > MAX_VIDEO_BYTES) {
      d.alert(videoTooLargeDropped(size));
      continue;
    }
    const url = withMime(data, mimeType);
    out.push({ type, name, size, mimeType, url, ...(type === "image" ? { previewUrl: url } : {}) });
  }
  return out;
}

/** The attachment as sent with a message. */
export const wireAttachment = (a: Attachment) => ({ type: a.type, name: a.name, url: a.url, mime_type: a.mimeType });
