import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { commandTypesProblem } from "../../tools/generated.mjs";

let trees: string[] = [];
afterEach(() => {
  for (const tree of trees) rmSync(tree, { recursive: true, force: true });
  trees = [];
});

const TABLE = "src/app/shell/command_table.cpp";

/** A repository with a web folder whose command types were written from the table it holds. */
function repository(): { sources: string; web: string } {
  const sources = mkdtempSync(join(tmpdir(), "command-types-"));
  trees.push(sources);
  const write = (path: string, text: string) => {
    mkdirSync(dirname(join(sources, path)), { recursive: true });
    writeFileSync(join(sources, path), text);
  };
  write(TABLE, "// the table\n");
  write("web/src/generated/commands.ts", "export {};\n");
  const digest = createHash("sha256").update("// the table\n").digest("hex");
  write("web/src/generated/command-table.sha256", `${digest}  ${TABLE}\n`);
  return { sources, web: join(sources, "web") };
}

describe("the command types' freshness check", () => {
  it("passes types written from the table the tree holds", () => {
    const { web } = repository();
    expect(commandTypesProblem(web)).toBeNull();
  });

  it("refuses types the table has changed under, naming the file", () => {
    const { sources, web } = repository();
    writeFileSync(join(sources, TABLE), "// the table, edited\n");
    expect(commandTypesProblem(web)).toBe(
      `src/generated/commands.ts is out of date: ${TABLE} changed since it was written; the CMake build writes it from the native command table (run scripts/build first).`,
    );
    rmSync(join(sources, TABLE));
    expect(commandTypesProblem(web)).toMatch(/^src\/generated\/commands\.ts is out of date: /);
  });

  it.each([
    ["the types", "web/src/generated/commands.ts", /^src\/generated\/commands\.ts is missing: /],
    ["their digests", "web/src/generated/command-table.sha256", /^src\/generated\/commands\.ts is not known to be current /],
  ])("refuses when %s are missing", (_, path, message) => {
    const { sources, web } = repository();
    rmSync(join(sources, path));
    expect(commandTypesProblem(web)).toMatch(message);
  });

  it("refuses digests it cannot read", () => {
    const { sources, web } = repository();
    writeFileSync(join(sources, "web/src/generated/command-table.sha256"), "not a digest\n");
    expect(commandTypesProblem(web)).toMatch(/holds a line it cannot read/);
  });
});
