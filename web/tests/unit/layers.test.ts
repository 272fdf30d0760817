import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { checkLayers, importsOf } from "../../tools/layers.mjs";

let trees: string[] = [];
afterEach(() => {
  for (const tree of trees) rmSync(tree, { recursive: true, force: true });
  trees = [];
});

/** A source tree of the given files, with the page's folders below it. */
function tree(files: Record<string, string>): string {
  const src = mkdtempSync(join(tmpdir(), "layers-"));
  trees.push(src);
  const all = { "archive/index.ts": "export const archive = 1;\n", "archive/runs.ts": "export const runs = 1;\n", "create/index.ts": "export {};\n", ...files };
  for (const [path, text] of Object.entries(all)) {
    mkdirSync(dirname(join(src, path)), { recursive: true });
    writeFileSync(join(src, path), text);
  }
  return src;
}

describe("the page's layering check", () => {
  it.each([
    ["a value import", 'import { runs } from "../archive/runs";'],
    ["a type-only import", 'import type { Item } from "../archive/runs";'],
    ["an import of the folder's index", 'import { archive } from "../archive";'],
    ["a re-export", 'export { runs } from "../archive/runs";'],
    ["a dynamic import", 'const later = () => import("../archive/runs");'],
    ["an import for its effect", 'import "../archive/runs";'],
    ["an import spread over lines", 'import {\n  runs,\n  type Item,\n} from "../archive/runs";'],
  ])("fails on %s added to create that reaches up into archive", (_name, line) => {
    const { problems } = checkLayers(tree({ "create/viewer.ts": `${line}\n` }));
    expect(problems).toEqual([`src/create/viewer.ts: imports "${line.match(/"([^"]+)"/)?.[1]}", but create may not use archive`]);
  });

  it("passes imports down and within a folder, and reads no import out of comments, texts or templates", () => {
    const src = tree({
      "archive/screen.ts": [
        'import { composer } from "../create";',
        'import { runs } from "./runs";',
        '// import { x } from "../startup";',
        '/* export * from "../review"; */',
        'const sentence = "True from \\"Convert & Install\\" until it ends";',
        'const template = `from "../startup" ${"x" + `import("../review")`}`;',
        'const pattern = /from "..\\/startup"/;',
        "export const screen = [composer, runs, sentence, template, pattern];",
      ].join("\n"),
    });
    expect(checkLayers(src)).toEqual({ files: 4, problems: [] });
  });

  it("names a file whose folder has no row, and an import that leaves the source folder", () => {
    const src = tree({ "scratch/note.ts": "export {};\n", "create/leak.ts": 'import { x } from "../../tools/layers.mjs";\nimport { y } from "esbuild";\n' });
    expect(checkLayers(src).problems).toEqual([
      'src/create/leak.ts: "../../tools/layers.mjs" is in no folder of the table',
      'src/create/leak.ts: "esbuild" is in no folder of the table',
      "src/scratch/note.ts: its folder has no row in the layer table",
    ]);
  });

  it("finds the imports of a module in the order written", () => {
    expect(importsOf('import a from "./a";\nexport * from "./b";\nexport const c = 1;\nexport type { D } from "./d";\nvoid import.meta;\n')).toEqual(["./a", "./b", "./d"]);
  });
});
