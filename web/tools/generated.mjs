// The page's command types (src/generated/commands.ts) are written by the CMake build from the
// native command table; the web build and the type check need them first, and from the table the
// source tree holds now: beside them the build writes src/generated/command-table.sha256, the
// digests of the files it wrote them from, which are compared with those files here. Run as a
// program it fails with a clear sentence when the types are missing or out of date.
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const COMMAND_TYPES = "src/generated/commands.ts";
export const COMMAND_TABLE_DIGESTS = "src/generated/command-table.sha256";

const REBUILD = "the CMake build writes it from the native command table (run scripts/build first).";

/**
 * @param {string} root the web folder
 * @param {string} sources the folder the digests' paths start from (the repository)
 * @returns {string | null} why the build cannot go on, or null when the types are there and fresh
 */
export function commandTypesProblem(root, sources = join(root, "..")) {
  if (!existsSync(join(root, COMMAND_TYPES))) return `${COMMAND_TYPES} is missing: ${REBUILD}`;
  const digests = join(root, COMMAND_TABLE_DIGESTS);
  if (!existsSync(digests)) return `${COMMAND_TYPES} is not known to be current (${COMMAND_TABLE_DIGESTS} is missing): ${REBUILD}`;
  const lines = readFileSync(digests, "utf8").split("\n").filter((line) => line !== "");
  if (lines.length === 0) return `${COMMAND_TABLE_DIGESTS} names no file: ${REBUILD}`;
  for (const line of lines) {
    const match = /^([0-9a-f]{64}) {2}(.+)$/.exec(line);
    if (!match) return `${COMMAND_TABLE_DIGESTS} holds a line it cannot read: ${REBUILD}`;
    const [, digest, path] = match;
    const file = join(sources, path);
    const now = existsSync(file) ? createHash("sha256").update(readFileSync(file)).digest("hex") : null;
    if (now !== digest) return `${COMMAND_TYPES} is out of date: ${path} changed since it was written; ${REBUILD}`;
  }
  return null;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const problem = commandTypesProblem(resolve(dirname(fileURLToPath(import.meta.url)), ".."));
  if (problem) {
    console.error(problem);
    process.exit(1);
  }
}
