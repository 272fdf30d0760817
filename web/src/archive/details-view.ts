// The pieces every image details panel is drawn with: a fact list, a fold-out, a titled text
// block and a note. Every text comes from an image file and enters the page as text only.
import { el } from "../create/dom";
import type { Fact } from "../media/metadata-text";

export function factListElement(facts: readonly Fact[]): HTMLDListElement {
  const list = el("dl", { className: "fact-list" });
  for (const fact of facts) list.append(el("dt", { text: fact.label }), el("dd", { text: fact.text }));
  return list;
}

/** A closed fold-out with a summary line. */
export function foldout(title: string, ...content: Node[]): HTMLDetailsElement {
  const details = el("details", { className: "foldout" }, el("summary", { text: title }));
  details.append(...content);
  return details;
}

/** A heading and a text kept as written (line breaks included); prompts are marked sensitive. */
export function textBlock(title: string, body: string, sensitive: boolean): HTMLElement {
  return el(
    "section",
    { className: "text-block" },
    el("h4", { className: "text-block-title", text: title }),
    el("p", { className: `text-block-body${sensitive ? " sensitive-text" : ""}`, text: body }),
  );
}

export function detailsNote(text: string): HTMLParagraphElement {
  return el("p", { className: "details-note", text });
}

/** The panel's heading line: what it shows, and optionally a state on the right. */
export function detailsHead(kind: string, state = ""): HTMLElement {
  return el(
    "div",
    { className: "details-head" },
    el("strong", { className: "details-kind", text: kind }),
    state ? el("span", { className: "details-state", text: state }) : null,
  );
}

export const missingText = (fields: readonly string[]) => `Incomplete generation record · missing ${fields.join(", ")}`;
