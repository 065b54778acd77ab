// The captcha widget in a sandboxed frame (scripts only, an opaque origin: no bridge, no page storage).
import { useEffect, useMemo, useRef } from "react";
import { acceptMessage, frameDocument, newNonce } from "./captcha";
import type { CaptchaConfig } from "./feedback";

export function CaptchaFrame(p: { config: CaptchaConfig; lang: "cn" | "en"; label: string; onVerified: (param: string) => void }) {
  const ref = useRef<HTMLIFrameElement>(null);
  const nonce = useMemo(() => newNonce(), []);
  const doc = useMemo(() => frameDocument(p.config, { nonce, lang: p.lang, label: p.label }), [p.config, nonce, p.lang, p.label]);
  const cb = useRef(p.onVerified);
  cb.current = p.onVerified;

  useEffect(() => {
    const on = (e: MessageEvent) => {
      const v = acceptMessage(e, ref.current?.contentWindow, nonce);
      if (v) cb.current(v);
    };
    window.addEventListener("message", on);
    return () => window.removeEventListener("message", on);
  }, [nonce]);

  return <iframe ref={ref} className="fb-captcha-frame" title="captcha" sandbox="allow-scripts" srcDoc={doc} />;
}
