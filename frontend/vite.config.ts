import { defineConfig, type Plugin, type Rollup } from "vite";
import { tablePickerScript } from "./src/i18n/tablePicker";

// The text table of the language the page will choose is fetched beside the
// main script, not after it: a small inline script at the top of the host page
// picks it by the rule of i18n/detect.ts and writes it in as a module of its
// own, which runs before the main script (i18n/tablePicker.ts, table-*.ts).
function preloadTextTable(): Plugin {
  return {
    name: "brivok-preload-text-table",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const files: Record<string, string> = {};
        for (const chunk of Object.values(ctx.bundle ?? {})) {
          const m = chunk.type === "chunk" && chunk.facadeModuleId?.match(/\/src\/i18n\/table-(zh|en)\.ts$/);
          if (m) files[m[1]] = "/" + chunk.fileName;
        }
        if (!files.zh || !files.en) return html;
        const code = tablePickerScript(files as Record<"zh" | "en", string>);
        // The main script is requested right after the table, before the host page's other scripts
        // run; as a module it still runs after them.
        const entry = html.match(/\s*(<script type="module" crossorigin src="[^"]+"><\/script>)/);
        if (entry) html = html.replace(entry[0], "");
        const head = `\n    <script>${code}</script>${entry ? "\n    " + entry[1] : ""}`;
        const charset = html.match(/<meta charset="[^"]*" *\/?>/i);
        if (charset) return html.replace(charset[0], charset[0] + head);
        return html.replace(/<head>/i, "<head>" + head);
      },
    },
  };
}

// The desktop window runs WebKitGTK 2.50: Safari 16-level syntax is safe.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  plugins: [preloadTextTable()],
  build: {
    target: ["es2022", "safari16"],
    outDir: "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      // These packages mark their modules "use client" for React's server
      // components; this bundle is all client, and Rollup rightly drops the
      // directive. Only that notice, only for their files, is left out.
      onwarn(warning: Rollup.RollupLog, warn: Rollup.LoggingFunction) {
        const theirs = /[\\/]node_modules[\\/](lucide-react|@xyflow[\\/]react)[\\/]/.test(warning.id ?? "");
        if (warning.code === "MODULE_LEVEL_DIRECTIVE" && theirs && warning.message.includes('"use client"')) return;
        warn(warning);
      },
    },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/i18n/testSetup.ts"],
    // Cases wait for conditions, each wait with its own limit; these only end a case that hangs.
    // A loaded machine (a parallel build) runs renders and module transforms many times slower.
    testTimeout: 30_000,
    hookTimeout: 120_000,
    // The page's own log lines (a failed read it handles, a command the test's bridge lacks) are
    // printed for the cases that fail, where they tell what happened, not for those that pass.
    silent: "passed-only",
  },
} as any);
