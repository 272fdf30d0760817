// The Archive's cards: a saved image, a run with its stepper and pin, a model folder, a covered or
// unreviewed subfolder, and a model family's heading. Names, prompts and file names come from the
// engine and enter as text only.
import { button, el } from "../create/dom";
import { isHiddenPreview } from "../media/media-names";
import type { Thumbnails } from "../media/thumbnails";
import { initials } from "../models/names";
import { text } from "../models/definition";
import { stampDate } from "../media/metadata-text";
import { counted } from "./mode";
import { fileNameOfImage, type Item } from "../media/runs";

export const COVERED_OPEN_NAME = "Covered image. Preview hidden. Open full size.";
const SVG_NS = "http://www.w3.org/2000/svg";

/** A small trash can drawn in the text colour; decorative, the button carries the name. */
export function trashIcon(): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  for (const [name, value] of Object.entries({ viewBox: "0 0 16 16", width: "14", height: "14", fill: "none", stroke: "currentColor", "stroke-width": "1.4", "aria-hidden": "true" })) {
    svg.setAttribute(name, value);
  }
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", "M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.5 6.5v5M9.5 6.5v5");
  svg.append(path);
  return svg;
}

/** The delete button of a card: the trash icon, named and titled. */
export function deleteButton(title: string, name: string, focusKey: string, className: string, remove: () => void): HTMLButtonElement {
  const control = button("", { className, attrs: { title, "aria-label": name, "data-focus-key": focusKey } }, remove);
  control.append(trashIcon());
  return control;
}

export interface CardDeps {
  thumbnails: Thumbnails;
  openViewer(name: string, label: string, list: readonly unknown[], inCoveredFolder: boolean): void;
  changePreviewState(name: string, cover: boolean): void;
  deleteImage(name: string): void;
}

/** The art of a hidden preview: a plain cover, nothing loaded. */
function coverArt(): HTMLElement {
  return el("div", { className: "thumb card-thumb covered" }, el("span", { className: "cover-label", text: "Preview Hidden" }));
}

/** A thumbnail that loads lazily; inside a covered folder the picture is wanted all the same. */
function lazyArt(deps: CardDeps, name: string, inCoveredFolder: boolean): HTMLElement {
  const art = el("div", { className: "thumb card-thumb" });
  deps.thumbnails.lazyThumbnail(art, name);
  if (inCoveredFolder) art.dataset.coveredContext = "archive-folder";
  return art;
}

function mediaButton(name: string, label: string, art: HTMLElement, focusKey: string, open: () => void): HTMLButtonElement {
  const media = button("", { className: "card-media", attrs: { "aria-label": label, "data-focus-key": focusKey } }, open);
  media.dataset.name = name;
  media.append(art);
  return media;
}

/** A saved image: open, show or hide, delete; its file name and the time it was saved. */
export function imageCard(deps: CardDeps, image: Item, list: readonly Item[], inCoveredFolder: boolean): HTMLElement {
  const name = text(image.name);
  const fileName = fileNameOfImage(image);
  const hidden = isHiddenPreview(name);
  const coveredHere = hidden && !inCoveredFolder;
  const media = mediaButton(
    name,
    coveredHere ? COVERED_OPEN_NAME : `Open ${fileName}`,
    coveredHere ? coverArt() : lazyArt(deps, name, inCoveredFolder),
    `open:${name}`,
    () => deps.openViewer(name, fileName, list, inCoveredFolder),
  );
  const visibility = button(hidden ? "Show" : "Hide", {
    className: `ghost-button card-visibility${hidden ? " to-revealed" : ""}`,
    attrs: { title: `${hidden ? "Show" : "Hide"} ${fileName}`, "data-focus-key": `visibility:${name}` },
  });
  visibility.addEventListener("click", () => deps.changePreviewState(name, !hidden));
  const remove = deleteButton("Permanently delete this image", `Permanently delete ${fileName}`, `delete:${name}`, "icon-button card-delete", () =>
    deps.deleteImage(name),
  );
  const when = stampDate(image.stamp);
  return el(
    "article",
    { className: "archive-card image-card" },
    el("div", { className: "card-frame" }, media, el("div", { className: "card-tools" }, visibility, remove)),
    el(
      "div",
      { className: "card-caption" },
      el("strong", { className: "card-title sensitive-title", text: fileName || "Saved Image" }),
      when ? el("small", { text: when }) : null,
    ),
  );
}

export interface RunCardParts {
  run: Item;
  key: string;
  title: string;
  images: readonly Item[];
  index: number;
  modelCount: number;
  imageCount: number;
}

export interface RunCardDeps extends CardDeps {
  stepRun(key: string, delta: number): void;
  togglePin(run: Item, control: HTMLButtonElement): void;
}

/** A run: one of its images at a time, stepped with wrap-around, with its title and its pin. */
export function runCard(deps: RunCardDeps, parts: RunCardParts): HTMLElement {
  const { run, key, title, images, index } = parts;
  const image = images[index];
  const name = image ? text(image.name) : "";
  const hidden = name !== "" && isHiddenPreview(name);
  const media = mediaButton(
    name,
    hidden ? COVERED_OPEN_NAME : `Open ${title}`,
    hidden || !name ? coverArt() : lazyArt(deps, name, false),
    `run-open:${key}`,
    () => {
      if (name) deps.openViewer(name, image ? fileNameOfImage(image) : "", images, false);
    },
  );
  const visibility = button(hidden ? "Show" : "Hide", {
    className: `ghost-button card-visibility${hidden ? " to-revealed" : ""}`,
    attrs: { title: hidden ? "Show this image preview" : "Hide this image preview", "data-focus-key": `run-visibility:${key}` },
  });
  visibility.disabled = !name;
  visibility.addEventListener("click", () => {
    if (name) deps.changePreviewState(name, !hidden);
  });
  const remove = deleteButton("Permanently delete this image", "Permanently delete this image", `run-delete:${key}`, "icon-button card-delete", () => {
    if (name) deps.deleteImage(name);
  });
  remove.disabled = !name;

  const card = el("article", { className: "archive-card run-card" }, el("div", { className: "card-frame" }, media, el("div", { className: "card-tools" }, visibility, remove)));
  if (images.length > 1) {
    card.append(
      el(
        "div",
        { className: "run-stepper" },
        button("‹", { className: "icon-button", attrs: { "aria-label": "Previous image in run", "data-focus-key": `run-previous:${key}` } }, () => deps.stepRun(key, -1)),
        el("span", { className: "run-position", text: `${index + 1} / ${images.length}` }),
        button("›", { className: "icon-button", attrs: { "aria-label": "Next image in run", "data-focus-key": `run-next:${key}` } }, () => deps.stepRun(key, 1)),
      ),
    );
  }
  const pinned = run.pinned === true;
  const pin = button(pinned ? "★ Pinned" : "☆ Pin", {
    className: `ghost-button pin-button${pinned ? " active" : ""}`,
    attrs: { "aria-pressed": String(pinned), "data-focus-key": `pin:${key}` },
  });
  pin.addEventListener("click", () => deps.togglePin(run, pin));
  card.append(
    el(
      "div",
      { className: "card-caption" },
      el("strong", { className: "card-title sensitive-title", text: title }),
      el("small", { text: `${counted(parts.modelCount, "model")} · ${counted(parts.imageCount, "creation")}` }),
    ),
    pin,
  );
  return card;
}

export interface FolderCardParts {
  path: string;
  title: string;
  label: string;
  coverName: string;
  concealed: number;
  count: number;
  covered: number;
  unreviewed: number;
  tint: string;
}

/** A model folder: its cover (unless covered), else a cover when it hides images, else initials. */
export function folderCard(deps: CardDeps, parts: FolderCardParts, open: () => void): HTMLElement {
  let art: HTMLElement;
  if (parts.coverName && !isHiddenPreview(parts.coverName)) {
    art = el("div", { className: "folder-art thumb" });
    deps.thumbnails.lazyThumbnail(art, parts.coverName);
  } else if (parts.concealed > 0) {
    art = el("div", { className: "folder-art thumb covered" });
  } else {
    art = el("div", { className: `folder-art thumb ${parts.tint}-art` }, el("span", { className: "folder-initials", text: initials(parts.label) }));
  }
  let caption = `${parts.label} · ${counted(parts.count, "image")}`;
  if (parts.covered > 0) caption += ` · ${parts.covered} covered`;
  if (parts.unreviewed > 0) caption += ` · ${parts.unreviewed} unreviewed`;
  const tile = button("", { className: "folder-tile", attrs: { "data-focus-key": `folder:${parts.path}` } }, open);
  tile.append(art, el("strong", { className: "card-title sensitive-title", text: parts.title }), el("small", { text: caption }));
  return tile;
}

/** A covered or unreviewed subfolder of the open model folder. */
export function subfolderCard(state: "covered" | "unreviewed", path: string, count: number, open: () => void): HTMLElement {
  const label = state === "covered" ? "Covered" : "Unreviewed";
  const tile = button("", { className: `folder-tile ${state}-folder`, attrs: { "data-focus-key": `subfolder:${path}` } }, open);
  tile.append(el("div", { className: "folder-art thumb covered" }), el("strong", { className: "card-title", text: label }), el("small", { text: counted(count, "image") }));
  return tile;
}

/**
 * A model family's heading: it folds its folders away and says so. It is named by the words it
 * shows (a name of its own would hide them from speech and voice control); whether it is open is
 * its expanded state.
 */
export function familyHeading(key: string, label: string, summary: string, expanded: boolean, toggle: () => void): HTMLElement {
  const heading = button("", {
    className: "family-heading",
    attrs: { "aria-expanded": String(expanded), "data-focus-key": `family:${key}` },
  });
  heading.append(
    el("span", { className: "family-label", text: label }),
    " ",
    el("small", { className: "family-summary", text: summary }),
    el("span", { className: "family-chevron", text: "⌄", attrs: { "aria-hidden": "true" } }),
  );
  heading.addEventListener("click", toggle);
  return el("h3", { className: "family-title" }, heading);
}
