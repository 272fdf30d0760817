// A top-bar pill is named by what it does followed by the words it shows, so that the name a
// screen reader speaks, and a voice command has to match, holds the visible label.
export function namePill(button: Element | null, purpose: string): void {
  if (!button) return;
  const words = [".pill-title", ".pill-detail"]
    .map((selector) => button.querySelector(selector)?.textContent?.trim() ?? "")
    .filter(Boolean);
  button.setAttribute("aria-label", words.length ? `${purpose}: ${words.join(", ")}` : purpose);
}
