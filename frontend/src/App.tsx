import { useEffect, useState } from "react";
import { IS_DESKTOP, getAppVersion, invoke } from "./platform";
import { StatusPanel } from "./views/status/StatusPanel";

type Answer = { ok: true; value: unknown } | { ok: false; error: string };

export function App() {
  const [version, setVersion] = useState<string>("…");
  const [platform, setPlatform] = useState<Answer | null>(null);

  useEffect(() => {
    window.dispatchEvent(new Event("brivok_app_ready"));
    getAppVersion().then(setVersion, () => setVersion("0.0.0"));
    invoke("get_platform_info").then(
      (value) => setPlatform({ ok: true, value }),
      (e) => setPlatform({ ok: false, error: typeof e === "string" ? e : String(e) }),
    );
  }, []);

  return (
    <main className="app">
      <h1>Brivok Setup Center</h1>
      <p>
        版本 <span id="app-version">{version}</span>
        {IS_DESKTOP ? "" : "（Web）"}
      </p>
      <section>
        <h2>get_platform_info</h2>
        <pre id="platform-info" data-ok={platform ? String(platform.ok) : undefined}>
          {platform === null ? "…" : platform.ok ? JSON.stringify(platform.value, null, 2) : platform.error}
        </pre>
      </section>
      <StatusPanel />
    </main>
  );
}
