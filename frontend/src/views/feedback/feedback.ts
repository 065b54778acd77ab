// Bug reports and feature requests: the form, images, requests and what their answers mean.
import { backendLink, withTokenQuery } from "../../service/backend";

export type Mode = "bug" | "feature";
export const MAX_IMAGES = 10;
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
export const MAX_TITLE = 200;
const INFO_TIMEOUT_MS = 5000;
const SUBMIT_TIMEOUT_MS = 60000;

export interface FormState {
  mode: Mode;
  title: string;
  description: string;
  steps: string;
  uploadLogs: boolean;
  uploadDebug: boolean;
  contactEmail: string;
  contactWechat: string;
  images: File[];
}

export function emptyForm(mode: Mode): FormState {
  return { mode, title: "", description: "", steps: "", uploadLogs: true, uploadDebug: true, contactEmail: "", contactWechat: "", images: [] };
}

export type FormAction =
  | { type: "set"; patch: Partial<Omit<FormState, "images">> }
  | { type: "addImages"; files: File[] }
  | { type: "removeImage"; index: number }
  | { type: "reset"; mode: Mode };

/** Image files under 10 MiB each, at most 10 in all; anything else is ignored. */
export function addImages(current: File[], incoming: File[]): File[] {
  const out = [...current];
  for (const f of incoming) {
    if (out.length >= MAX_IMAGES) break;
    if (!f.type.startsWith("image/") || f.size >= MAX_IMAGE_BYTES) continue;
    out.push(f);
  }
  return out;
}

export function formReducer(s: FormState, a: FormAction): FormState {
  switch (a.type) {
    case "set":
      return { ...s, ...a.patch, title: (a.patch.title ?? s.title).slice(0, MAX_TITLE) };
    case "addImages":
      return { ...s, images: addImages(s.images, a.files) };
    case "removeImage":
      return { ...s, images: s.images.filter((_, i) => i !== a.index) };
    case "reset":
      return emptyForm(a.mode);
  }
}

export interface CaptchaConfig {
  sceneId: string;
  prefix: string;
}

/** Both the scene id and the prefix are needed for a captcha. */
export function captchaConfigOf(answer: unknown): CaptchaConfig | null {
  const o = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const sceneId = o.captcha_scene_id;
  const prefix = o.captcha_prefix;
  return typeof sceneId === "string" && sceneId && typeof prefix === "string" && prefix ? { sceneId, prefix } : null;
}

export function canSubmit(f: FormState, captcha: CaptchaConfig | null, verifyParam: string | null): boolean {
  return !!f.title.trim() && !!f.description.trim() && (!captcha || !!verifyParam);
}

export function buildForm(f: FormState, verifyParam: string | null): FormData {
  const fd = new FormData();
  fd.append("title", f.title.trim());
  fd.append("description", f.description);
  fd.append("captcha_verify_param", verifyParam || "none");
  for (const img of f.images) fd.append("images", img, img.name);
  if (f.mode === "bug") {
    fd.append("steps", f.steps);
    fd.append("upload_logs", f.uploadLogs ? "true" : "false");
    fd.append("upload_debug", f.uploadDebug ? "true" : "false");
  } else {
    fd.append("contact_email", f.contactEmail);
    fd.append("contact_wechat", f.contactWechat);
  }
  return fd;
}

export type Fetch = (url: string, init?: RequestInit) => Promise<Response>;
export interface FeedbackApi {
  base: string;
  request: Fetch;
}

async function getJson(api: FeedbackApi, path: string): Promise<unknown> {
  const r = await api.request(`${api.base}${path}`, { signal: AbortSignal.timeout(INFO_TIMEOUT_MS) });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  return r.json();
}

export const loadSystemInfo = (api: FeedbackApi) => getJson(api, "/api/system-info");
export const loadFeedbackConfig = async (api: FeedbackApi) => captchaConfigOf(await getJson(api, "/api/feedback-config"));

export type Outcome =
  | { kind: "uploadFailed"; error: string; downloadUrl: string | null }
  | { kind: "ok"; id: string }
  | { kind: "failed"; error: string | null };

/** What a submit's answer (or its failure) means for the dialog. */
export function outcomeOf(status: number | null, answer: unknown, thrown?: unknown): Outcome {
  if (status === null) {
    const msg = thrown instanceof Error ? thrown.message : thrown ? String(thrown) : "";
    return { kind: "failed", error: msg || null };
  }
  const o = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const str = (v: unknown) => (typeof v === "string" && v ? v : null);
  if (o.status === "upload_failed") return { kind: "uploadFailed", error: str(o.error) ?? "unknown", downloadUrl: backendPath(o.download_url) };
  if (status < 200 || status >= 300) return { kind: "failed", error: str(o.detail) ?? str(o.error) ?? `HTTP ${status}` };
  return { kind: "ok", id: str(o.report_id) ?? (typeof o.report_id === "number" ? String(o.report_id) : "") };
}

/**
 * Where a report the backend kept is downloaded from: `path` on the backend in use (`base`), with
 * the token outside the desktop; null while no service is in use.
 */
export function reportDownloadUrl(base: string, path: string): string | null {
  const link = backendLink(path, base);
  return link === null ? null : withTokenQuery(link);
}

/** A download link is used only when it is a path on the backend (never another host). */
export function backendPath(v: unknown): string | null {
  return typeof v === "string" && v.startsWith("/") && !v.startsWith("//") && !v.includes("\\") ? v : null;
}

export async function submitReport(api: FeedbackApi, f: FormState, verifyParam: string | null): Promise<Outcome> {
  const path = f.mode === "bug" ? "/api/bug-report" : "/api/feature-request";
  let r: Response;
  try {
    r = await api.request(`${api.base}${path}`, { method: "POST", body: buildForm(f, verifyParam), signal: AbortSignal.timeout(SUBMIT_TIMEOUT_MS) });
  } catch (e) {
    return outcomeOf(null, null, e);
  }
  let body: unknown = null;
  try {
    body = await r.json();
  } catch {
    body = null;
  }
  return outcomeOf(r.status, body);
}

export function reportFileName(nowMs: number): string {
  return `brivok-feedback-${Math.floor(nowMs / 1000)}.zip`;
}
