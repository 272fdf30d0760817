// The page's command types (src/generated/commands.ts) are written by the CMake build from the
// native command table; the web build and the type check need them first. Run as a program it
// fails with a clear sentence when they are missing.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const COMMAND_TYPES = "src/generated/commands.ts";

/**
 * @param {string} root the web folder
 * @returns {string | null} why the build cannot go on, or null when the types are there
 */
export function missingCommandTypes(root) {
  if (existsSync(join(root, COMMAND_TYPES))) return null;
  return `${COMMAND_TYPES} is missing: the CMake build writes it from the native command table (run scripts/build first).`;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const problem = missingCommandTypes(resolve(dirname(fileURLToPath(import.meta.url)), ".."));
  if (problem) {
    console.error(problem);
    process.exit(1);
  }
}
