// The allowed direction between the page's source folders, in one table, and the check that every
// import in web/src keeps to it. A row names a folder below src/ and the folders its files may
// import from, besides its own. Lower folders never reach up: the command types generated from the
// native table under everything, the frame and the page's readers of engine documents above them,
// the screens above those, and the start-up on top, the only folder that knows every screen and
// hands each one what it uses. A folder with sources needs a row (a
// new folder adds its own); "." is src/ itself, the script's entry.
//
// Type-only imports count as imports: a type from above ties a folder to it as much as a value.
// Run as a program (npm test runs it) it checks web/src and names each import that goes the wrong
// way.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, posix, relative, resolve, sep } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

/** @typedef {Readonly<Record<string, readonly string[]>>} LayerTable */

/** @type {LayerTable} */
export const LAYERS = {
  // Written by the build from the native command table.
  generated: [],
  // The script the shell injects before the page's own; it shares only the bridge's names.
  injected: ["generated"],
  // The frame every screen uses: the bridge, the dialog guard, toasts, views, the settings panel.
  frame: ["generated"],
  // Readers of the engine's documents and the page's model rules.
  models: ["generated", "frame"],
  // Saved media: names, caches, thumbnails, metadata, the runs document and preview changes.
  media: ["generated", "frame", "models"],
  // The screens, each above what it builds on.
  create: ["generated", "frame", "models", "media"],
  archive: ["generated", "frame", "models", "media", "create"],
  review: ["generated", "frame", "models", "media", "create", "archive"],
  utilities: ["generated", "frame", "models", "media", "create", "archive"],
  assistant: ["generated", "frame", "models", "create"],
  studio: ["generated", "frame", "models", "media", "create", "assistant"],
  "model-manager": ["generated", "frame", "models", "media", "create"],
  "lora-library": ["generated", "frame", "models", "media", "create", "model-manager"],
  "lora-converter": ["generated", "frame", "models", "media", "model-manager", "lora-library"],
  "runtime-manager": ["generated", "frame", "models", "media", "create"],
  settings: ["generated", "frame", "models"],
  // The composition of the page: every screen built once, wired to the others.
  startup: [
    "generated",
    "frame",
    "models",
    "media",
    "create",
    "archive",
    "review",
    "utilities",
    "assistant",
    "studio",
    "model-manager",
    "lora-library",
    "lora-converter",
    "runtime-manager",
    "settings",
  ],
  ".": ["startup"],
};

const SOURCE = /\.(?:ts|mts|js|mjs)$/;

/**
 * The module specifiers a source imports, in order: static imports and re-exports (type-only ones
 * included) and dynamic imports. Comments, strings and templates are skipped by a small lexer, so
 * an import written in a comment or a sentence holding `from "x"` is no import.
 * @param {string} source
 * @returns {string[]}
 */
export function importsOf(source) {
  const tokens = tokenize(source);
  /** @type {string[]} */
  const found = [];
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i];
    if (token.kind !== "word" || (token.text !== "import" && token.text !== "export")) continue;
    // A member access (`x.import`) or an object key is no statement.
    if (i > 0 && tokens[i - 1].text === ".") continue;
    const next = tokens[i + 1];
    if (!next) break;
    if (token.text === "import" && next.text === "(") {
      if (tokens[i + 2]?.kind === "string") found.push(tokens[i + 2].text);
      continue;
    }
    if (token.text === "import" && next.kind === "string") {
      found.push(next.text);
      continue;
    }
    if (token.text === "import" && next.text === ".") continue; // import.meta
    if (token.text === "export" && next.text !== "{" && next.text !== "*" && next.text !== "type") continue;
    // The clause runs to its `from`; a statement without one ends at the next semicolon.
    for (let j = i + 1; j < tokens.length && tokens[j].text !== ";"; j++) {
      if (tokens[j].kind === "word" && tokens[j].text === "from" && tokens[j + 1]?.kind === "string") {
        found.push(tokens[j + 1].text);
        i = j + 1;
        break;
      }
      if (tokens[j].kind === "word" && (tokens[j].text === "import" || tokens[j].text === "export")) break;
    }
  }
  return found;
}

/** @typedef {{ kind: "word" | "string" | "punct", text: string }} Token */

/**
 * Words, string values and punctuation; comments, template texts and regular expressions are
 * dropped. A slash starts a regular expression where a value may start (after punctuation other
 * than a closing bracket, or after a keyword that precedes an expression).
 * @param {string} source
 * @returns {Token[]}
 */
function tokenize(source) {
  /** @type {Token[]} */
  const tokens = [];
  /** Open template expressions: the brace depth at which each `${` began. */
  /** @type {number[]} */
  const templates = [];
  let depth = 0;
  let i = 0;
  const n = source.length;
  const valueMayStart = () => {
    const last = tokens.at(-1);
    if (!last) return true;
    if (last.kind === "punct") return last.text !== ")" && last.text !== "]" && last.text !== "}";
    if (last.kind === "word") return /^(?:return|typeof|case|do|else|in|of|new|delete|void|throw|yield|await)$/.test(last.text);
    return false;
  };
  /** Skips a template's text from i (after "`" or "}") to its end or its next `${`. */
  const templateText = () => {
    while (i < n) {
      const c = source[i];
      if (c === "\\") {
        i += 2;
      } else if (c === "`") {
        i++;
        tokens.push({ kind: "string", text: "" });
        return;
      } else if (c === "$" && source[i + 1] === "{") {
        i += 2;
        templates.push(depth);
        depth++;
        tokens.push({ kind: "punct", text: "(" });
        return;
      } else {
        i++;
      }
    }
  };
  while (i < n) {
    const c = source[i];
    if (c === "/" && source[i + 1] === "/") {
      while (i < n && source[i] !== "\n") i++;
    } else if (c === "/" && source[i + 1] === "*") {
      const end = source.indexOf("*/", i + 2);
      i = end < 0 ? n : end + 2;
    } else if (c === '"' || c === "'") {
      let text = "";
      i++;
      while (i < n && source[i] !== c && source[i] !== "\n") {
        if (source[i] === "\\") {
          text += source[i + 1] ?? "";
          i += 2;
        } else {
          text += source[i++];
        }
      }
      i++;
      tokens.push({ kind: "string", text });
    } else if (c === "`") {
      i++;
      templateText();
    } else if (c === "/" && valueMayStart()) {
      // A regular expression: up to the unescaped slash outside a character class, then flags.
      let inClass = false;
      i++;
      while (i < n && source[i] !== "\n") {
        const r = source[i];
        if (r === "\\") i++;
        else if (r === "[") inClass = true;
        else if (r === "]") inClass = false;
        else if (r === "/" && !inClass) break;
        i++;
      }
      i++;
      while (i < n && /[A-Za-z]/.test(source[i])) i++;
      tokens.push({ kind: "string", text: "" });
    } else if (/[A-Za-z_$]/.test(c)) {
      let j = i + 1;
      while (j < n && /[\w$]/.test(source[j])) j++;
      tokens.push({ kind: "word", text: source.slice(i, j) });
      i = j;
    } else if (/[0-9]/.test(c)) {
      let j = i + 1;
      while (j < n && /[\w.]/.test(source[j])) j++;
      tokens.push({ kind: "word", text: source.slice(i, j) });
      i = j;
    } else if (/\s/.test(c)) {
      i++;
    } else {
      if (c === "{") depth++;
      if (c === "}") {
        depth--;
        if (templates.length > 0 && templates.at(-1) === depth) {
          templates.pop();
          i++;
          tokens.push({ kind: "punct", text: ")" });
          templateText();
          continue;
        }
      }
      tokens.push({ kind: "punct", text: c });
      i++;
    }
  }
  return tokens;
}

/**
 * The table's row that holds a path relative to src/ (posix separators): the deepest folder row
 * that is a prefix of it, "." for a file of src/ itself, or null.
 * @param {LayerTable} layers
 * @param {string} path
 * @returns {string | null}
 */
export function layerOf(layers, path) {
  if (!path.includes("/")) return Object.hasOwn(layers, ".") ? "." : null;
  let found = null;
  for (const folder of Object.keys(layers)) {
    if (folder === ".") continue;
    if (path.startsWith(`${folder}/`) && (found === null || folder.length > found.length)) found = folder;
  }
  return found;
}

/** @param {string} path */
function isFolder(path) {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
}

/** @param {string} folder @returns {string[]} every source file below it, relative, sorted */
function sourcesBelow(folder) {
  /** @type {string[]} */
  const files = [];
  const walk = (/** @type {string} */ at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const path = join(at, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (SOURCE.test(entry.name) && !entry.name.endsWith(".d.ts")) files.push(relative(folder, path).split(sep).join("/"));
    }
  };
  walk(folder);
  return files.sort();
}

/**
 * Every import below src that goes against the table, one sentence each; empty when none does.
 * @param {string} src the source folder
 * @param {LayerTable} [layers]
 * @returns {{ files: number, problems: string[] }}
 */
export function checkLayers(src, layers = LAYERS) {
  const files = sourcesBelow(src);
  /** @type {string[]} */
  const problems = [];
  for (const file of files) {
    const from = layerOf(layers, file);
    if (from === null) {
      problems.push(`src/${file}: its folder has no row in the layer table`);
      continue;
    }
    for (const specifier of importsOf(readFileSync(join(src, file), "utf8"))) {
      if (!specifier.startsWith(".")) {
        problems.push(`src/${file}: "${specifier}" is in no folder of the table`);
        continue;
      }
      const target = posix.normalize(posix.join(posix.dirname(file), specifier));
      const outside = target === ".." || target.startsWith("../");
      // A folder stands for its index file.
      const to = outside ? null : layerOf(layers, isFolder(join(src, target)) ? posix.join(target, "index.ts") : target);
      if (to === null) {
        problems.push(`src/${file}: "${specifier}" is in no folder of the table`);
      } else if (to !== from && !layers[from].includes(to)) {
        problems.push(`src/${file}: imports "${specifier}", but ${from} may not use ${to}`);
      }
    }
  }
  return { files: files.length, problems };
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const src = resolve(dirname(fileURLToPath(import.meta.url)), "../src");
  const { files, problems } = checkLayers(src);
  if (problems.length > 0) {
    console.error(`Imports against the direction in tools/layers.mjs:\n  ${problems.join("\n  ")}`);
    process.exit(1);
  }
  console.log(`${files} files of src/ import only what their folder may use`);
}
