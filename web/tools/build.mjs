// Builds the front end into a dist-web folder: the page, one script bundle, one style sheet and
// the icon, under the fixed asset paths, and the bridge script the shell injects into the page.
// Usage: node tools/build.mjs <out-dir named dist-web>
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ASSET_PATHS, INJECTED_BRIDGE } from "./assets.mjs";
import { commandTypesProblem } from "./generated.mjs";
import { drawIcon } from "./icon.mjs";
import { checkPage } from "./page.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");

/** @param {string} message @returns {never} */
function fail(message) {
  console.error(`web build: ${message}`);
  process.exit(1);
}

/** @type {typeof import("esbuild")} */
let esbuild;
try {
  esbuild = await import("esbuild");
} catch {
  fail("esbuild is missing: run scripts/setup (npm ci in web/) first.");
}

const stale = commandTypesProblem(root);
if (stale) fail(stale);

const out = resolve(process.argv[2] ?? join(root, "dist-web"));
// The folder is emptied first, so refuse anything that is not plainly a build output.
if (basename(out) !== "dist-web") fail(`the output folder must be named dist-web: ${out}`);

const page = readFileSync(join(root, "index.html"), "utf8");
const problems = checkPage(page);
if (problems.length > 0) fail(problems.join(" "));

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "assets"), { recursive: true });
const at = (/** @type {string} */ key) => join(out, key.slice(1));

/** @type {import("esbuild").BuildOptions} */
const common = { bundle: true, minify: true, legalComments: "none", logLevel: "warning", absWorkingDir: root };
try {
  await esbuild.build({
    ...common,
    entryPoints: [join(root, "src/main.ts")],
    outfile: at(ASSET_PATHS.script),
    format: "esm",
    target: "es2022",
    platform: "browser",
  });
  await esbuild.build({ ...common, entryPoints: [join(root, "styles/main.css")], outfile: at(ASSET_PATHS.style) });
  // A classic script, not a module: the web view runs it as it stands before the page's own.
  await esbuild.build({
    ...common,
    entryPoints: [join(root, "src/injected/bridge.ts")],
    outfile: join(out, INJECTED_BRIDGE),
    format: "iife",
    target: "es2022",
    platform: "browser",
    charset: "ascii",
  });
} catch (error) {
  fail(error instanceof Error ? error.message : String(error));
}
writeFileSync(at(ASSET_PATHS.page), page);
writeFileSync(at(ASSET_PATHS.icon), drawIcon());
