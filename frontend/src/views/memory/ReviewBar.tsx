// The running review's progress with its cancel button.
import { Loader2 } from "lucide-react";
import { useT } from "../../i18n";
import { progressView, type ReviewProgress } from "./memory";

export function ReviewBar({ progress, onCancel }: { progress: ReviewProgress; onCancel: () => void }) {
  const t = useT();
  const v = progressView(progress);
  return (
    <div className="vf-card mem-review" data-review="running">
      <div className="row">
        <Loader2 size={16} className="vf-spin" />
        <span>{v.label}</span>
        <span className="muted">{v.counts}</span>
        {v.waiting && <span className="muted">{t("memory.reviewWaiting")}</span>}
        <span className="grow" />
        <button type="button" className="btn" onClick={onCancel}>{t("memory.cancelReview")}</button>
      </div>
      <div className="mem-bar"><div style={{ width: `${v.percent}%` }} /></div>
    </div>
  );
}
