// The status panel wired to the program on its own: platform, workspace and
// version are read here until the application root hands them over.
import { useEffect, useMemo, useState } from "react";
import { IS_DESKTOP, copyToClipboard, getAppVersion, invoke, openFileWithDefault } from "../../platform";
import type { WorkspaceView } from "../../service/control";
import { useServiceControl } from "../../service/useServiceControl";
import { StatusBody } from "./StatusBody";
import { PanelToasts, panelNotifier } from "./toasts";

interface PlatformInfo {
  os: string;
  brivokRootDir: string;
}
interface WorkspaceInfo {
  id: string;
  path: string;
}

export function StatusPanel({ navigate }: { navigate?: (view: string, step?: string) => void }) {
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [workspaces, setWorkspaces] = useState<WorkspaceInfo[]>([]);
  const [version, setVersion] = useState("0.0.0");

  useEffect(() => {
    getAppVersion().then(setVersion, () => {});
    if (!IS_DESKTOP) return;
    void (async () => {
      const [p, c, l] = await Promise.all([
        invoke<PlatformInfo>("get_platform_info").catch(() => null),
        invoke<string | null>("get_current_workspace_id").catch(() => null),
        invoke<WorkspaceInfo[]>("list_workspaces").catch(() => []),
      ]);
      setCurrent(c);
      setWorkspaces(Array.isArray(l) ? l : []);
      setPlatform(p ?? { os: "linux", brivokRootDir: "" });
    })();
  }, []);

  const workspace: WorkspaceView = useMemo(
    () => ({
      currentWorkspaceId: current,
      workspaceIds: workspaces.map((w) => w.id),
      venvDir: platform?.brivokRootDir ? `${platform.brivokRootDir}/venv` : "",
      platformLoaded: platform !== null,
      desktopVersion: version,
    }),
    [current, workspaces, platform, version],
  );
  const { controller, updates, state } = useServiceControl({ notify: panelNotifier, workspace });

  useEffect(() => {
    if (platform || !IS_DESKTOP) void controller.refreshStatus(undefined, undefined, true);
  }, [controller, platform]);

  return (
    <>
      <StatusBody
        controller={controller}
        updates={updates}
        state={state}
        isDesktop={IS_DESKTOP}
        active={true}
        workspaceId={current}
        workspacePath={workspaces.find((w) => w.id === current)?.path ?? null}
        os={platform?.os ?? "web"}
        desktopVersion={version}
        notify={panelNotifier}
        copy={copyToClipboard}
        openPath={openFileWithDefault}
        navigate={navigate ?? (() => {})}
      />
      <PanelToasts copy={copyToClipboard} />
    </>
  );
}
