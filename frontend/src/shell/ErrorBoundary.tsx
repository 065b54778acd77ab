import { Component, type ErrorInfo, type ReactNode } from "react";
import { copyToClipboard, logger } from "../platform";

/** The error text shown and copied by the fallback screen. */
export function describeError(e: unknown, userAgent: string): string {
  const err = (e ?? {}) as { name?: string; message?: string; stack?: string };
  return `${err.name || "Error"}: ${err.message || "(no message)"}\n\nStack:\n${err.stack ?? ""}\n\nUserAgent: ${userAgent}`;
}

interface State {
  error: unknown;
  failed: boolean;
  copy: string;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false, copy: "Copy Error" };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const e = error as { message?: string; stack?: string };
    logger.error("ErrorBoundary", `Render failed: ${e?.message ?? String(error)}`, {
      stack: (e?.stack ?? "").slice(0, 500),
      componentStack: (info.componentStack ?? "").slice(0, 500),
    });
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    const text = describeError(this.state.error, navigator.userAgent);
    return (
      <div className="crash">
        <div className="crash-face">:(</div>
        <h1>Something went wrong</h1>
        <p>The application encountered an unexpected error. Your data is safe. Click the button below to reload.</p>
        <details>
          <summary>Error Details</summary>
          <pre>{text}</pre>
        </details>
        <div className="crash-buttons">
          <button
            type="button"
            onClick={() =>
              copyToClipboard(text).then(
                (ok) => this.setState({ copy: ok ? "Copied!" : "Copy failed" }),
                () => this.setState({ copy: "Copy failed" }),
              )
            }
          >
            {this.state.copy}
          </button>
          <button type="button" className="primary" onClick={() => window.location.reload()}>
            Reload Application
          </button>
        </div>
      </div>
    );
  }
}
