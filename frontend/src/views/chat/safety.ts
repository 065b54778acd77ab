// Model output and backend data are untrusted: which links open, which
// artifact paths load through the asset protocol, which files ask first.

/** Links open only for http, https and mailto; anything else does nothing. */
export function safeLink(url: string | null | undefined): string | null {
  if (!url) return null;
  const u = url.trim();
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(u);
  if (!m) return null;
  const scheme = m[1].toLowerCase();
  return scheme === "http" || scheme === "https" || scheme === "mailto" ? u : null;
}

/** Images in Markdown load only over http and https. */
export function safeImage(url: string | null | undefined): string | null {
  const u = safeLink(url);
  return u && !/^mailto:/i.test(u) ? u : null;
}

function normalizePath(p: string): string | null {
  if (!p.startsWith("/")) return null;
  const out: string[] = [];
  for (const seg of p.split("/")) {
    if (!seg || seg === ".") continue;
    if (seg === "..") {
      if (!out.length) return null;
      out.pop();
    } else out.push(seg);
  }
  return "/" + out.join("/");
}

/** Whether a local path lies under the data root (after resolving "." and ".."). */
export function isUnderRoot(path: string | undefined, root: string | undefined): boolean {
  if (!path || !root) return false;
  const p = normalizePath(path.replace(/\\/g, "/"));
  const r = normalizePath(root.replace(/\\/g, "/"));
  if (!p || !r) return false;
  return r === "/" ? true : p === r || p.startsWith(r + "/");
}

const RUNNABLE = [".sh", ".desktop", ".appimage", ".exe", ".bat", ".cmd", ".ps1", ".jar"];

/** Files of a type that can run: opening them asks first. */
export function isRunnable(name: string, executableBit = false): boolean {
  if (executableBit) return true;
  const n = name.toLowerCase();
  return RUNNABLE.some((ext) => n.endsWith(ext));
}

function originOf(url: string): string | null {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

/**
 * The URL of an artifact's file: relative URLs are prefixed with the base; the
 * token query goes only to URLs of the backend's own origin.
 */
export function artifactUrl(fileUrl: string, base: string, pageOrigin: string, addToken: (u: string) => string): string | null {
  let url = fileUrl.trim();
  if (!url) return null;
  if (!/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(url)) url = `${base.replace(/\/+$/, "")}${url.startsWith("/") ? "" : "/"}${url}`;
  const origin = originOf(url);
  if (!origin || !/^https?:$/.test(new URL(url).protocol)) return null;
  const backend = originOf(base) ?? pageOrigin;
  return origin === backend ? addToken(url) : url;
}
