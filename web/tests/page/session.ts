// One browser and one static server for a test file, and page sessions on them: each test opens
// the page in a fresh context (own storage) with the mock bridge and a fake clock, closed again
// after the test.
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import { launchChromium } from "./browser";
import { openPage, type OpenOptions } from "./mock-bridge";
import { serveDist } from "./server";

const dist = fileURLToPath(new URL("../../dist-web", import.meta.url));

export type Viewport = { width: number; height: number };

/** The file's browser and server, started before its first test and stopped after its last. */
export function browserAndServer(): { readonly browser: Browser; readonly server: Awaited<ReturnType<typeof serveDist>> } {
  let browser: Browser | undefined;
  let server: Awaited<ReturnType<typeof serveDist>> | undefined;
  beforeAll(async () => {
    server = await serveDist(dist);
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get browser() {
      return browser!;
    },
    get server() {
      return server!;
    },
  };
}

export function pageSession(): { open(options?: OpenOptions, viewport?: Viewport): Promise<Page> } {
  const shared = browserAndServer();
  let context: BrowserContext | undefined;

  afterEach(async () => {
    await context?.close();
    context = undefined;
  });

  return {
    async open(options: OpenOptions = {}, viewport: Viewport = { width: 1600, height: 1000 }): Promise<Page> {
      context = await shared.browser.newContext({ viewport });
      return openPage(context, shared.server.origin, options);
    },
  };
}
