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

/** Fixed-size pieces of a long plain text, so that appending changes only the last piece. */
export function pieces(text: string, size = 4096): string[] {
  const out: string[] = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}
