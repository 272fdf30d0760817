// A tiny static server for the built dist-web that answers like the desktop program's app origin:
// the same lookup (unknown paths yield the page) and the same policy header on HTML.
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { AddressInfo } from "node:net";
import { join } from "node:path";
import { assetList, INJECTED_BRIDGE } from "../../tools/assets.mjs";
import { cspScriptHash } from "../../tools/embed-assets.mjs";

// The desktop program's configured policy (src/app/ui/app_context.cpp).
export const CONFIGURED_POLICY =
  "default-src 'self'; connect-src ipc:; img-src 'self' data:; media-src 'self' qor-media:; style-src 'self' 'unsafe-inline'";

// The policy completed with the hash of the built bridge script, as the program records it.
const completedPolicy = (bridge: Buffer) => `${CONFIGURED_POLICY}; script-src 'self' ${cspScriptHash(bridge)}`;

// Only the served assets answer, as in the program: the injected bridge is not one of them.
const SERVED = new Set(assetList());

const TYPES: Record<string, string> = {
  html: "text/html",
  js: "text/javascript",
  css: "text/css",
  png: "image/png",
};

async function lookup(dist: string, rawPath: string): Promise<{ key: string; body: Buffer }> {
  let path = rawPath.endsWith("/") ? rawPath.slice(0, -1) : rawPath;
  path = decodeURIComponent(path);
  path = path === "" ? "index.html" : path.replace(/^\//, "");
  const key = `/${path}`;
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, "/index.html"]) {
    if (SERVED.has(candidate)) return { key: candidate, body: await readFile(join(dist, candidate)) };
  }
  throw new Error("dist-web has no index.html");
}

export async function serveDist(
  dist: string,
): Promise<{ origin: string; bridgeScript: string; close: () => Promise<void> }> {
  const bridge = await readFile(join(dist, INJECTED_BRIDGE));
  const policy = completedPolicy(bridge);
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://x").pathname;
    lookup(dist, path).then(
      ({ key, body }) => {
        const type = TYPES[key.split(".").pop() ?? ""] ?? "application/octet-stream";
        const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
        if (type === "text/html") headers["Content-Security-Policy"] = policy;
        response.writeHead(200, headers).end(body);
      },
      (error: unknown) => response.writeHead(500).end(String(error)),
    );
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    bridgeScript: bridge.toString("utf8"),
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
