// The QR onboarding dialog: shows the session's QR code and hands the scanned credentials to the caller.
import { useEffect, useRef, useState } from "react";
import QRCode from "qrcode";
import { IS_DESKTOP, invokeByName } from "../../platform";
import { backendRequest } from "../../service/backend";
import { useT } from "../../i18n";
import { Button, Dialog, Icon } from "../../ui";
import { QR_SPECS, QrFlow, httpPost, type Creds, type QrKind, type QrTransport, type QrView } from "./qr";

export const pageTransport: QrTransport = {
  desktop: IS_DESKTOP,
  invoke: (cmd, args) => invokeByName(cmd, args),
  post: httpPost((url, init) => backendRequest(url, init)),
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
  const t = useT();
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
    <Dialog title={tx.title} onClose={p.onClose} className="im-qr-dialog"
      footer={<Button onClick={p.onClose}>{t("imBots.qr.close")}</Button>}>
      <div className="im-qr-content" data-kind={p.kind} data-state={s}>
        <p className="cfg-help">{tx.subtitle}</p>
        {(s === "loading" || s === "idle") && <div className="im-qr-status"><Icon name="loading" />{tx.loading}</div>}
        {(s === "scanning" || s === "scaned") && (
          <div className="im-qr-body">
            <QrImage text={view.url} />
            <div className="im-qr-hint">{s === "scaned" ? t("imBots.qr.wechatScanned") : tx.hint}</div>
            {tx.note && <div className="cfg-help">{tx.note}</div>}
            <code className="im-qr-url">{view.url}</code>
          </div>
        )}
        {s === "creating" && <div className="im-qr-status"><Icon name="loading" />{view.message}</div>}
        {s === "success" && <div className="im-qr-status ok"><Icon name="success" />{view.message}</div>}
        {s === "partial" && (
          <div className="im-qr-status">{view.message}
            <Button variant="primary" onClick={p.onClose}>{t("imBots.qr.ok")}</Button></div>
        )}
        {s === "expired" && (
          <div className="im-qr-status">{view.message}
            <Button icon="refresh" onClick={retry}>{t("imBots.qr.refresh")}</Button></div>
        )}
        {s === "error" && (
          <div className="im-qr-status err"><Icon name="error" />{view.message}
            <Button onClick={retry}>{t("imBots.qr.retry")}</Button></div>
        )}
      </div>
    </Dialog>
  );
}
