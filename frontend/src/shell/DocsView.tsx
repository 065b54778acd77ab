// The documentation view: the backend's user docs in a frame while a service is in use; while
// none is, the service-down state, and no backend is asked for anything.
import { useT } from "../i18n";
import { backendLink } from "../service/backend";
import { useConnectionRecord } from "../service/hooks";
import { ServiceDown } from "../ui/ServiceDown";

export function DocsView() {
  const t = useT();
  // Drawn again at every change of the record, so the frame follows the backend in use.
  useConnectionRecord();
  const src = backendLink("/user-docs/");
  if (src === null) return <div className="docs-down"><ServiceDown title={t("sidebar.docs")} /></div>;
  return <iframe className="docs-frame" title="docs" src={src} />;
}
