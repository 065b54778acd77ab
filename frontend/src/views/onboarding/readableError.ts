// The reason a step failed, as one whole line for its task row: the program's
// error texts carry a first line that says what failed, and some carry a tail
// of pip's or the server's output after a "--- … ---" line.

const TAIL_MARKER = /\n\n--- [^\n]* ---\n/;
const STEP_HEADER = /^=== .* ===$/;
/** Object addresses pip's network errors print, e.g. "<pip._vendor…HTTPConnection object at 0x7f…>: ". */
const OBJECT_REPR = /<[\w.]+ object at 0x[0-9a-f]+>: /g;
/** Why a retried connection failed, from pip's "WARNING: Retrying (…)" lines. */
const RETRY_CAUSES = [/Failed to establish a new connection: ([^'")]+)/, /(Read timed out\.?)/, /(Connection to \S+ timed out)/];
const ERROR_LINE = /Error|Exception|error:|failed|refused/;

const nonEmpty = (lines: string[]) => lines.map((l) => l.trim()).filter(Boolean);

/**
 * pip's own error line of the last step in `output`; when it found no version to install, with the
 * connection failure its retries met.
 */
function pipError(output: string): string | null {
  const lines = output.split("\n");
  let start = 0;
  lines.forEach((l, i) => {
    if (STEP_HEADER.test(l.trim())) start = i + 1;
  });
  const step = nonEmpty(lines.slice(start));
  const errors = step.filter((l) => l.startsWith("ERROR:"));
  if (!errors.length) return null;
  const line = errors[errors.length - 1].replace(OBJECT_REPR, "");
  let cause: string | null = null;
  for (const l of step)
    if (l.includes("Retrying (Retry("))
      for (const re of RETRY_CAUSES) {
        const m = re.exec(l);
        if (m) cause = m[1].trim();
      }
  const nothingFound = /No matching distribution|Could not find a version/.test(line);
  return cause && nothingFound ? `${line}（连接失败：${cause}）` : line;
}

/**
 * One line that says why a step failed: pip's last `ERROR:` line (with the refused or timed-out
 * connection its retries met), else the error's first line, followed by the last error line of a
 * log tail when one is attached. Retry warnings and "--- … ---" markers never make up the reason.
 */
export function readableError(text: string): string {
  const t = text.replace(/\r\n?/g, "\n");
  const marker = TAIL_MARKER.exec(t);
  const head = marker ? t.slice(0, marker.index) : t;
  const tail = marker ? t.slice(marker.index + marker[0].length) : "";
  const pip = marker ? pipError(tail) : null;
  if (pip) return pip;
  const first = nonEmpty(head.split("\n"))[0] ?? "";
  const tailLines = nonEmpty(tail.split("\n"));
  const last = [...tailLines].reverse().find((l) => ERROR_LINE.test(l)) ?? tailLines[tailLines.length - 1];
  if (!last) return first;
  return first ? `${first} ${last}` : last;
}
