import { renderToStaticMarkup } from "react-dom/server";
import { beforeAll, describe, expect, it } from "vitest";
import { MarkdownBody, loadMarkdown, type MarkdownLib } from "./Markdown";

async function render(text: string): Promise<string> {
  const md = (await loadMarkdown()) as MarkdownLib;
  expect(md).not.toBeNull();
  return renderToStaticMarkup(<MarkdownBody text={text} md={md} />);
}

describe("Markdown of model output", () => {
  beforeAll(() => loadMarkdown(), 60_000);

  it("raw HTML shows as text and runs nothing", async () => {
    const html = await render('看图 <img src=x onerror=alert(1)>\n\n<script>alert(2)</script>\n\n<a href="javascript:alert(3)">x</a>');
    expect(html).not.toMatch(/<img|<script|<a /);
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt;");
    expect(html).toContain("&lt;script&gt;");
  });

  const links: Array<[string, string | null]> = [
    ["[x](javascript:alert(1))", null],
    ["[x](JAVASCRIPT:alert(1))", null],
    ["[x](data:text/html,hi)", null],
    ["[x](file:///etc/passwd)", null],
    ["[x](/relative)", null],
    ["[x](https://example.org/a)", "https://example.org/a"],
    ["[x](mailto:a@example.org)", "mailto:a@example.org"],
    ["<http://example.org>", "http://example.org"],
  ];
  it.each(links)("%s", async (src, href) => {
    const html = await render(src);
    if (href === null) {
      expect(html).not.toContain("<a");
      expect(html).toContain('class="md-link-off"');
    } else {
      expect(html).toContain(`<a href="${href}"`);
    }
  });

  it("images load only over http(s)", async () => {
    expect(await render("![a](javascript:alert(1))")).not.toContain("<img");
    expect(await render("![a](https://example.org/a.png)")).toContain('<img src="https://example.org/a.png"');
  });

  it("tables and highlighted code", async () => {
    const html = await render("| a | b |\n|---|---|\n| 1 | 2 |\n\n```python\nprint('x')\n```");
    expect(html).toContain("<table>");
    expect(html).toContain('class="hljs language-python"');
    expect(html).toMatch(/<span class="hljs-built_in">print<\/span>/);
  });
});
