import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const repoRoot = fileURLToPath(new URL("..", import.meta.url)).replace(/\/$/, "");

// The tests live in tests/ui beside the native tests; the tools stay in ui/node_modules.
export default defineConfig({
  root: repoRoot,
  // The page and its tests sit outside the folder that holds package.json.
  server: { fs: { allow: [repoRoot] } },
  cacheDir: fileURLToPath(new URL("node_modules/.vite", import.meta.url)),
  test: {
    include: ["tests/ui/**/*.test.js"],
    setupFiles: ["tests/ui/fake_timers.js"],
    environment: "happy-dom",
    restoreMocks: true,
  },
});
