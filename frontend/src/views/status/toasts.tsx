// Toasts of the status panel while it runs outside the application root:
// success 4 s, error 8 s with a copy action, loading until replaced.
import { useSyncExternalStore } from "react";
import type { Notifier } from "../../service/control";
import { Store } from "../../service/store";

interface Toast {
  id: string;
  kind: "success" | "error" | "loading";
  text: string;
}

const toasts = new Store<{ list: Toast[] }>({ list: [] });
let next = 0;

function show(kind: Toast["kind"], text: string, replaces?: string): string {
  const id = replaces ?? `t${++next}`;
  toasts.set((s) => ({ list: [...s.list.filter((t) => t.id !== id), { id, kind, text }] }));
  if (kind !== "loading") setTimeout(() => dismiss(id), kind === "error" ? 8000 : 4000);
  return id;
}

function dismiss(id: string): void {
  toasts.set((s) => ({ list: s.list.filter((t) => t.id !== id) }));
}

export const panelNotifier: Notifier = {
  loading: (t) => show("loading", t),
  success: (t, id) => void show("success", t, id),
  error: (t, id) => void show("error", t, id),
  dismiss,
};

export function PanelToasts({ copy }: { copy(text: string): Promise<boolean> }) {
  const { list } = useSyncExternalStore(toasts.subscribe, toasts.get);
  return (
    <div className="st-toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className={`st-toast st-toast-${t.kind}`} data-kind={t.kind}>
          <span>{t.text}</span>
          {t.kind === "error" && <button onClick={() => void copy(t.text)}>复制</button>}
          {t.kind !== "loading" && <button onClick={() => dismiss(t.id)}>×</button>}
        </div>
      ))}
    </div>
  );
}
