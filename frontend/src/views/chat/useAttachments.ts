// Pending attachments of the composer: picked and pasted files, desktop drops
// and voice notes. The chat holds the list (`held`), so that it stays with the
// server it was made for.
import { useCallback, useEffect, useRef, useState } from "react";
import { logger, onDragDrop, readFileBase64 } from "../../platform";
import { t } from "../../i18n";
import { apiFetch } from "../../service/backend";
import { attachmentsFromDrop, MAX_VIDEO_BYTES, typeOfMime, videoTooLargePicked } from "./attachments";
import type { Attachment } from "./types";
import { startVoice } from "./voice";

const readDataUrl = (f: Blob) =>
  new Promise<string>((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(f);
  });

/** The pending attachments as the chat holds them. */
export interface HeldAttachments {
  items: Attachment[];
  update(fn: (list: Attachment[]) => Attachment[]): void;
  /** One that is gone (a failed upload), wherever the chat holds it. */
  drop(a: Attachment): void;
}

export function useAttachments(apiBaseUrl: string, held: HeldAttachments, onMicDenied: () => void, onMicFailed: (error: string) => void) {
  const { items, update: setItems, drop } = held;
  const [dragging, setDragging] = useState(false);
  const [recording, setRecording] = useState(false);
  const recorder = useRef<Pick<MediaRecorder, "stop"> | null>(null);
  const base = apiBaseUrl.replace(/\/+$/, "");

  const upload = useCallback(async (file: Blob, name: string, att: Attachment) => {
    setItems((l) => [...l, att]);
    try {
      const form = new FormData();
      form.append("file", file, name);
      const r = await apiFetch(`${base}/api/upload`, { method: "POST", body: form, signal: AbortSignal.timeout(120_000) });
      const j = (await r.json()) as { url?: string };
      if (!j.url) throw new Error("no url");
      setItems((l) => l.map((a) => (a === att ? { ...a, url: base + j.url } : a)));
    } catch (e) {
      logger.error("Chat", "Upload failed", { name, error: String(e) });
      drop(att);
    }
  }, [base, setItems, drop]);

  const addFiles = useCallback(async (files: File[]) => {
    for (const f of files) {
      const type = typeOfMime(f.type);
      if (type === "video" && f.size > MAX_VIDEO_BYTES) {
        window.alert(videoTooLargePicked(f.size));
        continue;
      }
      if (type === "image" || type === "video") {
        const url = await readDataUrl(f);
        setItems((l) => [...l, { type, name: f.name, size: f.size, mimeType: f.type, url, ...(type === "image" ? { previewUrl: url } : {}) }]);
      } else {
        void upload(f, f.name, { type, name: f.name, size: f.size, mimeType: f.type || "application/octet-stream", url: "" });
      }
    }
  }, [upload]);

  const onPaste = useCallback(async (e: React.ClipboardEvent) => {
    const imgs = Array.from(e.clipboardData.items).filter((i) => i.kind === "file" && i.type.startsWith("image/"));
    if (!imgs.length) return;
    e.preventDefault();
    for (const it of imgs) {
      const f = it.getAsFile();
      if (!f) continue;
      const url = await readDataUrl(f);
      setItems((l) => [...l, { type: "image", name: t("chat.pastedImage", { time: Date.now() }), size: f.size, mimeType: f.type, url, previewUrl: url }]);
    }
  }, [setItems]);

  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    void onDragDrop({
      onEnter: () => setDragging(true),
      onOver: () => setDragging(true),
      onLeave: () => setDragging(false),
      onDrop: (paths) => {
        setDragging(false);
        void attachmentsFromDrop(paths, {
          readFileBase64,
          alert: (t) => window.alert(t),
          log: (m, extra) => logger.error("Chat", m, extra),
        }).then((got) => got.length && setItems((l) => [...l, ...got]));
      },
    }).then((f) => (live ? (off = f) : f()));
    return () => {
      live = false;
      off?.();
    };
  }, [setItems]);

  const toggleVoice = useCallback(async () => {
    if (recorder.current) {
      recorder.current.stop();
      return;
    }
    const rec = await startVoice({
      getUserMedia: () => navigator.mediaDevices.getUserMedia({ audio: true }),
      makeRecorder: (stream) => new MediaRecorder(stream, { mimeType: "audio/webm" }),
      denied: onMicDenied,
      failed: (error) => {
        logger.error("Chat", "Voice recording failed to start", { error });
        onMicFailed(error);
      },
      done: (blob) => {
        recorder.current = null;
        setRecording(false);
        const name = `voice-${Date.now()}.webm`;
        void upload(blob, name, { type: "voice", name, size: blob.size, mimeType: "audio/webm", url: "", previewUrl: URL.createObjectURL(blob) });
      },
    });
    if (!rec) return;
    recorder.current = rec;
    setRecording(true);
  }, [onMicDenied, onMicFailed, upload]);

  const remove = (a: Attachment) => setItems((l) => l.filter((x) => x !== a));
  /** The sent ones go; those still uploading stay for the next message. */
  const removeSent = (sent: Attachment[]) => setItems((l) => l.filter((x) => !sent.includes(x)));
  return { items, dragging, recording, addFiles, onPaste, toggleVoice, remove, removeSent };
}
