// The QR onboarding dialog: shows the session's QR code and hands the scanned credentials to the caller.
import { useEffect, useRef, useState } from "react";
import QRCode from "qrcode";
import { IS_DESKTOP, invokeByName } from "../../platform";
import { backendJson, jsonBody } from "../../service/backend";
import { QR_SPECS, QrFlow, WECHAT_SCANED_HINT, type Creds, type QrKind, type QrTransport, type QrView } from "./qr";

export const pageTransport: QrTransport = {
  desktop: IS_DESKTOP,
  invoke: (cmd, args) => invokeByName(cmd, args),
  post: (url, body) => backendJson(url, jsonBody("POST", body)),
};

function QrImage({ text }: { text: string }) {
  const [src, setSrc] = useState("");
  useEffect(() => {
    let live = true;
    QRCode.toDataURL(text, { width: 200, margin: 1 }).then((u) => live && setSrc(u), () => live && setSrc(""));
    return () => { live = false; };
  }, [text]);
  return src ? <img className="im-qr" src={src} width={200} height={200} alt="QR" /> : <div className="im-qr" style={{ width: 200, height: 200 }} />;
}

export function QrDialog(p: {
  kind: QrKind; venvDir: string; apiBaseUrl: string; domain?: string;
  onSuccess: (creds: Creds) => void; onClose: () => void; transport?: QrTransport;
}) {
  const tx = QR_SPECS[p.kind].texts;
  const [view, setView] = useState<QrView>({ state: "idle", url: "", message: "" });
  const done = useRef(p.onSuccess);
  done.current = p.onSuccess;
  const flow = useRef<QrFlow | null>(null);
  useEffect(() => {
    const f = new QrFlow({ kind: p.kind, base: p.apiBaseUrl, venvDir: p.venvDir, domain: p.domain }, p.transport ?? pageTransport, setView, (c) => done.current(c));
    flow.current = f;
    void f.start();
    return () => f.close();
  }, [p.kind, p.apiBaseUrl, p.venvDir, p.domain, p.transport]);
  const retry = () => void flow.current?.start();
  const s = view.state;
  return (
    <div className="modal-backdrop" onClick={p.onClose}>
      <div className="modal im-qr-dialog" data-kind={p.kind} data-state={s} onClick={(e) => e.stopPropagation()}>
        <h3>{tx.title}</h3>
        <p className="cfg-help">{tx.subtitle}</p>
        {(s === "loading" || s === "idle") && <div className="im-qr-status"><span className="spinner" />{tx.loading}</div>}
        {(s === "scanning" || s === "scaned") && (
          <div className="im-qr-body">
            <QrImage text={view.url} />
            <div className="im-qr-hint">{s === "scaned" ? WECHAT_SCANED_HINT : tx.hint}</div>
            {tx.note && <div className="cfg-help">{tx.note}</div>}
            <code className="im-qr-url">{view.url}</code>
          </div>
        )}
        {s === "creating" && <div className="im-qr-status"><span className="spinner" />{view.message}</div>}
        {s === "success" && <div className="im-qr-status ok">{view.message}</div>}
        {s === "partial" && (
          <div className="im-qr-status">{view.message}
            <button type="button" className="btn primary" onClick={p.onClose}>OK</button></div>
        )}
        {s === "expired" && (
          <div className="im-qr-status">{view.message}
            <button type="button" className="btn" onClick={retry}>刷新二维码</button></div>
        )}
        {s === "error" && (
          <div className="im-qr-status err">{view.message}
            <button type="button" className="btn" onClick={retry}>重试</button></div>
        )}
        <button type="button" className="btn" onClick={p.onClose}>关闭</button>
      </div>
    </div>
  );
}
