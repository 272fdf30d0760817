// The run queue: one tile per queued model with thumbnail, progress and actions, and the queue
// summary. Status documents arrive about once a second; the list is rebuilt only when what it
// shows changed, otherwise only the texts and bars move.
import { errorText, type Bridge } from "../frame/bridge";
import { visualsAllowed } from "../frame/visual-privacy";
import { isHiddenPreview } from "../media/media-names";
import { cover, type Thumbnails } from "../media/thumbnails";
import type { GalleryImage } from "../generated/commands";
import type { Runs } from "../media/runs";
import { definitionOf, text, type ModelList } from "../models/definition";
import { asRecords } from "./lora-records";
import { loraLabel } from "../models/lora-label";
import { artTint } from "../models/names";
import { button, byFocusKey, el, focusedKey } from "./dom";
import { itemProgress, type Progress } from "./progress";
import { batchCount, displayNameOf, FINISHED_ITEM, tileTitle, tooltipNameOf, visibleItems, type QueueEntry, type ShownItem } from "./queue-items";
import { belongsTo, isActiveStatus, latestBatchImage, statusOf, type StatusDocument } from "./status-doc";
import { showsTimeLeft, TIME_LEFT_TITLE, timeLeftText } from "./time-left";

export interface LiveImage {
  key: string;
  model: string;
  dataUrl: string;
}

export interface QueueViewDeps {
  doc: Document;
  bridge: Bridge;
  models(): ModelList;
  runs(): Runs;
  /** The latest status document. */
  status(): StatusDocument;
  /** The images of the current run, kept across status documents. */
  gallery(): readonly GalleryImage[];
  live(): LiveImage;
  thumbnails: Thumbnails;
  isBusy(name: string): boolean;
  changePreviewState(name: string, cover: boolean): void;
  loraAlias(installationId: string): string;
  toast(text: string, error?: boolean): void;
  refreshStatus(): Promise<unknown>;
  refreshReview(): void;
  /** Seconds since the epoch. */
  now(): number;
}

interface Drawn {
  entry: QueueEntry;
  progress: Progress;
}

const keyOf = ({ item, index }: QueueEntry) => `${item.queueItemId || item.model}#${index}`;

export class QueueView {
  private signature = "";

  constructor(private readonly deps: QueueViewDeps) {}

  private $(id: string): HTMLElement | null {
    return this.deps.doc.getElementById(id);
  }

  /** Forces the next render to rebuild the tiles. */
  invalidate(): void {
    this.signature = "";
  }

  render(): void {
    const { deps } = this;
    const doc = deps.status();
    const models = deps.models();
    const drawn: Drawn[] = visibleItems(doc, models).map((entry) => ({ entry, progress: itemProgress(doc, entry.item) }));
    this.applySummary(doc, drawn);

    const list = this.$("queueList");
    if (!list) return;
    const live = deps.live();
    const signature = JSON.stringify([
      drawn.map(({ entry }) => entry.item),
      deps.gallery().map((image) => [image.name, image.stamp, image.status, image.runId, image.modelId]),
      [live.key, live.model, live.dataUrl !== ""],
      visualsAllowed(deps.doc.body),
      drawn.map(({ entry }) => [displayNameOf(entry.item, models), definitionOf(models, entry.item.model).name]),
    ]);
    const tiles = [...list.querySelectorAll<HTMLElement>(":scope > .queue-tile")];
    const matching = tiles.length === drawn.length && tiles.every((tile, at) => tile.dataset.queueKey === keyOf(drawn[at]!.entry));
    if (signature === this.signature && matching) {
      drawn.forEach((one, at) => this.updateTile(tiles[at]!, one));
    } else {
      this.signature = signature;
      const focus = focusedKey(list);
      list.replaceChildren(...(drawn.length ? drawn.map((one) => this.tile(doc, one)) : [el("p", { className: "queue-empty", text: "No Active Run" })]));
      if (focus) byFocusKey(list, focus)?.focus();
    }
    deps.refreshReview();
    deps.thumbnails.refresh();
  }

  private statusText({ entry, progress }: Drawn): string {
    const { item } = entry;
    const line = item.error ? "Failed" : progress.label;
    return item.seed === undefined ? line : `${line} · Seed ${item.seed}`;
  }

  private barWidth({ entry, progress }: Drawn): string {
    const floor = entry.item.status === "running" ? 3 : 0;
    return `${Math.max(floor, progress.percent)}%`;
  }

  private updateTile(tile: HTMLElement, drawn: Drawn): void {
    const status = tile.querySelector(".queue-status");
    if (status) status.textContent = this.statusText(drawn);
    const bar = tile.querySelector<HTMLElement>(".queue-progress");
    bar?.setAttribute("aria-valuenow", String(Math.round(drawn.progress.percent)));
    const fill = tile.querySelector<HTMLElement>(".queue-bar");
    if (fill) fill.style.width = this.barWidth(drawn);
  }

  private tile(doc: StatusDocument, drawn: Drawn): HTMLElement {
    const { deps } = this;
    const models = deps.models();
    const { item, index } = drawn.entry;
    const tooltip = tooltipNameOf(item, models);
    const display = displayNameOf(item, models);
    const status = item.status;
    const id = item.queueItemId;
    const tile = el("article", { className: `queue-tile status-${status || "unknown"}`, attrs: { "data-queue-key": keyOf(drawn.entry) } });

    const body = el(
      "div",
      { className: "queue-tile-body" },
      el("strong", { className: "queue-title sensitive-text", text: tileTitle(item, models), attrs: { title: tooltip } }),
      el("span", { className: "queue-status", text: this.statusText(drawn) }),
    );
    // The LoRAs are whatever the request named: only those with an id are shown.
    const loras = asRecords(item.loras).filter((lora) => text(lora.loraId));
    if (loras.length) {
      const names = loras.map((lora) => deps.loraAlias(text(lora.installationId)).trim() || loraLabel(lora));
      body.append(el("span", { className: "queue-loras sensitive-text", text: `LoRA: ${names.join(", ")}` }));
    }
    const percent = Math.round(drawn.progress.percent);
    const bar = el(
      "div",
      {
        className: "queue-progress",
        attrs: { role: "progressbar", "aria-label": `${display} progress`, "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(percent) },
      },
      el("span", { className: "queue-bar" }),
    );
    bar.querySelector<HTMLElement>(".queue-bar")!.style.width = this.barWidth(drawn);
    body.append(bar);

    const actions = el("div", { className: "queue-actions" });
    if ((status === "queued" || status === "paused") && index >= 0) {
      const next = item.runNext;
      const reorder = button(next ? "Next" : "Do Next", {
        className: `ghost-button${next ? " active" : ""}`,
        attrs: { title: next ? `${tooltip} is set to run next` : `Run ${tooltip} at the next opportunity`, "data-focus-key": `next:${id || index}` },
      });
      reorder.addEventListener("click", () =>
        this.command(reorder, () => deps.bridge.invoke("queue_run_next", { index, runNext: !next }), "Could not reorder the queue: "),
      );
      actions.append(reorder);
    }
    if (id && !FINISHED_ITEM.has(status)) {
      const label = status === "running" ? "Stop After This Image" : status === "cancelling" ? "Stopping…" : "Remove";
      const title =
        status === "running" ? `Stop ${tooltip} after preserving its completed images` : status === "cancelling" ? "" : `Remove ${tooltip}'s unfinished images from this queue`;
      const stop = button(label, { className: "ghost-button", attrs: { "data-focus-key": `stop:${id}`, ...(title ? { title } : {}) } });
      stop.disabled = status === "cancelling";
      stop.addEventListener("click", () =>
        this.command(stop, () => deps.bridge.invoke("cancel_queue_item", { queueItemId: id }), "Could not stop this model: "),
      );
      actions.append(stop);
    }
    if (actions.childElementCount) body.append(actions);

    tile.append(this.thumbnail(doc, item, tooltip), body);
    return tile;
  }

  private thumbnail(doc: StatusDocument, item: ShownItem, tooltip: string): HTMLElement {
    const { deps } = this;
    const models = deps.models();
    const model = item.model;
    const thumb = el("div", { className: `queue-thumb thumb ${artTint(definitionOf(models, model).category)}-art` });
    const status = item.status;
    if (status === "complete") {
      const images = deps.gallery().filter((image) => belongsTo(image, item)).reverse();
      const visible = images.find((image) => !isHiddenPreview(image.name));
      const covered = images.find((image) => isHiddenPreview(image.name));
      if (visible) {
        deps.thumbnails.lazyThumbnail(thumb, visible.name);
      } else if (covered) {
        const name = covered.name;
        cover(thumb);
        const busy = deps.isBusy(name);
        const show = button(busy ? "Showing…" : "Show Preview", {
          className: "ghost-button queue-reveal",
          attrs: { title: `Show the saved preview for ${tooltip}`, "data-focus-key": `reveal:${name}` },
        });
        show.disabled = busy;
        show.addEventListener("click", () => {
          show.textContent = "Showing…";
          show.disabled = true;
          deps.changePreviewState(name, false);
        });
        thumb.append(el("span", { className: "queue-covered", text: "Preview Hidden" }), show);
      }
      return thumb;
    }
    const current = doc?.model ?? "";
    if (status === "running" && (!current || current === model)) {
      const latest = latestBatchImage(doc);
      if (latest && isHiddenPreview(latest.name)) {
        cover(thumb);
        return thumb;
      }
      const live = deps.live();
      if (live.dataUrl && live.model && live.model === model && visualsAllowed(deps.doc.body)) {
        thumb.append(el("img", { attrs: { alt: "", src: live.dataUrl } }));
      }
    }
    return thumb;
  }

  private command(control: HTMLButtonElement, run: () => Promise<unknown>, failure: string): void {
    control.disabled = true;
    run().then(
      () => void this.deps.refreshStatus().catch(() => undefined),
      (error: unknown) => {
        control.disabled = false;
        this.deps.toast(failure + errorText(error), true);
      },
    );
  }

  private applySummary(doc: StatusDocument, drawn: readonly Drawn[]): void {
    const { deps } = this;
    const count = drawn.length;
    const set = (id: string, value: string) => {
      const element = this.$(id);
      if (element) element.textContent = value;
      return element;
    };
    set("queueCountBadge", String(count));
    set("queueItemCount", `${count} ${count === 1 ? "Model" : "Models"}`);
    const active = isActiveStatus(statusOf(doc));
    const progress = new Map(drawn.map(({ entry, progress }) => [entry.item, progress]));
    const items = drawn.map(({ entry }) => entry.item);
    const left = showsTimeLeft(doc) ? timeLeftText(doc, items, deps.runs(), deps.now(), (item) => progress.get(item)!) : "";
    const timeLeft = set("queueTimeLeft", left);
    if (timeLeft) {
      timeLeft.hidden = left === "";
      if (left) timeLeft.title = TIME_LEFT_TITLE;
      else timeLeft.removeAttribute("title");
    }
    const batches = batchCount(drawn.map(({ entry }) => entry));
    const batchLine = set("queueBatchCount", batches ? `${batches} ${batches === 1 ? "Batch" : "Batches"}` : "");
    if (batchLine) batchLine.hidden = batches === 0;
    const workers = doc?.scheduler.activeWorkers ?? [];
    const pipeline = workers.some((worker) => worker.role === "exclusive") && workers.some((worker) => worker.role === "utility");
    const scheduler = set("schedulerStatus", pipeline ? "NPU + CPU Pipeline Active" : "");
    if (scheduler) {
      scheduler.hidden = !pipeline;
      scheduler.dataset.tone = "running";
      if (pipeline) scheduler.title = "The NPU is generating the next image while CPU finalization publishes the previous one.";
    }
    const clear = this.$("clearQueue");
    if (clear) clear.hidden = count === 0 || active;
  }
}

