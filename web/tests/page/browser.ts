// Headless Chromium from the system, driven through playwright-core: Debian's old headless shell
// (chromium-headless-shell), which renders the page without the full browser around it and takes
// half the processor time of `chromium --headless` over the page tests. No browser is downloaded;
// playwright gives every launch a fresh temporary profile folder.
import { chromium, type Browser } from "playwright-core";

export const CHROMIUM = process.env.QOR_CHROMIUM ?? "/usr/bin/chromium-headless-shell";

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
