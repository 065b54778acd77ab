import { describe, expect, it } from "vitest";
import { artifactUrl, isRunnable, isUnderRoot, safeImage, safeLink } from "./safety";

describe("untrusted links and files", () => {
  const links: Array<[string, string | null]> = [
    ["https://example.org/a?b", "https://example.org/a?b"],
    ["HTTP://example.org", "HTTP://example.org"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["javascript:alert(1)", null],
    [" JavaScript:alert(1)", null],
    ["data:text/html,<script>", null],
    ["file:///etc/passwd", null],
    ["vbscript:x", null],
    ["/relative/path", null],
    ["#anchor", null],
    ["", null],
  ];
  it.each(links)("link %j", (url, want) => expect(safeLink(url)).toBe(want));

  it("images only over http and https", () => {
    expect(safeImage("https://x/y.png")).toBe("https://x/y.png");
    expect(safeImage("mailto:a@b")).toBeNull();
    expect(safeImage("data:image/svg+xml,<svg onload=alert(1)>")).toBeNull();
  });

  const paths: Array<[string, boolean]> = [
    ["/home/u/.brivok/workspaces/default/data/out.png", true],
    ["/home/u/.brivok", true],
    ["/home/u/.brivok-other/x.png", false],
    ["/home/u/.brivok/../.ssh/id_rsa", false],
    ["/etc/passwd", false],
    ["relative/x.png", false],
  ];
  it.each(paths)("path %s under the data root: %s", (p, want) => expect(isUnderRoot(p, "/home/u/.brivok/")).toBe(want));

  it("runnable files", () => {
    for (const n of ["a.sh", "b.desktop", "c.AppImage", "d.EXE", "e.bat", "f.cmd", "g.ps1", "h.jar"]) expect(isRunnable(n)).toBe(true);
    for (const n of ["a.pdf", "b.txt", "sh", "x.png"]) expect(isRunnable(n)).toBe(false);
    expect(isRunnable("tool", true)).toBe(true);
  });

  it("the token goes only to the backend's own origin", () => {
    const tok = (u: string) => `${u}?token=T`;
    expect(artifactUrl("/api/files/a.png", "http://10.0.0.2:18901", "app://x", tok)).toBe("http://10.0.0.2:18901/api/files/a.png?token=T");
    expect(artifactUrl("https://cdn.example.org/a.png", "http://10.0.0.2:18901", "app://x", tok)).toBe("https://cdn.example.org/a.png");
    expect(artifactUrl("http://10.0.0.2:18901/f", "http://10.0.0.2:18901", "app://x", tok)).toBe("http://10.0.0.2:18901/f?token=T");
    expect(artifactUrl("/f", "", "https://host.example", tok)).toBeNull();
    expect(artifactUrl("javascript:alert(1)", "http://h", "app://x", tok)).toBeNull();
  });
});
