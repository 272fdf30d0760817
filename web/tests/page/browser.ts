// Headless Chromium from the system (Debian's chromium), driven through playwright-core. No
// browser is downloaded; playwright gives every launch a fresh temporary profile folder.
import { chromium, type Browser } from "playwright-core";

export const CHROMIUM = process.env.QOR_CHROMIUM ?? "/usr/bin/chromium";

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
