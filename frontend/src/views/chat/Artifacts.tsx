// Files an answer produced: image previews, audio, and files to download or open.
import { Download, FileText, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { downloadFile, getAssetUrl, logger, openFileWithDefault, showInFolder } from "../../platform";
import { linkBase, withTokenQuery } from "../../service/backend";
import { formatSize } from "./format";
import { artifactUrl, isRunnable, isUnderRoot } from "./safety";
import type { Artifact } from "./types";
import { isStale } from "../../service/backend/connection";

export interface ArtifactEnv {
  apiBaseUrl: string;
  /** Desktop local mode: local paths may load through the asset protocol. */
  localDesktop: boolean;
  dataRoot: string;
  askConfirm(message: string, onConfirm: () => void): void;
}

/**
 * Where an artifact is shown from: an http URL, an asset URL of a local file under the data root,
 * or nothing (no backend file while no service is in use).
 */
export function artifactSource(a: Artifact, env: ArtifactEnv): { url: string | null; localPath: string | null } {
  if (env.localDesktop && a.path && isUnderRoot(a.path, env.dataRoot)) return { url: getAssetUrl(a.path), localPath: a.path };
  const base = linkBase(env.apiBaseUrl);
  const url = a.file_url && base !== null ? artifactUrl(a.file_url, base, window.location.origin, withTokenQuery) : null;
  return { url, localPath: null };
}

const nameOf = (a: Artifact) => a.name || (a.path ?? a.file_url ?? "file").replace(/\\/g, "/").split("/").pop() || "file";

async function fetchLocal(a: Artifact, env: ArtifactEnv): Promise<string | null> {
  const { url, localPath } = artifactSource(a, env);
  if (localPath) return localPath;
  if (!url) return null;
  return downloadFile(url, nameOf(a));
}

function ImagePreview({ url, onClose, onSave }: { url: string; onClose(): void; onSave(): void }) {
  const t = useT();
  useEffect(() => {
    const k = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", k);
    return () => window.removeEventListener("keydown", k);
  }, [onClose]);
  return (
    <div className="chat-preview" onClick={onClose} role="dialog">
      <img src={url} alt="" />
      <div className="chat-preview-bar" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="btn" onClick={onSave}><Download size={14} /> {t("chat.imageSave")}</button>
        <button type="button" className="btn" onClick={onClose}><X size={14} /> {t("chat.close")}</button>
      </div>
    </div>
  );
}

function ArtifactItem({ a, env }: { a: Artifact; env: ArtifactEnv }) {
  const t = useT();
  const [preview, setPreview] = useState(false);
  const [audioFailed, setAudioFailed] = useState(false);
  const clickTimer = useRef<number | null>(null);
  const { url } = artifactSource(a, env);
  const name = nameOf(a);

  const save = () =>
    fetchLocal(a, env).then((p) => (p ? showInFolder(p) : undefined)).catch((e) => logger.error("Chat", "image download failed", { error: String(e) }));
  if (a.artifact_type === "image") {
    return (
      <figure className="artifact-image">
        {url ? <img src={url} alt={name} onClick={() => setPreview(true)} /> : <div className="muted">{name}</div>}
        {a.caption && <figcaption className="muted">{a.caption}</figcaption>}
        {preview && url && <ImagePreview url={url} onClose={() => setPreview(false)} onSave={() => void save()} />}
      </figure>
    );
  }
  if (a.artifact_type === "voice") {
    return (
      <div className="artifact-audio">
        {url && !audioFailed ? <audio controls src={url} onError={() => setAudioFailed(true)} /> : <div className="muted">{url ? t("chat.audioFailed") : name}</div>}
        {a.caption && <div className="muted">{a.caption}</div>}
      </div>
    );
  }
  const show = () =>
    fetchLocal(a, env).then((p) => (p ? showInFolder(p) : undefined)).catch((e) => logger.error("Chat", "file download failed", { error: String(e) }));
  const open = async () => {
    let p: string | null;
    try {
      p = await fetchLocal(a, env);
    } catch (e) {
      if (isStale(e)) return;
      logger.error("Chat", "file download failed", { error: String(e) });
      return;
    }
    if (!p) return;
    const path = p;
    const run = () => void openFileWithDefault(path).catch((e) => logger.error("Chat", "file open failed", { error: String(e) }));
    if (isRunnable(path) || isRunnable(name)) env.askConfirm(t("chat.confirmOpenRunnable", { name }), run);
    else run();
  };
  return (
    <div className="artifact-file" role="button" tabIndex={0} data-testid="chat-artifact-file"
      onClick={() => {
        if (clickTimer.current !== null) window.clearTimeout(clickTimer.current);
        clickTimer.current = window.setTimeout(() => {
          clickTimer.current = null;
          void show();
        }, 250);
      }}
      onDoubleClick={() => {
        if (clickTimer.current !== null) window.clearTimeout(clickTimer.current);
        clickTimer.current = null;
        void open();
      }}>
      <FileText size={20} />
      <div>
        <div>{name}</div>
        <div className="muted">{typeof a.size === "number" ? formatSize(a.size) : ""} {a.caption ?? ""}</div>
      </div>
    </div>
  );
}

export function Artifacts({ items, env }: { items: Artifact[]; env: ArtifactEnv }) {
  return (
    <div className="artifacts">
      {items.map((a, i) => <ArtifactItem key={i} a={a} env={env} />)}
    </div>
  );
}
