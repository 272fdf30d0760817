// Every confirmation of the page goes through the web view's native confirmation box. It takes
// focus from the window like a file dialog, so it holds the dialog guard while it is up.
import type { DialogGuard } from "./dialog-guard";

export function confirmWithGuard(
  guard: DialogGuard,
  message: string,
  ask: (message: string) => boolean = (text) => window.confirm(text),
): boolean {
  const release = guard.take();
  try {
    return ask(message);
  } finally {
    release();
  }
}
