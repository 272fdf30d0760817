// Reads of the page that the Archive and Review tests share: an element's text, the toast shown
// now, and the answers given to the native confirmation box.
import type { Page } from "playwright-core";

export const textOf = (page: Page, selector: string) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);

export const textsOf = (page: Page, selector: string) =>
  page.evaluate((s) => [...document.querySelectorAll(s)].map((element) => element.textContent ?? ""), selector);

/** The toast's text while it shows, else null. */
export const shownToast = (page: Page) =>
  page.evaluate(() => {
    const element = document.getElementById("toast")!;
    return element.classList.contains("show") ? element.textContent : null;
  });

/** Answers every confirmation with `accept` and records the questions. */
export function answerDialogs(page: Page, accept: boolean): string[] {
  const asked: string[] = [];
  page.on("dialog", (dialog) => {
    asked.push(dialog.message());
    void (accept ? dialog.accept() : dialog.dismiss());
  });
  return asked;
}

/** The focused element's focus key, id or accessible name. */
export const focusedKey = (page: Page) =>
  page.evaluate(() => {
    const focused = document.activeElement as HTMLElement | null;
    return focused?.dataset.focusKey ?? (focused?.id || focused?.getAttribute("aria-label")) ?? null;
  });
