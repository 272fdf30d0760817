// Links to addresses outside the app, as package data names them: a link only to a plain https
// address, opened outside the app without a referrer (the window hands it to the desktop's
// browser); anything else is never a link.

/**
 * The address as a link target when it parses as an https address without credentials (which
 * only serve to make an address look like another); null otherwise.
 */
export function httpsUrl(value: unknown): string | null {
  if (typeof value !== "string" || value.trim() === "") return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.hostname === "" || url.username !== "" || url.password !== "") return null;
  return url.href;
}

/** A link with the text to an address checked by httpsUrl. */
export function outsideLink(doc: Document, label: string, url: string): HTMLAnchorElement {
  const link = doc.createElement("a");
  link.textContent = label;
  link.href = url;
  link.target = "_blank";
  link.rel = "noreferrer noopener";
  return link;
}
