import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vitest/config";

const STYLE_BLOCK = /<style nonce="__HALVORAN_STYLE_NONCE__">[\s\S]*?<\/style>/;

// The first frame's inline style is kept exactly as written in index.html: the bundler would
// otherwise minify it and rewrite its colour values.
function keepFirstFrameStyle(): Plugin {
  const source = readFileSync(fileURLToPath(new URL("./index.html", import.meta.url)), "utf8");
  const original = source.match(STYLE_BLOCK)?.[0];
  if (!original) throw new Error("index.html has no first-frame style block");
  return {
    name: "halvoran-keep-first-frame-style",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const page = bundle["index.html"];
      if (!page || page.type !== "asset" || typeof page.source !== "string") {
        throw new Error("the build made no index.html");
      }
      if (!STYLE_BLOCK.test(page.source)) throw new Error("the built page lost its style block");
      page.source = page.source.replace(STYLE_BLOCK, () => original);
    },
  };
}

// One page, one script module, one style sheet: no code splitting and no inlined assets.
export default defineConfig({
  base: "./",
  plugins: [keepFirstFrameStyle()],
  // The bundle's non-ASCII characters (the Chinese text table) are written as escapes: the web
  // view keeps a script that is all ASCII as 8-bit text and reads it faster, where a single
  // other character makes the whole source 16-bit. About 3 ms less before the page's script runs.
  esbuild: { charset: "ascii" },
  build: {
    target: "es2022",
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    include: ["test/**/*.test.ts"],
    environment: "node",
    // The tests run on fake clocks; what a wall-clock limit measures is how busy the machine is.
    // On a loaded 2-core machine a page test's set-up alone has taken more than the default 5 s.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // The test files of one worker share its module graph and its page environment: every file
    // builds the page and the fakes it needs in its own set-up. A fresh environment and module
    // graph per file cost three times the tests themselves (one worker: 110 s of CPU against 31).
    isolate: false,
  },
});
