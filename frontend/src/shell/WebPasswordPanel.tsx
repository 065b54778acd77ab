// The web access password: its hint, a new password, or a random one.
import { useCallback, useEffect, useState } from "react";
import { t as tt, useT } from "../i18n";
import { cryptoBytes, randomString, type RandomBytes } from "../platform/random";
import { copyToClipboard, errorText, toastError, toastSuccess } from "../platform";
import { BackendApi } from "../service/backend";

/** Capital and small letters without I, L, O, i, l, o, and the digits 2 to 9: 54 characters. */
export const PASSWORD_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";

/** 16 characters drawn uniformly (rejection sampling over random bytes). */
export function randomPassword(bytes: RandomBytes = cryptoBytes): string {
  return randomString(PASSWORD_ALPHABET, 16, bytes);
}

/** Where the panel shows: on the desktop, in local mode, while the local service runs (in the web access section). */
export function webPasswordShown(isDesktop: boolean, dataMode: "local" | "remote", running: boolean): boolean {
  return isDesktop && dataMode === "local" && running;
}

export function WebPasswordPanel({ apiBase }: { apiBase: string }) {
  const t = useT();
  const [hint, setHint] = useState<string | null>(null);
  const [value, setValue] = useState("");
  const [shown, setShown] = useState<string | null>(null);

  const loadHint = useCallback(async () => {
    try {
      setHint((await new BackendApi(apiBase).passwordHint()) || "—");
    } catch {
      setHint(null);
    }
  }, [apiBase]);
  useEffect(() => void loadHint(), [loadHint]);

  const change = async (pw: string): Promise<boolean> => {
    try {
      await new BackendApi(apiBase).changePassword(pw);
      return true;
    } catch (e) {
      toastError(errorText(e));
      return false;
    }
  };

  const set = async () => {
    const pw = value.trim();
    if (!pw || !(await change(pw))) return;
    toastSuccess(tt("login.pwChanged"));
    setValue("");
    void loadHint();
  };

  const randomize = async () => {
    const pw = randomPassword();
    if (!(await change(pw))) return;
    setShown(pw);
    void copyToClipboard(pw);
    toastSuccess(tt("login.pwReset", { password: pw }));
    void loadHint();
  };

  return (
    <div className="panel web-password">
      {hint !== null && (
        <div className="muted">
          {t("login.pwHint")}: {hint}
        </div>
      )}
      <div className="row">
        <input type="password" value={value} placeholder={t("login.pwNew")} onChange={(e) => setValue(e.target.value)} />
        <button type="button" className="btn primary" disabled={!value.trim()} onClick={() => void set()}>
          {t("common.save")}
        </button>
        <button type="button" className="btn" onClick={() => void randomize()}>{t("login.pwRandom")}</button>
      </div>
      {shown && (
        <div className="row">
          <code>{shown}</code>
          <button type="button" className="btn" onClick={() => void copyToClipboard(shown)}>{t("common.copy")}</button>
        </div>
      )}
    </div>
  );
}
