// Compresses the built front end with Brotli into a C++ source holding the embedded asset table,
// with the bridge script the shell injects and the Content-Security-Policy hash of its bytes.
// Usage: node tools/embed-assets.mjs <dist-web> <out.cpp>
import { createHash } from "node:crypto";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import { assetList, INJECTED_BRIDGE } from "./assets.mjs";

/** Bytes that stand for themselves inside a C++ string literal; "?" stays out (trigraphs). */
const PLAIN = /[A-Za-z0-9 !#$%&'()*+,\-./:;<=>@[\]^_`{|}~]/;

/**
 * Writes bytes as adjacent C++ string literals, 48 bytes a line. Every other byte becomes a
 * three-digit octal escape, which can never swallow a following digit.
 * @param {Uint8Array} bytes
 */
export function cppStringLiteral(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 48) {
    let line = "";
    for (const b of bytes.subarray(i, i + 48)) {
      const c = String.fromCharCode(b);
      line += b < 128 && PLAIN.test(c) ? c : "\\" + b.toString(8).padStart(3, "0");
    }
    lines.push(`    "${line}"`);
  }
  return lines.length > 0 ? lines.join("\n") : '    ""';
}

/** @param {Buffer} data @param {string} key */
function compress(data, key) {
  const text = !key.endsWith(".png");
  return brotliCompressSync(data, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_MODE]: text ? constants.BROTLI_MODE_TEXT : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
    },
  });
}

/**
 * The source expression that admits exactly these script bytes: "'sha256-" + base64 digest + "'".
 * @param {Uint8Array} bytes
 */
export function cspScriptHash(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

/** @param {string} dist @returns {string} the C++ source */
export function embedAssets(dist) {
  const entries = assetList().map((key, i) => {
    const data = readFileSync(join(dist, key.slice(1)));
    return { key, name: `kBody${i}`, served: data.length, body: compress(data, key) };
  });
  const bridge = readFileSync(join(dist, INJECTED_BRIDGE));
  // The web view takes the script as a C string.
  if (bridge.includes(0)) throw new Error(`${INJECTED_BRIDGE} holds a NUL byte`);
  return [
    "// Generated from the built front end by web/tools/embed-assets.mjs; do not edit.",
    '#include "app/ui/embedded_asset_table.hpp"',
    "",
    "namespace qor::app::ui {",
    "namespace {",
    "",
    ...entries.flatMap((e) => [`// ${e.key}: ${e.served} bytes served`, `constexpr char ${e.name}[] =`, cppStringLiteral(e.body) + ";", ""]),
    "constexpr EmbeddedAsset kTable[] = {",
    ...entries.map((e) => `    {"${e.key}", {${e.name}, sizeof(${e.name}) - 1}, ${e.served}},`),
    "};",
    "",
    `// ${INJECTED_BRIDGE}: ${bridge.length} bytes, injected as they stand`,
    "constexpr char kBridgeScript[] =",
    cppStringLiteral(bridge) + ";",
    "",
    "}  // namespace",
    "",
    "std::span<const EmbeddedAsset> embedded_asset_table() { return kTable; }",
    "",
    "InjectedScript injected_bridge_script() {",
    `  return {{kBridgeScript, sizeof(kBridgeScript) - 1}, "${cspScriptHash(bridge)}"};`,
    "}",
    "",
    "}  // namespace qor::app::ui",
    "",
  ].join("\n");
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const [dist, out] = process.argv.slice(2);
  if (!dist || !out) {
    console.error("usage: node tools/embed-assets.mjs <dist-web> <out.cpp>");
    process.exit(2);
  }
  try {
    const source = embedAssets(dist);
    // A half-written source must never look up to date to the build.
    writeFileSync(`${out}.tmp`, source);
    renameSync(`${out}.tmp`, out);
  } catch (error) {
    console.error(`embed assets: ${error instanceof Error ? error.message : String(error)}`);
    process.exit(1);
  }
}
