import { defineConfig } from "vitest/config";

// Page tests drive the system's Chromium against the built dist-web; one browser, tests in turn.
export default defineConfig({
  test: {
    include: ["tests/page/**/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
