// Long answers are rendered block by block: each block (split at blank lines
// outside code fences) is parsed once and kept, so a growing answer only
// re-renders its last block.

/** Splits text into blocks at blank lines that are not inside a fenced code block. */
export function splitBlocks(text: string): string[] {
  const lines = text.split("\n");
  const out: string[] = [];
  let cur: string[] = [];
  let fence: string | null = null;
  for (const line of lines) {
    const m = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (m) {
      if (fence === null) fence = m[1][0];
      else if (m[1][0] === fence) fence = null;
    }
    if (fence === null && line.trim() === "" && cur.length && !m) {
      out.push(cur.join("\n"));
      cur = [];
      continue;
    }
    if (line.trim() === "" && !cur.length && fence === null) continue;
    cur.push(line);
  }
  if (cur.length) out.push(cur.join("\n"));
  return out;
}

/**
 * Pieces of a long plain text, each at most `size` characters, cut after the
 * last line feed (else blank) of a full window. A piece's cut depends only on
 * its own window, so appending text changes only the last piece.
 */
export function pieces(text: string, size = 2048): string[] {
  const out: string[] = [];
  let start = 0;
  while (text.length - start > size) {
    const window = text.slice(start, start + size);
    let cut = window.lastIndexOf("\n");
    if (cut < size / 2) cut = window.lastIndexOf(" ");
    const end = cut >= size / 2 ? start + cut + 1 : start + size;
    out.push(text.slice(start, end));
    start = end;
  }
  out.push(text.slice(start));
  return out;
}
