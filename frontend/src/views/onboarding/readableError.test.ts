import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { readableError } from "./readableError";

/** Error texts the program answered, as captured (testdata/; paths and the package version replaced). */
const captured = (name: string) => readFileSync(resolve(__dirname, "testdata", name), "utf-8");

const TRACEBACK_TAIL = [
  "brivok serve 似乎启动后立即退出（PID=4242）。",
  "请查看服务日志：/home/u/.brivok/workspaces/default/logs/brivok-serve.log",
  "",
  "--- log tail ---",
  "INFO:     Started server process [4100]",
  "INFO:     Shutting down",
  "Traceback (most recent call last):",
  '  File "<string>", line 1, in <module>',
  "ModuleNotFoundError: No module named 'yaml'",
  "",
].join("\n");

describe("readableError", () => {
  it.each([
    [
      "pip install with the index refused: retry warnings, then pip's error and why nothing was found",
      captured("pip-index-refused.txt"),
      "ERROR: No matching distribution found for brivok（连接失败：[Errno 111] Connection refused）",
    ],
    [
      "pip install whose download is refused: pip's error line without the object address",
      captured("pip-download-refused.txt"),
      "ERROR: Could not install packages due to an OSError: HTTPConnectionPool(host='127.0.0.1', port=42997): " +
        "Max retries exceeded with url: /files/brivok-1.0.0-py3-none-any.whl (Caused by NewConnectionError(" +
        "'Failed to establish a new connection: [Errno 111] Connection refused'))",
    ],
    [
      "a server that exits at once: the sentence and the log's error line",
      captured("serve-early-exit.txt"),
      "brivok serve 似乎启动后立即退出（PID=17271）。 /home/u/.brivok/venv/bin/python: No module named brivok.main",
    ],
    [
      "a log tail ending in a traceback: its exception",
      TRACEBACK_TAIL,
      "brivok serve 似乎启动后立即退出（PID=4242）。 ModuleNotFoundError: No module named 'yaml'",
    ],
    [
      "an empty log tail: the sentence alone, no dangling marker",
      "brivok serve 似乎启动后立即退出（PID=9）。\n请查看服务日志：/r/brivok-serve.log\n\n--- log tail ---\n",
      "brivok serve 似乎启动后立即退出（PID=9）。",
    ],
    [
      "a multi-line error: its first line",
      "后端未安装：venv 中没有 brivok 包（/r/venv/bin/python）。\n请尝试: 1) 在桌面程序中按 Ctrl+Shift+O …",
      "后端未安装：venv 中没有 brivok 包（/r/venv/bin/python）。",
    ],
    [
      "a refused connection from a request",
      "connect to 127.0.0.1:18901 failed: Connection refused",
      "connect to 127.0.0.1:18901 failed: Connection refused",
    ],
    ["a long one-line error stays whole", "x".repeat(300), "x".repeat(300)],
  ])("%s", (_name, text, want) => {
    const got = readableError(text);
    expect(got).toBe(want);
    expect(got).not.toContain("Retrying");
    expect(got).not.toContain("---");
  });
});
