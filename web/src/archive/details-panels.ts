// The two image details panels: the media viewer's (every fact, the prompts, the settings and
// the raw parameters) and the Create viewer's (a summary line, the facts, the prompts and the
// settings). Both read the metadata through the shared cache and drop an answer that arrives
// after the panel moved on to another image.
import type { MediaMetadata } from "../generated/commands";
import { errorText } from "../frame/bridge";
import { GenerationToken } from "../frame/generation";
import { formatBytes } from "../media/byte-size";
import type { ImageCache } from "../media/image-cache";
import { previewLabel } from "../media/media-names";
import { archiveViewerModel, createPanelModel, generationOf } from "../media/metadata-models";
import { modelIdentity, type AliasOf } from "../media/metadata-text";
import type { ModelList } from "../models/definition";
import { detailsHead, detailsNote, factListElement, foldout, missingText, textBlock } from "./details-view";
import { el } from "../create/dom";

export interface DetailsDeps {
  cache: ImageCache;
  models(): ModelList;
  alias: AliasOf;
}

export interface DetailsEntry {
  name: string;
  stamp?: unknown;
}

/** The media viewer's metadata panel. */
export class ViewerDetails {
  private readonly token = new GenerationToken();
  private entry: DetailsEntry | null = null;

  constructor(
    private readonly panel: HTMLElement | null,
    private readonly deps: DetailsDeps,
  ) {}

  /** Reads the metadata of the entry now shown. */
  load(entry: DetailsEntry): void {
    this.entry = entry;
    const token = this.token.begin();
    this.fill(detailsHead("Loading…"), detailsNote("Reading embedded generation data…"));
    this.deps.cache.fetchMetadata(entry.name).then(
      (payload) => {
        if (this.token.isCurrent(token)) this.draw(entry, payload);
      },
      (error: unknown) => {
        if (this.token.isCurrent(token)) this.fill(detailsHead("Unavailable"), detailsNote(`Metadata unavailable: ${errorText(error)}`));
      },
    );
  }

  /** Draws again from the cache, as after the image's size became known. */
  redraw(): void {
    const entry = this.entry;
    const payload = entry ? this.deps.cache.metadata.peek(entry.name) : undefined;
    if (entry && payload) this.draw(entry, payload);
  }

  clear(): void {
    this.token.invalidate();
    this.entry = null;
    this.fill();
  }

  private fill(...children: Node[]): void {
    this.panel?.replaceChildren(...children);
  }

  private draw(entry: DetailsEntry, payload: MediaMetadata): void {
    const record = generationOf(payload) ?? {};
    const model = archiveViewerModel(payload, {
      name: entry.name,
      stamp: entry.stamp,
      identity: modelIdentity(record, this.deps.models()),
      imageFacts: this.deps.cache.facts.peek(entry.name),
      previewState: previewLabel(entry.name),
      alias: this.deps.alias,
      formatBytes,
    });
    const parts: Node[] = [detailsHead("Image Details", model.embedded ? "Embedded" : "File Only"), factListElement(model.facts)];
    if (model.adaptation.length) parts.push(foldout("Prompt Adaptation", factListElement(model.adaptation)));
    if (model.prompt) parts.push(textBlock("Prompt", model.prompt, true));
    if (model.negativePrompt) parts.push(textBlock("Negative Prompt", model.negativePrompt, true));
    if (model.additional.length) parts.push(foldout("Additional Generation Settings", factListElement(model.additional)));
    if (model.raw) parts.push(foldout("Raw Embedded Parameters", el("pre", { className: "raw-parameters sensitive-text", text: model.raw })));
    if (model.note) parts.push(detailsNote(model.note));
    this.fill(...parts);
  }
}

export interface CreateDetailsDeps extends DetailsDeps {
  /** The stamp of a saved image, from the runs document or the current run's gallery. */
  stampOf(name: string): unknown;
}

export const LIVE_PREVIEW_SUMMARY = "Live preview · metadata is embedded when the image is saved";
export const LIVE_PREVIEW_DETAIL = "The completed PNG will carry its model, prompt, settings, creation time, and generation duration.";

/** The Image Details panel under the Create viewer. */
export class CreateDetails {
  private readonly token = new GenerationToken();

  constructor(
    private readonly panel: HTMLElement | null,
    private readonly deps: CreateDetailsDeps,
  ) {}

  private shows(name: string): boolean {
    return this.panel !== null && !this.panel.hidden && this.panel.dataset.shown === name;
  }

  /** Shows the details of a saved image, or of the live preview (""); nothing when already shown. */
  show(name: string, label: string): void {
    const panel = this.panel;
    if (!panel || this.shows(name)) return;
    const token = this.token.begin();
    panel.dataset.shown = name;
    panel.hidden = false;
    if (!name) {
      panel.replaceChildren(detailsHead(LIVE_PREVIEW_SUMMARY), detailsNote(LIVE_PREVIEW_DETAIL));
      return;
    }
    panel.replaceChildren(detailsHead("Reading embedded metadata…"), detailsNote("Reading the PNG generation record…"));
    const current = () => this.token.isCurrent(token) && this.shows(name);
    this.deps.cache.fetchMetadata(name).then(
      (payload) => {
        if (current()) this.draw(name, label, payload);
      },
      (error: unknown) => {
        if (current()) panel.replaceChildren(detailsHead("Metadata Unavailable"), detailsNote(`Metadata unavailable: ${errorText(error)}`));
      },
    );
  }

  private draw(name: string, label: string, payload: MediaMetadata): void {
    const record = generationOf(payload) ?? {};
    const model = createPanelModel(payload, {
      name,
      label,
      itemStamp: this.deps.stampOf(name),
      identity: modelIdentity(record, this.deps.models()),
      alias: this.deps.alias,
    });
    const parts: Node[] = [detailsHead(model.summary), factListElement(model.facts)];
    if (!model.embedded) {
      parts.push(detailsNote(model.note));
      this.panel?.replaceChildren(...parts);
      return;
    }
    if (model.missingFields.length) parts.push(detailsNote(missingText(model.missingFields)));
    parts.push(textBlock("Prompt Description", model.prompt || "No prompt was saved.", true));
    if (model.adaptation.length) parts.push(foldout("Prompt Adaptation", factListElement(model.adaptation)));
    if (model.negativePrompt) parts.push(textBlock("Negative Prompt", model.negativePrompt, true));
    parts.push(
      model.settings.length
        ? el("section", { className: "text-block" }, el("h4", { className: "text-block-title", text: "Model Settings" }), factListElement(model.settings))
        : textBlock("Model Settings", "No model settings were recorded.", false),
    );
    this.panel?.replaceChildren(...parts);
  }
}
