import { defineConfig } from "vite";

// The desktop window runs WebKitGTK 2.50: Safari 16-level syntax is safe.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    target: ["es2022", "safari16"],
    outDir: "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
  },
  server: { port: 5173, strictPort: true },
  test: { environment: "node", include: ["src/**/*.test.ts", "src/**/*.test.tsx"] },
} as any);
