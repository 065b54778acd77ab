// Markdown of answers, loaded on first use. Raw HTML shows as text; links
// open only for http, https and mailto; images load only over http(s).
import { memo, useEffect, useState, type ReactNode } from "react";
import { openExternalUrl } from "../../platform";
import { safeImage, safeLink } from "./safety";

export interface MarkdownLib {
  ReactMarkdown: typeof import("react-markdown").default;
  remarkGfm: typeof import("remark-gfm").default;
  rehypeHighlight: typeof import("rehype-highlight").default;
}

let lib: MarkdownLib | null = null;
let loading: Promise<MarkdownLib | null> | null = null;

export function loadMarkdown(): Promise<MarkdownLib | null> {
  if (lib) return Promise.resolve(lib);
  loading ??= Promise.all([import("react-markdown"), import("remark-gfm"), import("rehype-highlight")])
    .then(([a, b, c]) => (lib = { ReactMarkdown: a.default, remarkGfm: b.default, rehypeHighlight: c.default }))
    .catch(() => null);
  return loading;
}

interface MdNode { type: string; value?: string; children?: MdNode[] }

/** Raw HTML in the source becomes plain text. */
export function htmlAsText() {
  const walk = (n: MdNode) => {
    if (n.type === "html") n.type = "text";
    n.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

export function transformUrl(url: string, key: string): string | undefined {
  return (key === "src" ? safeImage(url) : safeLink(url)) ?? undefined;
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const url = safeLink(href);
  if (!url) return <span className="md-link-off">{children}</span>;
  return (
    <a href={url} target="_blank" rel="noopener noreferrer"
      onClick={(e) => {
        e.preventDefault();
        openExternalUrl(url).catch(() => {});
      }}>
      {children}
    </a>
  );
}

function Img({ src, alt }: { src?: string | Blob; alt?: string }) {
  const url = typeof src === "string" ? safeImage(src) : null;
  return url ? <img src={url} alt={alt ?? ""} loading="lazy" /> : <span>{alt}</span>;
}

/** Markdown with a loaded renderer (the tests use it directly). */
export function MarkdownBody({ text, md }: { text: string; md: MarkdownLib }) {
  const { ReactMarkdown, remarkGfm, rehypeHighlight } = md;
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm, htmlAsText]} rehypePlugins={[[rehypeHighlight, { detect: false }]]}
      urlTransform={transformUrl} components={{ a: Link, img: Img }}>
      {text}
    </ReactMarkdown>
  );
}

/** Markdown once the renderer has loaded; pre-formatted text until then or when it cannot load. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const [md, setMd] = useState<MarkdownLib | null>(lib);
  useEffect(() => {
    if (md) return;
    let live = true;
    void loadMarkdown().then((m) => live && m && setMd(m));
    return () => {
      live = false;
    };
  }, [md]);
  if (!md) return <pre className="md-plain">{text}</pre>;
  return (
    <div className="md">
      <MarkdownBody text={text} md={md} />
    </div>
  );
});
