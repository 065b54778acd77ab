// The install's progress page with its task rows and log panel, and the done page.
import { useEffect, useRef } from "react";
import { useT } from "../../i18n";
import { Icon } from "../../ui";
import type { InstallTask } from "./install";
import type { ObState } from "./state";

/** The colour of a log line: amber for warnings and failures, green for success, grey for separators. */
export function logLineKind(line: string): "warn" | "ok" | "muted" | "plain" {
  if (line.includes("⚠") || line.includes("失败")) return "warn";
  if (line.includes("✓")) return "ok";
  if (line.includes("---")) return "muted";
  return "plain";
}

function TaskRow({ task }: { task: InstallTask }) {
  const t = useT();
  const mark = {
    done: <Icon name="check" className="ob-ok" />,
    running: <span className="spinner small" />,
    error: <Icon name="close" className="ob-err" />,
    skipped: <span className="ob-muted">—</span>,
    pending: <span className="ob-pending-dot" />,
  }[task.status];
  return (
    <div className={`ob-task ${task.status}`} data-task={task.id} data-status={task.status}>
      <span className="ob-task-mark">{mark}</span>
      <span className="ob-task-label">{task.label}</span>
      {task.status === "running" && <span className="ob-task-running">{t("onboarding.progress.running")}</span>}
      {task.detail && <span className="ob-task-detail" title={task.detail}>{task.detail}</span>}
    </div>
  );
}

export function ProgressPage({ ob }: { ob: ObState }) {
  const t = useT();
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "end" });
  }, [ob.log.length]);
  return (
    <section className="ob-page wide" id="ob-progress">
      <h2>{t("onboarding.progress.title")}</h2>
      <p className="ob-sub">{t("onboarding.progress.note")}</p>
      <div className="ob-tasks">{ob.tasks.map((task) => <TaskRow key={task.id} task={task} />)}</div>
      <div className="ob-log" id="ob-log">
        {ob.log.length === 0 && <div className="ob-log-line muted">{t("onboarding.progress.empty")}</div>}
        {ob.log.map((line, i) => <div key={i} className={`ob-log-line ${logLineKind(line)}`}>{line}</div>)}
        {ob.running && <div className="ob-log-line muted">{t("onboarding.progress.busy")}</div>}
        <div ref={end} />
      </div>
    </section>
  );
}

/** The tasks the done page names: those whose row ended in error, as the progress page showed them. */
export function failedTasks(tasks: InstallTask[]): InstallTask[] {
  return tasks.filter((task) => task.status === "error");
}

export function DonePage({ error, tasks, logPath, onEnter }: { error: boolean; tasks: InstallTask[]; logPath: string | null; onEnter(): void }) {
  const t = useT();
  const failed = failedTasks(tasks);
  return (
    <section className="ob-page" id="ob-done" data-result={error ? "warn" : "ok"}>
      {error ? (
        <div className="ob-logo warn" id="ob-done-mark"><Icon name="warning" size={48} /></div>
      ) : (
        <div className="ob-logo ok" id="ob-done-mark"><Icon name="success" size={48} /></div>
      )}
      <h1>{t("onboarding.done.title")}</h1>
      <p className="ob-sub">{t("onboarding.done.text")}</p>
      {error && (
        <div className="ob-card-inner ob-env warn" id="ob-done-warn">
          <h4><Icon name="warning" />{t("onboarding.done.warnTitle")}</h4>
          <p>{t("onboarding.done.warnText")}</p>
          {failed.length > 0 && (
            <ul className="ob-done-failed">
              {failed.map((task) => (
                <li key={task.id} data-task={task.id}>
                  <span className="ob-done-task">{task.label}</span>
                  {task.detail && <span className="ob-done-detail">{task.detail}</span>}
                </li>
              ))}
            </ul>
          )}
          {logPath && <div className="ob-small" id="ob-done-log">{t("onboarding.done.logPath", { path: logPath })}</div>}
        </div>
      )}
      <div className="ob-nav center">
        <button type="button" className="btn primary" id="ob-enter" onClick={onEnter}>{t("onboarding.done.enter")}</button>
      </div>
    </section>
  );
}
