// The page's own Escape handling, after the modal focus manager: one press closes the first
// still-open overlay in a fixed order. Each screen may replace the closer of its overlay; until
// then an overlay shown through its hidden attribute is simply hidden again.
export const ESCAPE_ORDER = [
  "topbarMenu",
  "utilityArchivePicker",
  "loraGroup",
  "settings",
  "modelAdvanced",
  "compare",
  "archiveViewer",
  "runtimeManager",
  "loraConverter",
  "modelManager",
] as const;

export type EscapeSlot = (typeof ESCAPE_ORDER)[number];

export interface EscapeCloser {
  isOpen(): boolean;
  close(): void;
}

const HIDDEN_OVERLAYS: Partial<Record<EscapeSlot, string>> = {
  utilityArchivePicker: "utilityArchivePicker",
  modelAdvanced: "modelAdvancedDialog",
  compare: "imageCompareViewer",
  archiveViewer: "archiveViewer",
  runtimeManager: "runtimeManager",
  loraConverter: "loraConverterDialog",
  modelManager: "modelManager",
};

export class EscapeOrder {
  private readonly closers = new Map<EscapeSlot, EscapeCloser>();

  constructor(doc: Document) {
    for (const [slot, id] of Object.entries(HIDDEN_OVERLAYS) as [EscapeSlot, string][]) {
      this.closers.set(slot, {
        isOpen: () => doc.getElementById(id)?.hidden === false,
        close: () => {
          const element = doc.getElementById(id);
          if (element) element.hidden = true;
        },
      });
    }
  }

  register(slot: EscapeSlot, closer: EscapeCloser): void {
    this.closers.set(slot, closer);
  }

  /** Closes the first open overlay; true when there was one. */
  closeFirst(): boolean {
    for (const slot of ESCAPE_ORDER) {
      const closer = this.closers.get(slot);
      if (closer?.isOpen()) {
        closer.close();
        return true;
      }
    }
    return false;
  }
}
