// The CLI registration card of the tools step.
import { useEffect, useState } from "react";
import { useT } from "../../i18n";
import { Button } from "../../ui";
import {
  CLI_INITIAL,
  boxesFromStatus,
  cliLineColour,
  cliOpThenStatus,
  readCliStatus,
  registerCli,
  unregisterCli,
  type CliBoxes,
  type CliStatus,
  type MaintDeps,
} from "./ops";

import { pageDeps } from "./Maintenance";

export function CliCard({ deps = pageDeps }: { deps?: MaintDeps }) {
  const t = useT();
  const [status, setStatus] = useState<CliStatus | null>(null);
  const [boxes, setBoxes] = useState<CliBoxes>(CLI_INITIAL);
  const [line, setLine] = useState("");
  const [busy, setBusy] = useState(false);

  const showStatus = (s: CliStatus) => {
    setStatus(s);
    setBoxes(boxesFromStatus(s));
  };
  useEffect(() => {
    void readCliStatus(deps).then((r) => {
      if (r.status) showStatus(r.status);
      else if (r.line) setLine(r.line);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const registered = status?.registeredCommands ?? [];
  const any = registered.length > 0;
  const run = async (op: () => Promise<{ line: string; called: boolean }>) => {
    setBusy(true);
    const r = await cliOpThenStatus(deps, op);
    setLine(r.line);
    if (r.status) showStatus(r.status);
    setBusy(false);
  };
  const box = (k: keyof CliBoxes, label: string) => (
    <label className="switch-row" data-box={k}>
      <input type="checkbox" checked={boxes[k]} onChange={(e) => setBoxes({ ...boxes, [k]: e.target.checked })} />
      <span>{label}</span>
    </label>
  );
  return (
    <section id="cli-card" className="panel maint-card cli-card">
      <h3>{t("maint.cliTitle")}</h3>
      <div className="muted">{t("maint.cliDesc")}</div>
      {any && (
        <div className="maint-cli-status">
          <div>{registered.join(", ")}</div>
          <div>{t(status!.inPath ? "maint.cliInPath" : "maint.cliNotInPath")}</div>
          <div>{t("maint.cliDir", { dir: status!.binDir })}</div>
        </div>
      )}
      {box("brivok", t("maint.cliFull"))}
      {box("bv", t("maint.cliShort"))}
      {box("path", t("maint.cliAddPath"))}
      <div className="row">
        <Button variant="primary" icon="terminal" disabled={busy} onClick={() => void run(() => registerCli(deps, boxes))}>
          {t(any ? "maint.cliUpdate" : "maint.cliRegister")}
        </Button>
        {any && (
          <Button disabled={busy} onClick={() => void run(async () => ({ line: await unregisterCli(deps), called: true }))}>
            {t("maint.cliUnregister")}
          </Button>
        )}
      </div>
      {line && <div className={`maint-cli-line ${cliLineColour(line)}`}>{line}</div>}
    </section>
  );
}
